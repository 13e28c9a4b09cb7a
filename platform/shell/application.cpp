/*
 * Runs the shell: a Builder collects plug-ins, menu callbacks and a setup hook, and
 * ApplicationCore takes them over, initializes each plug-in with its settings, then runs the
 * backend's event loop. Windows are created inside the loop, and the setup hook then runs once.
 * Other threads reach the main thread through run_on_main_thread, whose pending jobs are failed
 * when shutdown marks the loop ended. Page calls pass the permission grant and go to the plug-in
 * named by it. Event listeners are indexed by event and by (window, document) and counted per
 * window and origin pool. Handles forward to the core, mostly through the main thread.
 */
#include "platform/shell/application.h"

#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

#include "platform/core/descriptors.h"
#include "platform/core/fatal.h"
#include "platform/shell/application_core.h"

namespace platform::shell {

namespace {

// argv as given, program path first; empty until set_process_arguments, which restart treats as
// nothing to start again.
std::vector<std::string> g_process_arguments;

// Names the shell keeps for its own core plug-ins; a facility may not take them.
constexpr std::array<std::string_view, 10> kReservedPluginNames = {
    "core", "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

// Error text for jobs refused or abandoned after the loop ended, and for page calls that find the
// core gone.
constexpr std::string_view kLoopEnded = "the event loop has ended";

}  // namespace

// ---- Plugin defaults ----------------------------------------------------------------------

Result<void> Plugin::initialize(ApplicationHandle&, const nlohmann::json*) { return success(); }
std::string Plugin::page_script() const { return {}; }
// Returning false makes dispatch_page_call reply with a command-not-found error.
bool Plugin::handle_command(ApplicationHandle&, std::string_view, CommandContext, PageReply) { return false; }
void Plugin::cleanup() {}
void Plugin::document_gone(const std::string&, std::optional<DocumentId>) {}

// ---- Builder -----------------------------------------------------------------------------

Builder create_shell_builder() { return Builder(); }

// `plugin` must not be null. A reserved name goes to raise_fatal; otherwise a plug-in already
// registered under the same name is dropped, so the last one registered wins.
Builder& Builder::register_plugin(std::unique_ptr<Plugin> plugin) {
  if (std::find(kReservedPluginNames.begin(), kReservedPluginNames.end(), plugin->name()) !=
      kReservedPluginNames.end()) {
    raise_fatal("valid plugin");
  }
  std::erase_if(plugins_, [&](const std::unique_ptr<Plugin>& p) { return p->name() == plugin->name(); });
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::add_menu_event_callback(MenuEventCallback callback) {
  menu_callbacks_.push_back(std::move(callback));
  return *this;
}

Builder& Builder::set_setup_callback(SetupCallback callback) {
  setup_ = std::move(callback);
  return *this;
}

// ---- Task runtime ------------------------------------------------------------------------

void TaskRuntime::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  // After shutdown, new tasks are dropped without notice.
  if (closed_) return;
  // Workers start lazily, worker_count_ of them on the first spawn, so a runtime never spawned to
  // has no threads to join.
  if (threads_.empty()) {
    for (unsigned i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { worker_loop(); });
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
}

void TaskRuntime::worker_loop() {
  set_current_thread_name("task-worker");
  for (;;) {
    std::function<void(std::stop_token)> task;
    {
      std::unique_lock lock(mutex_);
      // closed_ is checked first, so tasks still queued at shutdown never run; shutdown clears
      // them anyway.
      wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Only FatalError is caught here; any other exception leaving a task leaves the worker thread,
    // which ends the process through std::terminate.
    try {
      // All tasks share one stop token, which shutdown requests before joining; a long task has to
      // poll it or shutdown waits for it.
      task(stop_.get_token());
    } catch (const FatalError&) {
      // Ends only this task; the report was written when it was raised.
    }
  }
}

void TaskRuntime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // A repeat call after workers were joined returns here; a runtime that never started workers
    // still gets closed_ set on its first call.
    if (closed_ && threads_.empty()) return;
    closed_ = true;
    queue_.clear();
  }
  // Stop and wake happen outside the lock: workers need mutex_ to see closed_ and return, so
  // joining while holding it would never finish.
  stop_.request_stop();
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// ---- Application core --------------------------------------------------------------------

struct ApplicationCore::MainThreadJob {
  std::function<void()> function;
  // Set to true once the job ran, or to false when it threw or was abandoned by shutdown.
  std::promise<bool> done;
  // Whichever of the posted task and shutdown exchanges this to true first owns `done`, so only
  // one side ever sets the promise.
  std::atomic<bool> claimed{false};
};

ApplicationCore::ApplicationCore(Builder builder, BuiltInConfiguration config, std::unique_ptr<Backend> backend)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      plugins_(std::move(builder.plugins_)),
      core_plugins_(make_core_plugins()),
      menu_callbacks_(std::move(builder.menu_callbacks_)),
      setup_(std::move(builder.setup_)) {
  // The thread that builds the application is the one that will run its event loop.
  main_thread_.store(std::this_thread::get_id());
}

ApplicationCore::~ApplicationCore() { shutdown(); }

Result<void> ApplicationCore::initialize_plugins() {
  ApplicationHandle app = handle();
  for (auto& plugin : plugins_) {
    const auto& settings = config_.configuration.plugin_settings;
    auto it = settings.find(std::string(plugin->name()));
    auto result = plugin->initialize(app, it == settings.end() ? nullptr : &it->second);
    if (!result) return Error{std::string(plugin->name()) + ": " + result.error().display()};
  }
  return success();
}

bool ApplicationCore::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

int ApplicationCore::run() {
  // Re-recorded here, so the thread running the loop counts as the main thread even if the core
  // was built elsewhere.
  main_thread_.store(std::this_thread::get_id());
  int status = 0;
  try {
    // Runs inside the loop: windows are created, embedded pages prepared, then the setup hook;
    // each failure becomes fatal.
    status = backend_->run([this] {
      auto created = create_windows();
      if (!created) raise_fatal("Failed to setup app: " + created.error().display());
      if (config_.embedded_pages) config_.embedded_pages->prepare();
      // std::exchange empties setup_, so the hook runs at most once.
      if (auto setup = std::exchange(setup_, nullptr)) {
        ApplicationHandle app = handle();
        auto result = setup(app);
        if (!result) {
          raise_fatal("Failed to setup app: error encountered during setup hook: " + result.error().display());
        }
      }
    });
  } catch (...) {
    // Shutdown before rethrowing, so callers blocked in run_on_main_thread are released with an
    // error.
    shutdown();
    throw;
  }
  shutdown();
  return status;
}

// Called from run, on failed initialization and from the destructor, so every step tolerates a
// repeat: the jobs swap, the runtime's guard, and clearing containers already empty.
void ApplicationCore::shutdown() {
  std::set<std::shared_ptr<MainThreadJob>> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    // Set under the lock run_on_main_thread checks, so no job enters pending_jobs_ after the swap;
    // jobs are resolved outside it.
    loop_ended_ = true;
    jobs.swap(pending_jobs_);
  }
  for (auto& job : jobs) {
    // A job its posted task already claimed is left to that task; the rest resolve false, so their
    // callers return the loop-ended error.
    if (!job->claimed.exchange(true)) job->done.set_value(false);
  }
  runtime_.shutdown();
  // Once reset, run_page_work replies that the application has ended.
  page_work_.reset();
  // Break the cycles that menu observers and windows make back to the application.
  if (app_menu_) {
    for (auto& submenu : app_menu_->submenus) {
      for (auto& item : submenu.items) {
        if (auto* entry = std::get_if<MenuEntry>(&item)) entry->clear_observers();
      }
    }
  }
  windows_.clear();
  app_menu_.reset();
  listeners_.clear();
  by_event_.clear();
  by_document_.clear();
  listeners_held_.clear();
}

Result<void> ApplicationCore::run_on_main_thread(std::function<void()> function) {
  // On the main thread the function runs inline, and any exception reaches the caller directly.
  if (on_main_thread()) {
    function();
    return success();
  }
  auto job = std::make_shared<MainThreadJob>();
  job->function = std::move(function);
  auto finished = job->done.get_future();
  {
    std::lock_guard lock(jobs_mutex_);
    // Checked under the lock shutdown takes: a job is either queued before shutdown swaps the set
    // or refused here.
    if (loop_ended_) return Error{std::string(kLoopEnded)};
    pending_jobs_.insert(job);
  }
  // The posted task holds only a weak reference to the core, and owns the job itself, so it still
  // runs safely if the core is gone.
  std::weak_ptr<ApplicationCore> weak = weak_from_this();
  backend_->post([weak, job] {
    // Shutdown may already have resolved this job; it then does not run.
    if (job->claimed.exchange(true)) return;
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->jobs_mutex_);
      // Out of the pending set, so a later shutdown no longer touches this job.
      self->pending_jobs_.erase(job);
    }
    try {
      job->function();
    } catch (...) {
      // The caller gets the loop-ended error, and the exception propagates into the backend's
      // loop.
      job->done.set_value(false);
      throw;
    }
    job->done.set_value(true);
  });
  // Blocks until the job has run or been abandoned.
  if (!finished.get()) return Error{std::string(kLoopEnded)};
  return success();
}

