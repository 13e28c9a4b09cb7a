// The set-up on the headless backend with the real configuration: the Dutch menu as built, the
// empty slot for a release, and a set-up that fails at its first step.
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "platform/backends/headless/headless_backend.h"
#include "platform/core/fatal.h"
#include "platform/shell/application_core.h"
#include "src/lib/app.h"
#include "src/updates/updates.h"

namespace casewarden {
namespace {

using namespace platform::shell;

// One menu position flattened for comparison against the expected tables.
struct Item {
  std::string text;  // shown text, "-" for a separator
  std::string accelerator;
  bool enabled = true;
  // True for entries the program created, false for predefined ones.
  bool custom = false;
};

// Appends each submenu's title to titles, which must not be null. Predefined entries take the text
// and accelerator that default_text and default_accelerator give for their kind and count as
// enabled; a separator becomes "-".
std::vector<std::vector<Item>> describe(const Menu& menu, std::vector<std::string>* titles) {
  std::vector<std::vector<Item>> out;
  for (const auto& sub : menu.submenus) {
    titles->push_back(sub.title);
    // Every submenu must be enabled; this is checked while describing.
    EXPECT_TRUE(sub.enabled);
    auto& items = out.emplace_back();
    for (const auto& item : sub.items) {
      if (const auto* e = std::get_if<MenuEntry>(&item)) {
        items.push_back({e->text(), e->accelerator() ? e->accelerator()->label() : "", e->enabled(), true});
      } else {
        auto kind = std::get<PredefinedEntry>(item).kind;
        auto acc = default_accelerator(kind);
        items.push_back({kind == PredefinedKind::Separator ? "-" : std::string(default_text(kind)),
                         acc ? acc->label() : "", true, false});
      }
    }
  }
  return out;
}

TEST(SetupApplication, BuildsTheDutchMenuAndStoresAnEmptySlot) {
  auto backend = std::make_unique<headless::HeadlessBackend>();
  std::vector<std::string> titles;
  std::vector<std::vector<Item>> items;
  bool pending_empty = false;
  bool updater_registered = false;
  Builder builder;
  // The checks run inside the set-up callback while the application exists; app.exit(0) then ends
  // the loop so run_application_loop returns.
  builder.set_setup_callback([&](ApplicationHandle& app) {
    auto result = setup_application(app);
    EXPECT_TRUE(result.ok());
    const Menu* menu = application_menu(app);
    EXPECT_NE(menu, nullptr);
    if (menu) items = describe(*menu, &titles);
    auto pending = app.find_state<PendingUpdate>();
    // True only when the slot exists and holds nothing; the lock is taken just for the read.
    pending_empty = pending && !pending->lock().content().has_value();
    updater_registered = app.find_plugin("updater") != nullptr;
    app.exit(0);
    // The set-up's own result is returned, so a failure would reach run_application_loop.
    return result;
  });
  // The real configuration, so the updater settings checked during set-up are the program's own.
  auto status = run_application_loop(std::move(builder), build_configuration(make_embedded_pages()), std::move(backend));
  ASSERT_TRUE(status.ok());

  EXPECT_EQ(titles, (std::vector<std::string>{"Casewarden", "Wijzig", "Venster"}));
  ASSERT_EQ(items.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> first = {
      {"&About", ""}, {"-", ""},        {"Zoeken naar updates\u2026", ""}, {"-", ""},
      {"Services", ""}, {"-", ""},      {"&Hide", "Ctrl+H"}, {"Hide Others", "Ctrl+Alt+H"},
      {"Show All", ""}, {"-", ""},      {"&Exit", ""}};
  const std::vector<std::pair<std::string, std::string>> second = {
      {"Undo", "Ctrl+Z"}, {"Redo", "Ctrl+Y"}, {"-", ""}, {"Cu&t", "Ctrl+X"},
      {"&Copy", "Ctrl+C"}, {"&Paste", "Ctrl+V"}, {"Select &All", "Ctrl+A"}};
  const std::vector<std::pair<std::string, std::string>> third = {
      {"&Minimize", "Ctrl+M"}, {"Ma&ximize", ""}, {"Toggle Full Screen", ""}, {"-", ""}, {"Close", "Alt+F4"}};
  const std::vector<std::pair<std::string, std::string>>* expected[] = {&first, &second, &third};
  // Positions are reported counted from 1 in failure messages.
  for (size_t s = 0; s < 3; ++s) {
    ASSERT_EQ(items[s].size(), expected[s]->size()) << titles[s];
    for (size_t i = 0; i < items[s].size(); ++i) {
      EXPECT_EQ(items[s][i].text, (*expected[s])[i].first) << titles[s] << " position " << i + 1;
      EXPECT_EQ(items[s][i].accelerator, (*expected[s])[i].second) << titles[s] << " position " << i + 1;
    }
  }
  // The update entry: the only custom entry, greyed, no accelerator.
  EXPECT_TRUE(items[0][2].custom);
  EXPECT_FALSE(items[0][2].enabled);
  // The text is 19 ASCII characters plus U+2026, which takes 3 bytes in UTF-8: 19 + 3 = 22.
  EXPECT_EQ(items[0][2].text.size(), 22u);  // 20 characters, the last one U+2026
  EXPECT_TRUE(pending_empty);
  EXPECT_TRUE(updater_registered);
}

TEST(SetupApplication, RefusedUpdaterSettingsFailTheFirstStepAndSetNoMenu) {
  auto config = build_configuration(make_embedded_pages());
  // An http endpoint, which the updater refuses when setup_application registers it.
  config.configuration.plugin_settings["updater"]["endpoints"] = {"http://casewarden.example/downloads/latest.json"};
  bool menu_set = true;
  std::string error;
  Builder builder;
  builder.set_setup_callback([&](ApplicationHandle& app) {
    auto result = setup_application(app);
    if (!result) error = result.error().display();
    menu_set = application_menu(app) != nullptr;
    return result;
  });
  // The failed set-up ends the loop with a FatalError; by then the callback has recorded the error
  // and the menu state.
  EXPECT_THROW((void)run_application_loop(std::move(builder), std::move(config),
                                          std::make_unique<headless::HeadlessBackend>()),
               platform::FatalError);
  EXPECT_EQ(error, "The configured updater endpoint must use a secure protocol like `https`.");
  // No menu, because the updater step returns before any submenu is built.
  EXPECT_FALSE(menu_set);
}

}  // namespace
}  // namespace casewarden
