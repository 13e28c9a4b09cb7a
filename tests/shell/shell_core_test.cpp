// The shell core on the headless backend: builder rules, state by type, the start order of the
// event loop, menu changes from other threads, predefined entries and fatal errors in the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <thread>

#include "platform/backends/headless/headless_backend.h"
#include "platform/core/fatal.h"
#include "platform/shell/application.h"
#include "platform/shell/application_core.h"

namespace platform::shell {
namespace {

using headless::HeadlessBackend;

// Appends its name, its tag and "+settings" (when initialize gets a settings pointer) to a shared
// log. Tests read the log to see which plugins were initialised, in what order and with what
// settings. With fail set, initialize logs first and then returns the error "refused".
class RecordingPlugin : public Plugin {
 public:
  // The log is borrowed, not owned, and must outlive every initialize call.
  RecordingPlugin(std::string name, std::vector<std::string>* log, bool fail = false, std::string tag = "")
      : name_(std::move(name)), log_(log), fail_(fail), tag_(std::move(tag)) {}
  std::string_view name() const override { return name_; }
  Result<void> initialize(ApplicationHandle&, const nlohmann::json* settings) override {
    log_->push_back(name_ + tag_ + (settings ? "+settings" : ""));
    if (fail_) return Error{"refused"};
    return success();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
  std::string tag_;
};

// One window labelled "main", which tests look up, choose menus on and close. Plugin settings
// exist only for "b", so only that plugin logs "+settings".
BuiltInConfiguration test_config() {
  BuiltInConfiguration config;
  WindowSettings main;
  main.label = "main";
  config.configuration.window_list.push_back(main);
  config.configuration.plugin_settings["b"] = nlohmann::json::object();
  return config;
}

// Runs the application on this thread with a headless backend; `setup` runs as the set-up step.
struct Harness {
  // Non-owning pointer to the backend that run hands over, kept so posted jobs can reach its
  // windows while the loop runs.
  HeadlessBackend* backend = nullptr;
  // Collects the id of every menu activation that reaches the builder's menu callback.
  std::vector<std::string> menu_ids;