bool ApplicationCore::store_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  // emplace keeps the first value per type; a second store returns false and leaves it in place.
  return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ApplicationCore::find_state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

// Unlocked; handles call it only inside run_on_main_thread.
Window* ApplicationCore::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void> ApplicationCore::register_plugin_at_run_time(std::unique_ptr<Plugin> plugin) {
  ApplicationHandle app = handle();
  const auto& settings = config_.configuration.plugin_settings;
  auto it = settings.find(std::string(plugin->name()));
  // initialize runs first; on failure plugins_ is unchanged, so an existing plug-in of that name
  // stays.
  auto result = plugin->initialize(app, it == settings.end() ? nullptr : &it->second);
  if (!result) return result;
  std::erase_if(plugins_, [&](const std::unique_ptr<Plugin>& p) { return p->name() == plugin->name(); });
  plugins_.push_back(std::move(plugin));
  return success();
}

Plugin* ApplicationCore::find_plugin(std::string_view name) {
  // Added plug-ins are searched before core ones; the first name match wins.
  for (auto* list : {&plugins_, &core_plugins_}) {
    for (auto& p : *list) {
      if (p->name() == name) return p.get();
    }
  }
  return nullptr;
}

WindowContext ApplicationCore::make_window_context(const std::string& label) {
  WindowContext context;
  context.app_identifier = config_.configuration.app_identifier;
  context.pages = config_.embedded_pages;
  context.default_icon = config_.default_window_icon;
  // Core scripts come first; each non-empty script is followed by a newline.
  for (auto* list : {&core_plugins_, &plugins_}) {
    for (auto& p : *list) {
      std::string script = p->page_script();
      if (!script.empty()) context.init_script += script + "\n";
    }
  }
  // Callbacks hold weak references: once the core is gone, admission fails with the loop-ended
  // text and the others do nothing.
  std::weak_ptr<ApplicationCore> weak = weak_from_this();
  context.callbacks.admit_page_call = [weak, label](const std::string& key, const CallerOrigin& origin) -> Result<void> {
    auto self = weak.lock();
    if (!self) return Error{std::string(kLoopEnded)};
    return self->admit_page_call(label, key, origin);
  };
  context.callbacks.on_page_call = [weak](PageCall call, PageReply reply) {
    if (auto self = weak.lock()) self->dispatch_page_call(std::move(call), std::move(reply));
  };
  context.callbacks.on_document_gone = [weak, label](DocumentId document) {
    if (auto self = weak.lock()) self->on_document_gone(label, document);
  };
  context.callbacks.on_menu_entry = [weak](const std::string& id) {
    if (auto self = weak.lock()) self->on_menu_entry(id);
  };
  context.callbacks.on_predefined_entry = [weak, label](PredefinedKind kind) {
    if (auto self = weak.lock()) self->on_predefined_entry(label, kind);
  };
  context.callbacks.on_destroyed = [weak, label] {
    if (auto self = weak.lock()) self->on_window_destroyed(label);
  };
  return context;
}

