// The program's own start-up road run in this process on the GTK backend with the test deployment,
// for tests that look into the running application from inside its event loop.
#pragma once

#include <exception>
#include <functional>

#include "config/configuration.h"
#include "gtk_test_support.h"
#include "platform/shell/application.h"
#include "platform/shell/backend.h"
#include "src/lib/app.h"

namespace gtktest {

// Runs the application; body runs inside its event loop once window "main" shows the service's
// start page. The loop then ends unless the body ended it; gives the loop's status (-1 when the
// loop failed).
inline int run_product(
    const std::function<void(platform::shell::ApplicationHandle&, GtkWindow*, WebKitWebView*)>& body) {
  using platform::shell::ApplicationHandle;
  struct Probe {
    std::function<void()> run;
  };
  platform::shell::Builder builder = casewarden::assemble_shell_builder();
  builder.set_setup_callback([&body](ApplicationHandle& app) {
    auto result = casewarden::setup_application(app);
    // A source of its own, so that the loop's own tasks keep running while the body waits.
    auto* probe = new Probe{[&body, app]() mutable {
      // Caught here, before GLib's dispatch: unwound through it, an exception leaves the loop
      // broken for the tests after this one in the process.
      try {
        auto windows = windows_titled("Casewarden");
        if (windows.size() == 1) {
          WebKitWebView* view = web_view_of(windows[0]);
          EXPECT_TRUE(wait_loaded(view, kService + "/new"));
          body(app, windows[0], view);
        } else {
          ADD_FAILURE() << "window \"main\" is not there";
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the test body threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "the test body threw";
      }
      app.exit(0);
    }};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 0,
        [](gpointer data) -> gboolean {
          static_cast<Probe*>(data)->run();
          return G_SOURCE_REMOVE;
        },
        probe, [](gpointer data) { delete static_cast<Probe*>(data); });
    return result;
  });
  auto status = platform::shell::run_application_loop(
      std::move(builder), casewarden::build_configuration(casewarden::make_embedded_pages()),
      platform::shell::make_backend());
  // The destroyed window's requests still wait in this process's queue to the X server.
  gdk_display_flush(gdk_display_get_default());
  EXPECT_TRUE(status.ok());
  return status.ok() ? *status : -1;
}

}  // namespace gtktest
