// The engine's web process of window "main" ends under the service page, in the real application
// on the real window: what the page held ends at once, and the window shows the page again by
// itself, but not forever.
#include <gtest/gtest.h>

#include "platform/plugins/plugins.h"
#include "platform/shell/page_limits.h"
#include "product_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::shell;
using gtktest::kService;
using nlohmann::json;

class EngineProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve_page("/new", "keeper.html");
    testsupport::HttpsRoute no_update;
    no_update.status = 204;
    pages_.server().set_route("/downloads/latest.json", no_update);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Once the view shows the service page again, not the one marked, loaded and with the bridge: true.
  static bool shown_again(WebKitWebView* view) {
    const std::string shown = "return window.marked === undefined && location.href === " + json(kService + "/new").dump() +
                              " && !!window.__CASEWARDEN__ && document.readyState === 'complete';";
    return gtktest::pump_until([&] { return gtktest::run_script(view, shown, 2s).value == "true"; }, 30s);
  }

  std::size_t page_loads() { return pages_.requests_to("/new").size(); }

  gtktest::PageServer pages_;
  std::filesystem::path dir_ = testsupport::make_temp_dir("casewarden-engine-");
};

// The web process killed while the page holds a file, listens, shows a save dialog and has another
// waiting: the file closes and the dialog goes at once, the next one never shows, the window shows
// the page again by itself, and a link handed over meanwhile is that page's current link.
TEST_F(EngineProcesses, AKilledWebProcessLetsThePageGoAndThePageIsShownAgain) {
  const auto file = dir_ / "open.txt";
  gtktest::run_product([&](ApplicationHandle& app, GtkWindow*, WebKitWebView* view) {
    json rid = gtktest::script_value(view, R"(
      await listenAll();
      window.marked = true;
      window.__CASEWARDEN__.invoke('plugin:dialog|save', {options: {title: 'getoond'}});
      window.__CASEWARDEN__.invoke('plugin:dialog|save', {options: {title: 'wacht'}});
      return await window.__CASEWARDEN__.invoke('plugin:fs|open', {path: )" + json(file.string()).dump() + R"(,
                                                                     options: {write: true, create: true}});)");
    ASSERT_TRUE(rid.is_number()) << rid;
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(gtktest::pump_until([&] { return (chooser = gtktest::shown_file_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "getoond");
    EXPECT_EQ(gtktest::open_descriptors_on(file), 1);
    const std::size_t loads = page_loads();

    ASSERT_TRUE(gtktest::kill_child_processes("WebKitWebProces"));
    auto links = app.find_state<platform::plugins::DeepLinkState>();
    ASSERT_TRUE(links);
    platform::plugins::hand_arguments_to_deep_link(app, *links, {"/usr/bin/casewarden", "casewarden:zaak/na-de-crash"});
    EXPECT_TRUE(gtktest::pump_until([&] { return gtktest::open_descriptors_on(file) == 0; }, 5s))
        << "the dead page's file is still open";
    EXPECT_TRUE(gtktest::pump_until([&] { return gtktest::shown_file_chooser() == nullptr; }, 5s))
        << "the dead page's dialog is still shown";

    ASSERT_TRUE(shown_again(view)) << "the page was not shown again";
    EXPECT_EQ(page_loads(), loads + 1);
    EXPECT_EQ(gtktest::shown_file_chooser(), nullptr) << "the dead page's waiting dialog was shown";
    EXPECT_EQ(gtktest::script_value(view, "return await window.__CASEWARDEN__.invoke('plugin:deep-link|get_current');"),
              json({"casewarden:zaak/na-de-crash"}));
    // The new page has a document of its own: it listens and hears.
    gtktest::script_value(view, "await listenAll(); return null;");
    ASSERT_TRUE(app.emit("zaak", json("na de crash")).ok());
    EXPECT_TRUE(gtktest::pump_until([&] {
      return gtktest::script_value(view, "return window.got.map((e) => e.payload);") == json({"na de crash"});
    })) << gtktest::script_value(view, "return window.got;").dump();
  });
}

// A page whose web process keeps ending is shown again a few times within a minute; then the
// window says why, in a bar with a button that shows it again.
TEST_F(EngineProcesses, APageThatKeepsEndingItsProcessIsNotShownAgainForever) {
  gtktest::run_product([&](ApplicationHandle&, GtkWindow* window, WebKitWebView* view) {
    auto bar = [&] { return gtktest::find_widget(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_INFO_BAR(w); }); };
    const std::size_t loads = page_loads();
    for (std::size_t i = 1; i <= kMaxPageReloads; ++i) {
      gtktest::script_value(view, "window.marked = true; return null;");
      webkit_web_view_terminate_web_process(view);
      ASSERT_TRUE(shown_again(view)) << "end " << i;
      EXPECT_EQ(page_loads(), loads + i);
      EXPECT_EQ(bar(), nullptr);
    }
    webkit_web_view_terminate_web_process(view);
    GtkWidget* shown = nullptr;
    ASSERT_TRUE(gtktest::pump_until([&] { return (shown = bar()) && gtk_widget_get_visible(shown); }));
    GtkWidget* label = gtktest::find_widget(shown, [](GtkWidget* w) { return GTK_IS_LABEL(w) && !GTK_IS_ACCEL_LABEL(w); });
    ASSERT_TRUE(label);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "De pagina is te vaak vastgelopen.");
    gtktest::pump_for(2s);
    EXPECT_EQ(page_loads(), loads + kMaxPageReloads) << "shown again past the bound";

    GtkWidget* button = gtktest::find_widget(shown, [](GtkWidget* w) { return GTK_IS_BUTTON(w); });
    ASSERT_TRUE(button);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "_Opnieuw laden");
    gtk_button_clicked(GTK_BUTTON(button));
    ASSERT_TRUE(shown_again(view)) << "the button did not show the page again";
    EXPECT_EQ(page_loads(), loads + kMaxPageReloads + 1);
    EXPECT_EQ(bar(), nullptr);
  });
}

}  // namespace
