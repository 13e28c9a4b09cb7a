// The running application behind every ApplicationHandle. Internal to the shell and its backends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/core/fair_executor.h"
#include "platform/shell/application.h"
#include "platform/shell/page_limits.h"

namespace platform::shell {

// Worker threads for detached tasks, started on first use and owned by the application, so no
// task outlives it: shutdown asks every task to stop and joins the workers.
class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers) : worker_count_(workers) {}
  ~TaskRuntime() { shutdown(); }
  void spawn(std::function<void(std::stop_token)> task);
  void shutdown();

 private:
  void worker_loop();

  unsigned worker_count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(std::stop_token)>> queue_;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

class ApplicationCore : public std::enable_shared_from_this<ApplicationCore> {
 public:
  ApplicationCore(Builder builder, BuiltInConfiguration config, std::unique_ptr<Backend> backend);
  ~ApplicationCore();

  // Initialises the plug-ins in list order; the first failure is the result.
  Result<void> initialize_plugins();
  // Runs the event loop on the calling thread, which becomes the main thread.
  int run();
  // Ends every wait for the main thread and stops the task runtime.
  void shutdown();

  ApplicationHandle handle() { return ApplicationHandle(shared_from_this()); }

  const BuiltInConfiguration& config() const { return config_; }
  Backend& backend() { return *backend_; }
  bool on_main_thread() const;
  Result<void> run_on_main_thread(std::function<void()> function);

  bool store_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(std::type_index type);

  Window* find_window(std::string_view label);
  Result<void> register_plugin_at_run_time(std::unique_ptr<Plugin> plugin);
  Plugin* find_plugin(std::string_view name);

  Result<std::optional<Menu>> set_application_menu(Menu menu);
  const Menu* application_menu() const { return app_menu_ ? &*app_menu_ : nullptr; }

  void dispatch_page_call(PageCall call, PageReply reply);
  Result<void> emit(const std::optional<std::string>& window_label, const std::string& event,
                    const nlohmann::json& payload);
  // An event a page emitted, its payload already written out as JSON (main thread). Refused as
  // busy while what that origin emitted before still holds kMaxUndeliveredEventBytesPerOrigin on
  // its way to pages.
  Result<void> emit_from_page(const CallerOrigin& sender, const std::optional<std::string>& window_label,
                              const std::string& event, std::string payload);
  // Page listeners of events, by the document that listens: listen returns the id the page uses
  // to unlisten. Only that document removes it, and it ends with that document. The pages of one
  // origin hold at most kMaxListenersPerOrigin in a window (the top page as many of its own), so
  // that each emit stays cheap.
  Result<std::uint64_t> add_listener(const std::string& window_label, DocumentId document, bool top_document,
                                     const CallerOrigin& origin, const std::string& event);
  void remove_listener(const std::string& window_label, DocumentId document, const std::string& event,
                       std::uint64_t id);

  void spawn_detached_task(std::function<void(std::stop_token)> task) { runtime_.spawn(std::move(task)); }
  // Runs the part of a page call that takes time in proportion to its arguments on a worker:
  // origins take turns, and the jobs of one document run in the order they were given. The
  // application outlives its page work (it waits for the jobs under way when it ends), so a job may
  // use it, but holds no strong reference to it. A job that throws is answered with the error;
  // once the application has ended, the call is answered with an error instead.
  void run_page_work(const CommandContext& context, std::function<void()> job, const PageReply& reply);
  void run_exit_cleanup();
  void quit(int status);

 private:
  Result<void> create_windows();
  WindowContext make_window_context(const std::string& label);
  void on_menu_entry(const std::string& id);
  void on_predefined_entry(const std::string& window_label, PredefinedKind kind);
  void on_window_destroyed(const std::string& label);
  void on_document_gone(const std::string& label, std::optional<DocumentId> document);
  Result<void> admit_page_call(const std::string& window_label, const std::string& key, const CallerOrigin& origin);

  struct MainThreadJob;

  BuiltInConfiguration config_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<Plugin>> core_plugins_;
  std::vector<MenuEventCallback> menu_callbacks_;
  SetupCallback setup_;

  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::optional<Menu> app_menu_;

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  std::atomic<std::thread::id> main_thread_{};
  std::mutex jobs_mutex_;
  std::set<std::shared_ptr<MainThreadJob>> pending_jobs_;
  bool loop_ended_ = false;

  std::mutex grant_mutex_;  // the page-call check runs under the shell's lock

  // Listeners are kept by what finds them: an emit looks only at those of its event, a document
  // that goes at its own. The grant was checked when each listened and does not change.
  using Where = std::pair<std::string, DocumentId>;  // window label, document
  struct Listener {
    Where where;
    std::string pool;  // what the cap counts by: the origin's text, or the top page
    std::string event;
  };
  std::unordered_map<std::uint64_t, Listener> listeners_;
  std::unordered_map<std::string, std::map<Where, std::set<std::uint64_t>>> by_event_;
  std::map<Where, std::set<std::uint64_t>> by_document_;
  std::map<std::pair<std::string, std::string>, std::size_t> listeners_held_;  // by window label, pool
  std::uint64_t next_listener_id_ = 1;
  void drop_listener(std::uint64_t id);

  std::once_flag cleanup_once_;
  TaskRuntime runtime_{2};

  // Bytes of page payloads still on their way to pages, per sending origin; given back by the
  // payloads' last owners, whichever thread that is.
  struct Undelivered {
    std::mutex mutex;
    std::map<std::string, std::size_t> bytes;
  };
  std::shared_ptr<Undelivered> undelivered_ = std::make_shared<Undelivered>();
  void deliver(const std::optional<std::string>& window_label, const std::string& event,
               const std::shared_ptr<const std::string>& payload);

  std::unique_ptr<platform::FairExecutor> page_work_ = std::make_unique<platform::FairExecutor>(kPageWorkers);
};

// Shell plug-ins that every application has without registration (the event commands).
std::vector<std::unique_ptr<Plugin>> make_core_plugins();

}  // namespace platform::shell