Result<void> ApplicationCore::create_windows() {
  for (const auto& settings : config_.configuration.window_list) {
    if (!settings.create) continue;
    auto window = backend_->create_window(settings, make_window_context(settings.label));
    // The first failure stops the loop; windows made before it stay in windows_.
    if (!window) return window.error();
    if (app_menu_) (*window)->set_menu(&*app_menu_);
    // A repeated label replaces the window made under it before.
    windows_[settings.label] = std::move(window).value();
  }
  return success();
}

void ApplicationCore::on_window_destroyed(const std::string& label) {
  // Listeners and plug-in state for every document of the window go first.
  on_document_gone(label, std::nullopt);
  // The backend may still be inside a call of this window; destroy it after the message.
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::shared_ptr<Window> doomed(std::move(it->second));
  windows_.erase(it);
  // The posted empty task holds the last reference, so the window is destroyed only once the
  // backend handles or drops that message.
  backend_->post([doomed] {});
  // Closing the last window quits with status 0.
  if (windows_.empty()) quit(0);
}

Result<std::optional<Menu>> ApplicationCore::set_application_menu(Menu menu) {
  std::optional<Menu> previous = std::move(app_menu_);
  app_menu_ = std::move(menu);
  // Every window is pointed at the new menu; the previous one is handed back to the caller.
  for (auto& [label, window] : windows_) window->set_menu(&*app_menu_);
  return previous;
}