  // Installs the setup step and a recording menu callback on the builder, then runs the loop on
  // the calling thread. The result is the exit code or the start error.
  Result<int> run(Builder builder, SetupCallback setup, BuiltInConfiguration config = test_config()) {
    auto owned = std::make_unique<HeadlessBackend>();
    backend = owned.get();
    builder.set_setup_callback(std::move(setup));
    builder.add_menu_event_callback([this](ApplicationHandle&, const MenuActivation& a) { menu_ids.push_back(a.id); });
    return run_application_loop(std::move(builder), std::move(config), std::move(owned));
  }
};

// Registering "a" again removes the first "a" and appends the new one, so initialisation runs b,
// c, a-new. Only "b" gets settings from test_config.
TEST(Builder, ReRegistrationRemovesTheEarlierAndAppends) {
  std::vector<std::string> log;
  Builder builder;
  builder.register_plugin(std::make_unique<RecordingPlugin>("a", &log))
      .register_plugin(std::make_unique<RecordingPlugin>("b", &log))
      .register_plugin(std::make_unique<RecordingPlugin>("c", &log))
      .register_plugin(std::make_unique<RecordingPlugin>("a", &log, false, "-new"));
  Harness h;
  auto status = h.run(std::move(builder), [](ApplicationHandle& app) {
    app.exit(0);
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(log, (std::vector<std::string>{"b+settings", "c", "a-new"}));
}

// A reserved name is refused by register_plugin itself, which throws FatalError before any run.
TEST(Builder, ReservedNameIsFatal) {
  std::vector<std::string> log;
  Builder builder;
  EXPECT_THROW(builder.register_plugin(std::make_unique<RecordingPlugin>("window", &log)), FatalError);
}

// Plugins initialise in registration order and the first error stops the start. "c" is never
// initialised, setup never runs, and the run's error carries the plugin's text.
TEST(Start, FirstFailingPluginStopsTheBuild) {
  std::vector<std::string> log;
  Builder builder;
  builder.register_plugin(std::make_unique<RecordingPlugin>("a", &log))
      .register_plugin(std::make_unique<RecordingPlugin>("b", &log, true))
      .register_plugin(std::make_unique<RecordingPlugin>("c", &log));
  bool set_up = false;
  Harness h;
  auto status = h.run(std::move(builder), [&](ApplicationHandle&) {
    set_up = true;
    return success();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().display().find("refused"), std::string::npos);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b+settings"}));
  EXPECT_FALSE(set_up);
}

// Setup is called exactly once, on the main thread, after the configured "main" window exists. The
// code passed to app.exit becomes the run's result.
TEST(Start, SetupRunsOnceAfterTheWindowExists) {
  Harness h;
  int calls = 0;
  bool window_existed = false;
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    ++calls;
    window_existed = app.find_window("main").has_value();
    EXPECT_TRUE(app.on_main_thread());
    app.exit(7);
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(window_existed);
}

// A setup error is not returned as a failed result but raised as FatalError, its text wrapped in
// two prefixes.
TEST(Start, SetupErrorIsFatalWithBothTexts) {
  Harness h;
  try {
    (void)h.run(Builder(), [](ApplicationHandle&) -> Result<void> { return Error{"boom"}; });
    FAIL() << "expected a fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Failed to setup app: error encountered during setup hook: boom");
  }
}

// The backend is made here rather than by Harness, so window creation can be made to fail before
// the loop starts. The failure is fatal with the backend's text, and setup never runs.
TEST(Start, WindowCreationErrorIsFatalAndSkipsSetup) {
  auto backend = std::make_unique<HeadlessBackend>();
  backend->fail_window_creation("no display");
  bool set_up = false;
  Builder builder;
  builder.set_setup_callback([&](ApplicationHandle&) {
    set_up = true;
    return success();
  });
  try {
    (void)run_application_loop(std::move(builder), test_config(), std::move(backend));
    FAIL() << "expected a fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Failed to setup app: no display");
  }
  EXPECT_FALSE(set_up);
}

// State is kept one value per type. A first store returns true, and a second store of the same
// type returns false and keeps the first value. Another type is stored on its own, and looking up
// a type never stored gives nullptr.
TEST(State, OneValuePerTypeAndNothingForUnknownTypes) {
  Harness h;
  auto status = h.run(Builder(), [](ApplicationHandle& app) {
    EXPECT_EQ(app.find_state<int>(), nullptr);
    EXPECT_TRUE(app.store_state<int>(1));
    EXPECT_FALSE(app.store_state<int>(2));
    EXPECT_EQ(*app.find_state<int>(), 1);
    EXPECT_TRUE(app.store_state<std::string>("x"));
    app.exit(0);
    return success();
  });
  ASSERT_TRUE(status.ok());
}

// A detached task changes a menu entry made in setup. The entry's observer records its thread, and
// that must be the main thread. Reading the text right after set_text already gives the new value.
// The task then asks the main thread to exit, which ends the run.
TEST(Menu, ChangesFromAWorkerAreMadeOnTheMainThreadWhileItWaits) {
  Harness h;
  std::thread::id main_id;
  std::thread::id observed_on;
  std::string text_after_wait;
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    main_id = std::this_thread::get_id();
    auto entry = create_menu_entry(app, "restart-to-update", "Zoeken", false, std::nullopt);
    EXPECT_TRUE(entry.ok());
    auto sub = SubmenuBuilder(app, "Casewarden").add_entry(*entry).build();
    auto menu = build_menu(app, {std::move(*sub)});
    EXPECT_TRUE(set_application_menu(app, std::move(*menu)).ok());
    entry->add_observer([&] { observed_on = std::this_thread::get_id(); });
    // The handle and the entry are copied into the task because setup's locals are gone once it
    // returns.
    ApplicationHandle copy = app;
    MenuEntry e = *entry;
    app.spawn_detached_task([copy, e, &text_after_wait](std::stop_token) {
      EXPECT_TRUE(e.set_text("Klaar").ok());
      text_after_wait = e.text();
      EXPECT_TRUE(e.set_enabled(true).ok());
      (void)copy.run_on_main_thread([copy] { copy.exit(0); });
    });
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(observed_on, main_id);
  EXPECT_EQ(text_after_wait, "Klaar");
}

// Only custom, enabled entries reach the menu callback: the disabled entry and every predefined
// entry stay out of menu_ids. The Copy entry gives the window Ctrl+C as its only key combination,
// Hide makes the window invisible, and Quit ends the loop with code 0.
TEST(Menu, OnlyCustomEnabledEntriesReachTheCallback) {
  Harness h;
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    auto on = create_menu_entry(app, "on", "On", true, std::nullopt);
    auto off = create_menu_entry(app, "off", "Off", false, std::nullopt);
    auto sub = SubmenuBuilder(app, "T")
                   .add_entry(*on)
                   .add_entry(*off)
                   .add_predefined_entry(PredefinedKind::About)
                   .add_predefined_entry(PredefinedKind::Copy)
                   .add_predefined_entry(PredefinedKind::Hide)
                   .add_predefined_entry(PredefinedKind::Quit)
                   .build();
    (void)set_application_menu(app, *build_menu(app, {std::move(*sub)}));
    // The posted job runs inside the loop after setup returns. Capturing h by reference holds
    // because run does not return until the loop ends.
    app.core()->backend().post([&h] {
      auto* w = h.backend->window("main");
      EXPECT_TRUE(w->choose_menu_entry("on"));
      EXPECT_FALSE(w->choose_menu_entry("off"));
      EXPECT_TRUE(w->choose_predefined(PredefinedKind::About));
      EXPECT_TRUE(w->choose_predefined(PredefinedKind::Copy));
      EXPECT_EQ(w->key_combinations(), std::vector<std::string>{"Ctrl+C"});
      EXPECT_TRUE(w->choose_predefined(PredefinedKind::Hide));
      EXPECT_FALSE(w->is_visible());
      EXPECT_TRUE(w->choose_predefined(PredefinedKind::Quit));
    });
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(h.menu_ids, std::vector<std::string>{"on"});
}

// Closing the only window ends the loop with exit code 0, though nothing called exit.
TEST(Loop, ClosingTheOnlyWindowEndsWithZero) {
  Harness h;
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    app.core()->backend().post([&h] { h.backend->window("main")->close(); });
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
}

// started makes sure the task has begun before setup calls exit. The 50 ms sleep lets the loop end
// first, so the later run_on_main_thread must come back with an error. The 5-second wait turns a
// hang into a failed test.
TEST(Loop, WaitersAreReleasedWhenTheLoopEnds) {
  Harness h;
  std::promise<void> started;
  std::promise<bool> released;
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    ApplicationHandle copy = app;
    app.spawn_detached_task([copy, &started, &released](std::stop_token) {
      started.set_value();
      // Asked once the main thread has left its loop: must fail, not hang.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released.set_value(!copy.run_on_main_thread([] {}).ok());
    });
    started.get_future().wait();
    app.exit(0);
    return success();
  });
  ASSERT_TRUE(status.ok());
  auto f = released.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A FatalError raised by a posted message leaves the loop and is rethrown by run, and the message
// queued after it never runs.
TEST(Loop, FatalErrorInAMessageLeavesTheLoop) {
  Harness h;
  bool later_ran = false;
  EXPECT_THROW((void)h.run(Builder(),
                           [&](ApplicationHandle& app) {
                             app.core()->backend().post([] { raise_fatal("inside the loop"); });
                             app.core()->backend().post([&] { later_ran = true; });
                             return success();
                           }),
               FatalError);
  EXPECT_FALSE(later_ran);
}

// A fatal error in a detached task ends only that task. The loop goes on, and the second task runs
// and asks for exit.
TEST(Tasks, AFatalErrorEndsOnlyItsTask) {
  Harness h;
  std::atomic<bool> second_ran{false};
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    app.spawn_detached_task([](std::stop_token) { raise_fatal("task only"); });
    ApplicationHandle copy = app;
    app.spawn_detached_task([copy, &second_ran](std::stop_token) {
      second_ran = true;
      (void)copy.run_on_main_thread([copy] { copy.exit(0); });
    });
    return success();
  });
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(second_ran);
}

// Page work that throws is answered with an error like any failed call, and its document's later
// work still runs.
TEST(PageWork, AJobThatThrowsIsAnsweredAndItsDocumentGoesOn) {
  // Each promise carries the reply of one page job for the same window and document, read after
  // the run ends.
  std::promise<Result<nlohmann::json>> thrown, next;
  auto failed = thrown.get_future();
  auto after = next.get_future();
  Harness h;
  auto status = h.run(Builder(), [&](ApplicationHandle& app) {
    CommandContext context;
    context.window_label = "main";
    context.document = 1;
    // The first job throws bad_alloc. Its reply becomes an error whose text is "the call failed:
    // out of memory", and the later job of the same document still runs.
    app.core()->run_page_work(context, [] { throw std::bad_alloc(); },
                              [&](Result<nlohmann::json> reply) { thrown.set_value(std::move(reply)); });
    app.core()->run_page_work(context, [&] { next.set_value(nlohmann::json("ran")); },
                              [&](Result<nlohmann::json> reply) { next.set_value(std::move(reply)); });
    // Answered by the workers; the jobs not started when the application ends would be dropped.
    failed.wait_for(std::chrono::seconds(10));
    after.wait_for(std::chrono::seconds(10));
    app.exit(0);
    return success();
  });
  ASSERT_TRUE(status.ok());
  // A zero timeout checks that the reply already arrived, without waiting.
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto reply = failed.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().display(), "the call failed: out of memory");
  ASSERT_EQ(after.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(after.get().value(), nlohmann::json("ran"));
}

// Default label and accelerator for each predefined kind. "&" marks the mnemonic letter in a
// label. A kind without an accelerator compares as the empty string.
TEST(Menu, AcceleratorLabels) {
  struct Case {
    PredefinedKind kind;
    const char* text;
    const char* accelerator;
  };
  const Case cases[] = {
      {PredefinedKind::About, "&About", ""},       {PredefinedKind::Hide, "&Hide", "Ctrl+H"},
      {PredefinedKind::HideOthers, "Hide Others", "Ctrl+Alt+H"}, {PredefinedKind::Quit, "&Exit", ""},
      {PredefinedKind::Redo, "Redo", "Ctrl+Y"},    {PredefinedKind::Cut, "Cu&t", "Ctrl+X"},
      {PredefinedKind::SelectAll, "Select &All", "Ctrl+A"}, {PredefinedKind::Minimize, "&Minimize", "Ctrl+M"},
      {PredefinedKind::Maximize, "Ma&ximize", ""}, {PredefinedKind::Fullscreen, "Toggle Full Screen", ""},
      {PredefinedKind::CloseWindow, "Close", "Alt+F4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_text(c.kind), c.text);
    auto acc = default_accelerator(c.kind);
    EXPECT_EQ(acc ? acc->label() : "", c.accelerator) << c.text;
  }
}

}  // namespace
}  // namespace platform::shell
