// What the window tests share: an HTTPS server on port 443 for "casewarden.localhost",
// "second.localhost" and "third.localhost" (the test CA is trusted inside the tests' namespace, see
// main.cpp), and helpers that drive the GTK main loop and look into the real widgets and pages.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_server.h"
#include "support/process.h"

namespace gtktest {

using namespace std::chrono_literals;

inline const std::string kService = "https://casewarden.localhost";
inline const std::string kSecond = "https://second.localhost";
inline const std::string kThird = "https://third.localhost";

inline std::filesystem::path data_dir() { return std::filesystem::path(CASEWARDEN_TEST_DATA_DIR) / "gtk"; }

// The test origins' server, one per test.
class PageServer {
 public:
  PageServer()
      : server_(testsupport::HttpsServerOptions{
            .host = "127.0.0.1", .port = 443, .pki_dir = std::filesystem::path(CASEWARDEN_TEST_PKI_DIR)}) {}

  testsupport::HttpsTestServer& server() { return server_; }

  // Serves a file of tests/data/gtk as an HTML page at path.
  void serve_page(const std::string& path, const std::string& file) {
    testsupport::HttpsRoute route;
    route.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    route.body_file = data_dir() / file;
    server_.set_route(path, route);
  }

  // Requests that reached the server for this path (any query), oldest first.
  std::vector<testsupport::RecordedRequest> requests_to(const std::string& path) {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  testsupport::HttpsTestServer server_;
};

// Runs the default main context until done() holds; false when the time ran out.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + 1s);
}

// ---- Widgets -------------------------------------------------------------------------------

inline void collect_widgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_MENU_ITEM(widget)) {
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) collect_widgets(submenu, out);
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_widgets(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

// The toplevel windows titled so, in creation order.
inline std::vector<GtkWindow*> windows_titled(const std::string& title) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    const char* t = gtk_window_get_title(window);
    if (t && title == t) out.push_back(window);
  }
  g_list_free(all);
  return out;
}

template <class Pred>
GtkWidget* find_widget(GtkWidget* root, Pred pred) {
  std::vector<GtkWidget*> all;
  collect_widgets(root, all);
  for (auto* w : all) {
    if (pred(w)) return w;
  }
  return nullptr;
}

inline WebKitWebView* web_view_of(GtkWindow* window) {
  return WEBKIT_WEB_VIEW(find_widget(GTK_WIDGET(window), [](GtkWidget* w) { return WEBKIT_IS_WEB_VIEW(w); }));
}

inline GtkMenuBar* menu_bar_of(GtkWindow* window) {
  return GTK_MENU_BAR(find_widget(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_MENU_BAR(w); }));
}

// The last visible toplevel of that type (a dialog shown now, say), or nullptr.
inline GtkWindow* shown_toplevel(GType type) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// The file chooser shown now, if any.
inline GtkFileChooser* shown_file_chooser() {
  GtkWindow* window = shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return window ? GTK_FILE_CHOOSER(window) : nullptr;
}

// Answers a file chooser with its own button, as the user would, once its folder has loaded (a
// click before that is not taken); false when it did not load or has no such button. The folder it
// showed goes to shown_folder, if given.
inline bool answer_file_chooser(GtkFileChooser* chooser, GtkResponseType response, std::string* shown_folder = nullptr) {
  bool loaded = pump_until(
      [&] {
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        if (folder && shown_folder) *shown_folder = folder;
        bool has_folder = folder != nullptr;
        g_free(folder);
        return has_folder;
      },
      std::chrono::seconds(10));
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response);
  if (!loaded || !button) return false;
  gtk_button_clicked(GTK_BUTTON(button));
  return true;
}

// ---- Pages ---------------------------------------------------------------------------------

inline bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix, std::chrono::milliseconds timeout = 20s) {
  return pump_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string(uri).starts_with(uri_prefix) && !webkit_web_view_is_loading(view);
      },
      timeout);
}

struct ScriptOutcome {
  bool finished = false;
  std::optional<std::string> value;  // JSON text of the value
  std::string error;
};

// Runs an async function body in the page's top frame and gives its value as JSON text.
inline ScriptOutcome run_script(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 45s) {
  auto outcome = std::make_shared<ScriptOutcome>();
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::shared_ptr<ScriptOutcome>*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            (*out)->value = text;
            g_free(text);
          } else {
            (*out)->value = "null";
          }
          g_object_unref(value);
        } else {
          (*out)->error = error ? error->message : "script failed";
          g_clear_error(&error);
        }
        (*out)->finished = true;
        delete out;
      },
      new std::shared_ptr<ScriptOutcome>(outcome));
  pump_until([&] { return outcome->finished; }, timeout);
  return *outcome;
}

inline nlohmann::json script_value(WebKitWebView* view, const std::string& body) {
  auto outcome = run_script(view, body);
  if (!outcome.finished) throw std::runtime_error("script did not finish: " + body);
  if (!outcome.value) throw std::runtime_error("script failed: " + outcome.error);
  return nlohmann::json::parse(*outcome.value);
}

// ---- The engine's processes ------------------------------------------------------------------

// This process's children whose name begins so ("WebKitNetworkPr", "WebKitWebProces": the kernel
// keeps 15 characters of it), whichever thread started them.
inline std::vector<pid_t> child_processes(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(testsupport::read_file(task.path() / "children"));
    for (pid_t child; children >> child;) {
      std::string comm = testsupport::read_file("/proc/" + std::to_string(child) + "/comm");
      if (comm.starts_with(name)) out.push_back(child);
    }
  }
  return out;
}

// Kills the child processes of that name, as a crash would end them, and waits until they are
// gone; false when there was none.
inline bool kill_child_processes(const std::string& name) {
  auto found = child_processes(name);
  for (pid_t pid : found) kill(pid, SIGKILL);
  // The engine reaps them; until then they are zombies that /proc still lists.
  pump_until([&] {
    return std::all_of(found.begin(), found.end(), [](pid_t pid) {
      std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    });
  });
  return !found.empty();
}

// Files of this process open on path.
inline int open_descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

// ---- The X server ----------------------------------------------------------------------------

inline std::string run_x(const std::vector<std::string>& args) { return testsupport::run_checked(args).out; }

// The pixel colour at (x, y) of a screenshot of the whole screen, as "r,g,b".
class Screenshot {
 public:
  explicit Screenshot(const std::filesystem::path& file) : file_(file) {
    run_x({"import", "-window", "root", file_.string()});
  }
  std::string pixel(int x, int y) const {
    auto out = run_x({"convert", file_.string(), "-format", "%[fx:int(255*p{" + std::to_string(x) + "," +
                                                                std::to_string(y) + "}.r)],%[fx:int(255*p{" +
                                                                std::to_string(x) + "," + std::to_string(y) +
                                                                "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," +
                                                                std::to_string(y) + "}.b)]",
                      "info:"});
    return out;
  }
  // Pixels that differ from another screenshot within the rectangle.
  long differing_pixels(const Screenshot& other, int x, int y, int width, int height) const {
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
    auto result = testsupport::run_command({"compare", "-metric", "AE", "-extract", crop, file_.string(),
                                            other.file_.string(), "null:"});
    return std::stol(result.err);
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace gtktest