void ApplicationCore::on_menu_entry(const std::string& id) {
  ApplicationHandle app = handle();
  MenuActivation activation{id};
  // Every callback sees each activation, in registration order.
  for (auto& callback : menu_callbacks_) callback(app, activation);
}

void ApplicationCore::on_predefined_entry(const std::string& window_label, PredefinedKind kind) {
  Window* window = find_window(window_label);
  switch (kind) {
    case PredefinedKind::Copy:
    case PredefinedKind::Cut:
    case PredefinedKind::Paste:
    case PredefinedKind::SelectAll:
    case PredefinedKind::Undo:
    case PredefinedKind::Redo:
      // Edit actions reach the page as the kind's default key combination; window actions do
      // nothing once the window is gone, while Quit works regardless.
      if (window) window->send_key_combination(*default_accelerator(kind));
      break;
    case PredefinedKind::Minimize:
      if (window) window->minimize();
      break;
    case PredefinedKind::Maximize:
      if (window) window->maximize();
      break;
    case PredefinedKind::Hide:
      if (window) window->hide();
      break;
    case PredefinedKind::CloseWindow:
      if (window) window->close();
      break;
    case PredefinedKind::Quit:
      quit(0);
      break;
    default:
      break;  // About without information, Services, HideOthers, ShowAll, Fullscreen: nothing
  }
}

void ApplicationCore::on_document_gone(const std::string& label, std::optional<DocumentId> document) {
  // No document selects the whole window: the range runs from the smallest to the largest
  // DocumentId under the label, while document 7 in "main" selects only {"main", 7}. Ids are
  // gathered first because drop_listener erases from by_document_.
  auto first = by_document_.lower_bound({label, document.value_or(std::numeric_limits<DocumentId>::min())});
  auto last = by_document_.upper_bound({label, document.value_or(std::numeric_limits<DocumentId>::max())});
  std::vector<std::uint64_t> gone;
  for (auto it = first; it != last; ++it) gone.insert(gone.end(), it->second.begin(), it->second.end());
  for (std::uint64_t id : gone) drop_listener(id);
  for (auto* list : {&core_plugins_, &plugins_}) {
    for (auto& p : *list) p->document_gone(label, document);
  }
}

Result<void> ApplicationCore::admit_page_call(const std::string& window_label, const std::string& key,
                                              const CallerOrigin& origin) {
  std::lock_guard lock(grant_mutex_);
  // The window label stands for both window and webview label.
  auto grant = check_page_call(config_.permission_grant, key, window_label, window_label, origin);
  if (!grant) return grant.error();
  return success();
}

