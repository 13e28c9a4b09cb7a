// The GTK event loop: the ready callback, posting from other threads, quitting, and fatal errors
// carried out of the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "gtk_test_support.h"
#include "platform/backends/gtk/gtk_backend.h"
#include "platform/core/fatal.h"

namespace platform::shell::gtk {
namespace {

using namespace std::chrono_literals;

class GtkLoop : public ::testing::Test {
 protected:
  // Each test builds its backend here, so a quit or fatal error left by one test is not seen by
  // the next.
  void SetUp() override { backend_ = make_backend(); }

  std::unique_ptr<Backend> backend_;
};

TEST_F(GtkLoop, ReadyOnceThenPostedTasksInOrderUntilQuit) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  int ready_calls = 0;
  std::vector<std::thread> threads;
  // run() returns only once the loop has been quit. The threads start from the ready callback, so
  // every post is made while the loop is running.
  int status = backend_->run([&] {
    ++ready_calls;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each task copies t and i, and shares only seen under the mutex. Order is checked per
          // thread: thread 2 posts 0 to 199, so seen[2] must read 0 to 199.
          backend_->post([&, t, i] {
            std::lock_guard lock(mutex);
            seen[t].push_back(i);
            std::size_t total = 0;
            for (auto& s : seen) total += s.size();
            // Every task adds one entry under the lock, so only the task that brings the total to
            // 4 * 200 = 800 calls quit(7).
            if (total == kThreads * kPerThread) backend_->quit(7);
          });
        }
      });
    }
  });
  // Joined only after run() returns. All 800 tasks ran before quit, so each thread had finished
  // posting by then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(status, 7);
  EXPECT_EQ(ready_calls, 1);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(GtkLoop, QuitFromAnotherThreadEndsTheLoop) {
  std::thread quitter;
  int status = backend_->run([&] {
    quitter = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      // Called from a thread other than the loop's, 50 ms after the ready callback started it.
      backend_->quit(3);
    });
  });
  quitter.join();
  EXPECT_EQ(status, 3);
}

TEST_F(GtkLoop, QuitBeforeTheLoopRunsEndsItAtOnce) {
  bool ready = false;
  // A quit made before run() makes run() return 5 without calling the ready callback.
  backend_->quit(5);
  EXPECT_EQ(backend_->run([&] { ready = true; }), 5);
  EXPECT_FALSE(ready);
}

TEST_F(GtkLoop, FatalErrorInATaskLeavesTheLoopAndNothingElseRuns) {
  bool later_ran = false;
  try {
    backend_->run([&] {
      backend_->post([] { raise_fatal("Failed to setup app: boom"); });
      // Queued behind the task that raises. later_ran staying false shows that dispatch stopped
      // after the first task threw.
      backend_->post([&] { later_ran = true; });
    });
    FAIL() << "the fatal error was not carried out of the loop";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "Failed to setup app: boom");
  }
  EXPECT_FALSE(later_ran);
}

TEST_F(GtkLoop, FatalErrorInTheReadyCallbackIsRethrownFromRun) {
  EXPECT_THROW(backend_->run([] { raise_fatal("in ready"); }), FatalError);
}

TEST_F(GtkLoop, OtherExceptionsAreCarriedOutToo) {
  // Anything thrown, not only FatalError, leaves run().
  EXPECT_THROW(backend_->run([] { throw std::runtime_error("not fatal, still out"); }), std::runtime_error);
}

TEST_F(GtkLoop, FatalErrorInAWindowCallbackStopsDispatchToTheShell) {
  // A menu activation whose handler fails: the error leaves run(), and a second activation in
  // the same message never reaches the shell.
  WindowSettings settings;
  settings.title = "fatal-window";
  settings.url = WindowUrl::from_text("about:blank");
  int activations = 0;
  std::unique_ptr<Window> window;
  Menu menu;
  menu.submenus.push_back(Submenu{"M", true, {PredefinedEntry{PredefinedKind::About}}});
  try {
    backend_->run([&] {
      WindowContext context;
      context.callbacks.on_predefined_entry = [&](PredefinedKind) {
        ++activations;
        raise_fatal("from a menu");
      };
      // Kept outside the callback so the window outlives run() and is released only at the end.
      window = std::move(backend_->create_window(settings, std::move(context))).value();
      window->set_menu(&menu);
      GtkWindow* gtk_window = gtktest::windows_titled("fatal-window").at(0);
      auto* item = gtktest::find_widget(GTK_WIDGET(gtktest::menu_bar_of(gtk_window)), [](GtkWidget* w) {
        return GTK_IS_MENU_ITEM(w) && std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(w))) == "_About";
      });
      // Both activations are made in one posted task. activations == 1 shows that the second one
      // never reached the handler.
      backend_->post([item] {
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
      });
    });
    FAIL() << "the fatal error was not carried out of the loop";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "from a menu");
  }
  EXPECT_EQ(activations, 1);
  // The window is released after the loop has ended and before the fixture's backend.
  window.reset();
}

}  // namespace
}  // namespace platform::shell::gtk
