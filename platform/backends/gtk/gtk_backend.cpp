/*
 * Runs the GTK backend's event loop and creates its windows. LoopState takes tasks from any thread
 * into a mutex-guarded queue and runs them one per idle dispatch on the default main context.
 * run() iterates that context until a quit status is set, then marks the loop stopped and drops
 * the tasks still queued. GtkBackend owns one LoopState and one ViewRegistry, and builds its
 * single WebKit web context on the first window. run() rethrows the first exception a guarded
 * callback raised.
 */
#include "platform/backends/gtk/gtk_backend.h"

namespace platform::shell {

std::unique_ptr<Backend> make_backend() { return std::make_unique<gtk::GtkBackend>(); }

namespace gtk {

// ---- Loop ----------------------------------------------------------------------------------

LoopState::LoopState() : main_thread_(std::this_thread::get_id()) {}

LoopState::~LoopState() {
  std::lock_guard lock(mutex_);
  // Removing a pending idle source also calls release, which frees the weak_ptr given to it.
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
}

void LoopState::fail(std::exception_ptr error) noexcept {
  // Only the first error is kept; any later one is dropped.
  if (!error_) error_ = std::move(error);
  stopped_ = true;
  // A quit status that was already set wins, because quit keeps the first status it receives.
  quit(101);
}

void LoopState::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // At most one idle source exists at a time. It holds only a weak_ptr, so a source that outlives
  // this LoopState finds nothing and removes itself.
  if (source_ == 0) {
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &LoopState::dispatch_one,
                              new std::weak_ptr<LoopState>(weak_from_this()), &LoopState::release);
  }
}

gboolean LoopState::dispatch_one(gpointer data) {
  auto self = static_cast<std::weak_ptr<LoopState>*>(data)->lock();
  if (!self) return G_SOURCE_REMOVE;
  std::function<void()> task;
  gboolean keep = G_SOURCE_CONTINUE;
  {
    std::lock_guard lock(self->mutex_);
    if (!self->tasks_.empty()) {
      task = std::move(self->tasks_.front());
      self->tasks_.pop_front();
    }
    // source_ is cleared under the same lock as the pop. A post that races in afterwards sees zero
    // and schedules a new source, so its task is not stranded. For example, with two tasks queued,
    // the first dispatch keeps the source and the second removes it.
    if (self->tasks_.empty()) {
      self->source_ = 0;
      keep = G_SOURCE_REMOVE;
    }
  }
  // The task runs outside the lock, so it can post again without deadlocking.
  if (task) self->guard(task);
  return keep;
}

void LoopState::release(gpointer data) { delete static_cast<std::weak_ptr<LoopState>*>(data); }

void LoopState::clear_tasks() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: a task may own something whose destruction posts again.
}

void LoopState::quit(int status) {
  {
    std::lock_guard lock(mutex_);
    if (!quit_status_) quit_status_ = status;
  }
  g_main_context_wakeup(nullptr);
}

std::optional<int> LoopState::quit_status() {
  std::lock_guard lock(mutex_);
  return quit_status_;
}

int LoopState::run() {
  // Not a GMainLoop: a quit that arrives before the loop starts must not be lost.
  while (!quit_status()) g_main_context_iteration(nullptr, TRUE);
  // Set before the queue is cleared, so guard skips anything that still reaches the shell.
  stopped_ = true;
  clear_tasks();
  return *quit_status();
}

// ---- Backend -------------------------------------------------------------------------------

GtkBackend::GtkBackend()
    : display_ok_(gtk_init_check(nullptr, nullptr)),
      loop_(std::make_shared<LoopState>()),
      views_(std::make_shared<ViewRegistry>()) {}

GtkBackend::~GtkBackend() {
  loop_->clear_tasks();
  if (downloads_) end_downloads(*downloads_);
  if (context_) g_object_unref(context_);
}

int GtkBackend::run(std::function<void()> on_ready) {
  loop_->post(std::move(on_ready));
  int status = loop_->run();
  // When a callback failed, its exception replaces the status that fail set.
  if (auto error = loop_->take_error()) std::rethrow_exception(error);
  return status;
}

void GtkBackend::quit(int status) { loop_->quit(status); }

void GtkBackend::post(std::function<void()> task) { loop_->post(std::move(task)); }

WebKitWebContext* GtkBackend::web_context(const std::string& app_identifier) {
  // The context is built once, so later calls ignore app_identifier.
  if (context_) return context_;
  WebKitWebsiteDataManager* data;
  // An empty identifier gives an ephemeral data manager that keeps nothing on disk.
  if (app_identifier.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Per-user folders named after the application, apart from every other program's.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), app_identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), app_identifier.c_str(), nullptr);
    data = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir,
                                           nullptr);
    g_free(data_dir);
    g_free(cache_dir);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_local_scheme(context_, loop_, views_);
  downloads_ = watch_downloads(context_, loop_, views_);
  return context_;
}

Result<std::unique_ptr<Window>> GtkBackend::create_window(const WindowSettings& settings, WindowContext context) {
  // If gtk_init_check failed, every window request gets this error.
  if (!display_ok_) return Error{"cannot open the display"};
  WebKitWebContext* web = web_context(context.app_identifier);
  return make_window(settings, std::move(context), web, loop_, views_);
}

}  // namespace gtk
}  // namespace platform::shell