void ApplicationCore::dispatch_page_call(PageCall call, PageReply reply) {
  // The grant is checked in a lambda so grant_mutex_ is released before any plug-in runs.
  Result<CallGrant> grant = [&] {
    std::lock_guard lock(grant_mutex_);
    return check_page_call(config_.permission_grant, call.key, call.window_label, call.webview_label, call.origin);
  }();
  if (!grant) {
    reply(grant.error());
    return;
  }
  // The program has no commands of its own.
  if (grant->target == CallGrant::Program) {
    reply(Error{command_not_found_text(grant->command)});
    return;
  }
  Plugin* plugin = find_plugin(grant->plugin);
  // Copied out because the grant is moved into the context next.
  std::string command = grant->command;
  CommandContext context{call.window_label, call.origin, std::move(call.args), std::move(grant).value(),
                         call.document, call.top_document};
  ApplicationHandle app = handle();
  // A missing plug-in and a declined command get the same not-found reply; the plug-in receives
  // its own copy of reply.
  if (!plugin || !plugin->handle_command(app, command, std::move(context), reply)) {
    reply(Error{command_not_found_text(command)});
  }
}

Result<std::uint64_t> ApplicationCore::add_listener(const std::string& window_label, DocumentId document,
                                                   bool top_document, const CallerOrigin& origin,
                                                   const std::string& event) {
  const std::string who = origin_key(origin);
  // Origins' texts are never empty: the top page's pool cannot be taken for one.
  std::string pool = top_document ? std::string() : who;
  std::size_t& held = listeners_held_[{window_label, pool}];
  if (held >= kMaxListenersPerOrigin) {
    if (top_document) {
      return Error{"too many listeners: the window's top page holds " + std::to_string(kMaxListenersPerOrigin) +
                   ", the most it may"};
    }
    return Error{"too many listeners: pages of " + who + " hold " + std::to_string(kMaxListenersPerOrigin) +
                 " in this window, the most one origin may"};
  }
  ++held;
  // Ids come from one increasing counter; each listener goes into three indexes that drop_listener
  // keeps in step.
  const std::uint64_t id = next_listener_id_++;
  const Where where{window_label, document};
  by_event_[event][where].insert(id);
  by_document_[where].insert(id);
  listeners_.emplace(id, Listener{where, std::move(pool), event});
  return id;
}

void ApplicationCore::remove_listener(const std::string& window_label, DocumentId document, const std::string& event,
                                      std::uint64_t id) {
  auto it = listeners_.find(id);
  // An id that does not match this document and event is ignored without an error.
  if (it == listeners_.end() || it->second.where != Where{window_label, document} || it->second.event != event) return;
  drop_listener(id);
}

void ApplicationCore::drop_listener(std::uint64_t id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  const Listener& l = it->second;
  // Any set or map emptied by the erase is removed, so no empty entries stay behind.
  auto erase_from = [&](auto& map, const auto& key) {
    auto found = map.find(key);
    found->second.erase(id);
    if (found->second.empty()) map.erase(found);
  };
  auto of_event = by_event_.find(l.event);
  erase_from(of_event->second, l.where);
  if (of_event->second.empty()) by_event_.erase(of_event);
  erase_from(by_document_, l.where);
  auto held = listeners_held_.find({l.where.first, l.pool});
  // The pool's count leaves with its last listener.
  if (--held->second == 0) listeners_held_.erase(held);
  listeners_.erase(it);
}

// Main thread. Each listening document gets the event in its own page, once, with the ids of its
// listeners: the work is that of the listeners that hear it.
void ApplicationCore::deliver(const std::optional<std::string>& window_label, const std::string& event,
                              const std::shared_ptr<const std::string>& payload) {
  auto of_event = by_event_.find(event);
  if (of_event == by_event_.end()) return;
  EventDelivery delivery{event, {}, payload};
  // One delivery per listening document, carrying all its ids; the payload is shared, never
  // written out again.
  for (const auto& [where, ids] : of_event->second) {
    if (window_label && where.first != *window_label) continue;
    Window* window = find_window(where.first);
    // Listeners of a window already gone are skipped.
    if (!window) continue;
    delivery.ids.assign(ids.begin(), ids.end());
    window->deliver_event(where.second, delivery);
  }
}

Result<void> ApplicationCore::emit(const std::optional<std::string>& window_label, const std::string& event,
                                   const nlohmann::json& payload) {
  // The lambda captures by reference; run_on_main_thread waits until it ran or was abandoned, and
  // an abandoned job never runs. The dump has no indentation and replaces invalid UTF-8 instead of
  // throwing.
  return run_on_main_thread([&] {
    // Written out once, however many documents listen.
    deliver(window_label, event,
            std::make_shared<const std::string>(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  });
}

Result<void> ApplicationCore::emit_from_page(const CallerOrigin& sender, const std::optional<std::string>& window_label,
                                             const std::string& event, std::string payload) {
  const std::string who = origin_key(sender);
  const std::size_t size = payload.size();
  {
    std::lock_guard lock(undelivered_->mutex);
    std::size_t& held = undelivered_->bytes[who];
    // A quota per origin: the bytes still undelivered plus this payload may not exceed the limit.
    // With held at 0, a single oversize payload is refused and the entry operator[] made is
    // erased.
    if (held + size > kMaxUndeliveredEventBytesPerOrigin) {
      if (held == 0) undelivered_->bytes.erase(who);
      return Error{"busy: events that " + who + " emitted still hold " +
                   std::to_string(kMaxUndeliveredEventBytesPerOrigin >> 20) +
                   " MiB on their way to pages; try again when they have been delivered"};
    }
    held += size;
  }
  // Counted until the last page it goes to has been written its copy.
  auto* text = new std::string(std::move(payload));
  // The deleter runs when the last page's copy is released, subtracting size clamped at zero; it
  // keeps its own undelivered handle, so the count can outlive the core.
  std::shared_ptr<const std::string> shared(text, [undelivered = undelivered_, who, size](const std::string* t) {
    delete t;
    std::lock_guard lock(undelivered->mutex);
    auto it = undelivered->bytes.find(who);
    if (it == undelivered->bytes.end()) return;
    it->second -= std::min(it->second, size);
    if (it->second == 0) undelivered->bytes.erase(it);
  });
  // No hop to the main thread: deliver runs on the caller's thread.
  deliver(window_label, event, shared);
  return success();
}

void ApplicationCore::run_page_work(const CommandContext& context, std::function<void()> job, const PageReply& reply) {
  // After shutdown page_work_ is null, so work is refused with an error reply.
  if (!page_work_) return reply(Error{"the application has ended"});
  // Work is keyed by origin and stranded by document when there is one; a thrown exception becomes
  // the call's failure reply.
  page_work_->submit(origin_key(context.origin), context.document.value_or(platform::FairExecutor::kNoStrand),
                     std::move(job), [reply](std::exception_ptr thrown) { reply(call_failure(thrown)); });
}

void ApplicationCore::run_exit_cleanup() {
  // call_once makes the clean-up run once across run_application_loop, restart and the updater;
  // only added plug-ins are cleaned up, not core ones.
  std::call_once(cleanup_once_, [this] {
    for (auto& p : plugins_) p->cleanup();
  });
}

void ApplicationCore::quit(int status) { backend_->quit(status); }

// ---- Handles -------------------------------------------------------------------------------

const BuiltInConfiguration& ApplicationHandle::config() const { return core_->config(); }

bool ApplicationHandle::store_state_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->store_state(type, std::move(value));
}
std::shared_ptr<void> ApplicationHandle::find_state_erased(std::type_index type) const { return core_->find_state(type); }

std::optional<WindowHandle> ApplicationHandle::find_window(std::string_view label) const {
  bool found = false;
  // Only existence is checked; the handle keeps the label, and later calls look the window up
  // again and may find none.
  auto ran = core_->run_on_main_thread([&] { found = core_->find_window(label) != nullptr; });
  if (!ran || !found) return std::nullopt;
  return WindowHandle(core_, std::string(label));
}

Result<void> ApplicationHandle::register_plugin_at_run_time(std::unique_ptr<Plugin> plugin) const {
  Result<void> result = success();
  auto ran = core_->run_on_main_thread([&] { result = core_->register_plugin_at_run_time(std::move(plugin)); });
  // ran reports the loop having ended; result carries the plug-in's own answer.
  if (!ran) return ran;
  return result;
}

// No main-thread hop; get_update_checker wraps its call itself.
Plugin* ApplicationHandle::find_plugin(std::string_view name) const { return core_->find_plugin(name); }

Result<void> ApplicationHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  return core_->emit(std::nullopt, event, payload);
}
Result<void> ApplicationHandle::emit_to(const std::string& window_label, const std::string& event,
                                        const nlohmann::json& payload) const {
  return core_->emit(window_label, event, payload);
}

Result<void> ApplicationHandle::run_on_main_thread(std::function<void()> function) const {
  return core_->run_on_main_thread(std::move(function));
}
bool ApplicationHandle::on_main_thread() const { return core_->on_main_thread(); }

void ApplicationHandle::spawn_detached_task(std::function<void(std::stop_token)> task) const {
  core_->spawn_detached_task(std::move(task));
}

void ApplicationHandle::run_exit_cleanup() const { core_->run_exit_cleanup(); }

void ApplicationHandle::restart() const {
  run_exit_cleanup();
  // Flushed before fork so output written so far leaves before the new process starts.
  std::fflush(stdout);
  std::fflush(stderr);
  const auto& args = process_arguments();
  if (!args.empty()) {
    // The program again with its own start arguments; /proc/self/exe survives a moved binary.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The child gets a session of its own, apart from the parent's.
      setsid();
      restore_descriptor_limit_in_child();
      execv("/proc/self/exe", argv.data());
      // Reached only when exec fails; only the child ends here.
      _exit(127);
    }
  }
  // The parent exits with 0 whether or not a child was started.
  exit_process(0);
}

void ApplicationHandle::exit(int status) const { core_->quit(status); }

Result<void> WindowHandle::focus() const {
  Result<void> result = success();
  auto ran = core_->run_on_main_thread([&] {
    Window* w = core_->find_window(label_);
    // A window closed since the handle was made gives "window not found".
    result = w ? w->focus() : Result<void>(Error{"window not found"});
  });
  if (!ran) return ran;
  return result;
}

Result<void> WindowHandle::hide() const {
  return core_->run_on_main_thread([&] {
    // A window that is gone is skipped, and the call still succeeds.
    if (Window* w = core_->find_window(label_)) w->hide();
  });
}

Result<void> WindowHandle::show() const {
  return core_->run_on_main_thread([&] {
    if (Window* w = core_->find_window(label_)) w->show();
  });
}

Result<bool> WindowHandle::is_visible() const {
  bool visible = false;
  auto ran = core_->run_on_main_thread([&] {
    Window* w = core_->find_window(label_);
    // A window that is gone counts as not visible.
    visible = w && w->is_visible();
  });
  if (!ran) return ran.error();
  return visible;
}

Result<bool> WindowHandle::is_minimized() const {
  bool minimized = false;
  auto ran = core_->run_on_main_thread([&] {
    Window* w = core_->find_window(label_);
    minimized = w && w->is_minimized();
  });
  if (!ran) return ran.error();
  return minimized;
}

// ---- Running -------------------------------------------------------------------------------

Result<int> run_application_loop(Builder builder, BuiltInConfiguration config, std::unique_ptr<Backend> backend) {
  // Held by a shared_ptr because the callbacks and posted jobs take weak_from_this.
  auto core = std::make_shared<ApplicationCore>(std::move(builder), std::move(config), std::move(backend));
  if (auto init = core->initialize_plugins(); !init) {
    // The loop never starts; shutdown clears what the constructor took in.
    core->shutdown();
    return init.error();
  }
  int status = core->run();
  // After the loop; call_once keeps an earlier clean-up from running twice.
  core->run_exit_cleanup();
  return status;
}

Result<void> run_event_loop(Builder builder, BuiltInConfiguration config) {
  // What pages may open is bounded against this limit; a low soft limit would leave them little.
  raise_descriptor_limit();
  // Page payloads run to tens of MiB and are made and freed on several threads: mapped apart, they
  // go back to the system when freed instead of staying in one thread's heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto status = run_application_loop(std::move(builder), std::move(config), make_backend());
  if (!status) return status.error();
  exit_process(*status);
}

void set_process_arguments(int argc, char** argv) {
  // argc of 0 leaves the list empty.
  g_process_arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& process_arguments() { return g_process_arguments; }

}  // namespace platform::shell
