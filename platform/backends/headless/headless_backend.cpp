/*
 * Runs the shell backend with no real windows. Each HeadlessWindow is an in-memory record of
 * visibility, front, minimized and menu state, and every change is reported as one JSON line on
 * stdout, but only when CASEWARDEN_HEADLESS_STDIO is "1". HeadlessBackend runs one task queue
 * guarded by mutex_ and wake_. A detached reader thread turns each stdin line into a posted task,
 * so control commands run on the loop thread between other posted work. Windows reach the rest of
 * the program through their WindowContext callbacks, and the backend tracks them by raw pointer in
 * windows_ until on_gone removes them.
 */
#include "platform/backends/headless/headless_backend.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/core/fatal.h"
#include "platform/core/log.h"
#include "platform/values/url.h"

namespace platform::shell {

// Every call returns a new, independent HeadlessBackend.
std::unique_ptr<Backend> make_backend() { return std::make_unique<headless::HeadlessBackend>(); }

namespace headless {

namespace {

// Maps names to kinds in both directions: kind_name uses it to label reports and the "predefined"
// op uses it to parse names. It is built once, on first use.
const std::vector<std::pair<std::string_view, PredefinedKind>>& kind_names() {
  static const std::vector<std::pair<std::string_view, PredefinedKind>> names = {
      {"Separator", PredefinedKind::Separator}, {"About", PredefinedKind::About},
      {"Services", PredefinedKind::Services},   {"Hide", PredefinedKind::Hide},
      {"HideOthers", PredefinedKind::HideOthers}, {"ShowAll", PredefinedKind::ShowAll},
      {"Quit", PredefinedKind::Quit},           {"Undo", PredefinedKind::Undo},
      {"Redo", PredefinedKind::Redo},           {"Cut", PredefinedKind::Cut},
      {"Copy", PredefinedKind::Copy},           {"Paste", PredefinedKind::Paste},
      {"SelectAll", PredefinedKind::SelectAll}, {"Minimize", PredefinedKind::Minimize},
      {"Maximize", PredefinedKind::Maximize},   {"Fullscreen", PredefinedKind::Fullscreen},
      {"CloseWindow", PredefinedKind::CloseWindow},
  };
  return names;
}

// The counter is shared by every window and is atomic, so windows made on any thread get distinct
// ids. Post-increment hands out 1, then 2, and so on, and never repeats an id.
DocumentId next_document() {
  static std::atomic<DocumentId> next{1};
  return next++;
}

// A linear scan of the table, returning "?" for a kind it does not list.
std::string kind_name(PredefinedKind kind) {
  for (auto& [name, k] : kind_names()) {
    if (k == kind) return std::string(name);
  }
  return "?";
}

}  // namespace

// ---- Window --------------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(const WindowSettings& settings, WindowContext context,
                               std::function<void(const std::string&)> report)
    : label_(settings.label), context_(std::move(context)), report_(std::move(report)), document_(next_document()) {
  // Each window starts on a fresh document id, and its visibility is taken from the settings.
  visible_ = settings.visible;
}

// Every call is counted, including calls that change nothing. For example, on a hidden window the
// report says changed false and in_front_ stays false.
Result<void> HeadlessWindow::focus() {
  ++focus_count_;
  // Brought forward only when visible, not minimized and not already in front.
  const bool acts = visible_ && !minimized_ && !in_front_;
  if (acts) in_front_ = true;
  report_(nlohmann::json{{"ev", "focus"}, {"label", label_}, {"changed", acts}}.dump());
  return success();
}

// Hiding also drops front status, so after show a focus call is needed to bring the window forward
// again.
void HeadlessWindow::hide() {
  visible_ = false;
  in_front_ = false;
  report_(nlohmann::json{{"ev", "hide"}, {"label", label_}}.dump());
}

// Unlike hide, showing leaves in_front_ and minimized_ untouched.
void HeadlessWindow::show() {
  visible_ = true;
  report_(nlohmann::json{{"ev", "show"}, {"label", label_}}.dump());
}

// No report is sent here. While minimized_ stays set, focus reports changed false.
void HeadlessWindow::minimize() {
  minimized_ = true;
  in_front_ = false;
}

void HeadlessWindow::close() {
  // closed_ makes repeated closes no-ops, so the report and on_destroyed happen at most once.
  if (closed_) return;
  closed_ = true;
  visible_ = false;
  report_(nlohmann::json{{"ev", "closed"}, {"label", label_}}.dump());
  if (context_.callbacks.on_destroyed) context_.callbacks.on_destroyed();
}

// Only the pointer is stored, so the menu must stay valid for as long as it is installed.
void HeadlessWindow::set_menu(const Menu* menu) {
  menu_ = menu;
  if (!menu) return;
  for (const auto& submenu : menu->submenus) {
    for (const auto& item : submenu.items) {
      if (const auto* entry = std::get_if<MenuEntry>(&item)) {
        MenuEntry watched = *entry;
        // Observers capture the window by raw pointer, so they must not fire after the window is
        // destroyed. Predefined entries get no observer.
        entry->add_observer([this, watched] {
          report_(nlohmann::json{{"ev", "entry"}, {"id", watched.id()}, {"text", watched.text()},
                                 {"enabled", watched.enabled()}}
                      .dump());
        });
      }
    }
  }
  // Reuses describe() so the menu report has the same shape as a "dump" state.
  report_(nlohmann::json{{"ev", "menu"}, {"label", label_}, {"menu", describe()["menu"]}}.dump());
}

void HeadlessWindow::send_key_combination(const Accelerator& combination) {
  keys_.push_back(combination.label());
  report_(nlohmann::json{{"ev", "keys"}, {"label", label_}, {"keys", combination.label()}}.dump());
}

void HeadlessWindow::evaluate_script(const std::string& script) {
  scripts_.push_back(script);
  report_(nlohmann::json{{"ev", "script"}, {"label", label_}, {"script", script}}.dump());
}

void HeadlessWindow::deliver_event(DocumentId document, const EventDelivery& delivery) {
  // nlohmann::json::parse throws parse_error if the payload is not valid JSON, and then nothing is
  // recorded or reported.
  auto message = nlohmann::json{{"event", delivery.event},
                                {"payload", nlohmann::json::parse(*delivery.payload)},
                                {"ids", delivery.ids}};
  deliveries_.emplace_back(document, message);
  // The payload handle itself is kept alongside the parsed copy in deliveries_.
  delivered_payloads_.push_back(delivery.payload);
  report_(nlohmann::json{{"ev", "event"}, {"label", label_}, {"document", document}, {"message", message}}.dump());
}

DocumentId HeadlessWindow::navigate() {
  // The new id is swapped in before on_document_gone runs, so listeners are told about the old id
  // after it has been retired. For example, document 3 is passed as gone and the newly issued id
  // is returned.
  DocumentId gone = std::exchange(document_, next_document());
  if (context_.callbacks.on_document_gone) context_.callbacks.on_document_gone(gone);
  return document_;
}

// Submenus are searched in order, and the first entry with a matching id decides the result. If
// that entry is disabled, the call returns false without looking at later entries. Submenu enabled
// flags are not checked.
bool HeadlessWindow::choose_menu_entry(const std::string& id) {
  if (!menu_) return false;
  for (const auto& submenu : menu_->submenus) {
    for (const auto& item : submenu.items) {
      const auto* entry = std::get_if<MenuEntry>(&item);
      if (entry && entry->id() == id) {
        if (!entry->enabled()) return false;
        context_.callbacks.on_menu_entry(id);
        return true;
      }
    }
  }
  return false;
}

// The first predefined entry of that kind wins, and no enabled state is consulted.
bool HeadlessWindow::choose_predefined(PredefinedKind kind) {
  if (!menu_) return false;
  for (const auto& submenu : menu_->submenus) {
    for (const auto& item : submenu.items) {
      const auto* entry = std::get_if<PredefinedEntry>(&item);
      if (entry && entry->kind == kind) {
        context_.callbacks.on_predefined_entry(kind);
        return true;
      }
    }
  }
  return false;
}

// Fills in this window's label, and also this window's current document when the caller left those
// unset, before handing the call on.
void HeadlessWindow::page_call(PageCall call, PageReply reply) {
  call.window_label = label_;
  if (call.webview_label.empty()) call.webview_label = label_;
  if (!call.document) call.document = document_;
  context_.callbacks.on_page_call(std::move(call), std::move(reply));
}

// Builds the snapshot used by "dump" and set_menu. Predefined entries show their table name and
// default text, plus an accelerator label only when the kind has one.
nlohmann::json HeadlessWindow::describe() const {
  nlohmann::json menu = nlohmann::json::array();
  if (menu_) {
    for (const auto& submenu : menu_->submenus) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : submenu.items) {
        if (const auto* entry = std::get_if<MenuEntry>(&item)) {
          items.push_back({{"id", entry->id()}, {"text", entry->text()}, {"enabled", entry->enabled()}});
        } else {
          // Every item that is not a MenuEntry is read as a PredefinedEntry.
          auto kind = std::get<PredefinedEntry>(item).kind;
          nlohmann::json j = {{"kind", kind_name(kind)}, {"text", std::string(default_text(kind))}};
          if (auto acc = default_accelerator(kind)) j["accelerator"] = acc->label();
          items.push_back(j);
        }
      }
      menu.push_back({{"title", submenu.title}, {"enabled", submenu.enabled}, {"items", items}});
    }
  }
  return {{"label", label_}, {"visible", visible_}, {"minimized", minimized_}, {"front", in_front_},
          {"menu", menu}};
}

// ---- Backend -------------------------------------------------------------------------------

HeadlessBackend::HeadlessBackend() {
  const char* stdio = std::getenv("CASEWARDEN_HEADLESS_STDIO");
  // Only the exact value "1" turns stdio mode on. Otherwise report() drops every line and no log
  // sink is installed.
  stdio_ = stdio && std::string_view(stdio) == "1";
  if (stdio_) {
    // The tests' sink: log records become report lines. It holds nothing of the backend, since
    // records may come from any thread until the process ends.
    log::set_sink([](const log::Record& record) {
      // The replace handler turns invalid UTF-8 in log messages into replacement characters
      // instead of throwing inside the sink.
      std::string out = nlohmann::json{{"ev", "log"},
                                       {"level", static_cast<int>(record.level)},
                                       {"target", record.target},
                                       {"message", record.message}}
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                        "\n";
      // Each line goes out in a single fwrite followed by a flush, matching report().
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    });
    log::set_max_level(log::Level::Error);
  }
}

HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::report(const std::string& line) {
  if (!stdio_) return;
  // The flush makes each line visible to the reading process as soon as it is written.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int HeadlessBackend::run(std::function<void()> on_ready) {
  running_ = true;
  // on_ready is queued before the ready report, and the reader thread only starts after both are
  // queued, so control lines always run after them.
  post(std::move(on_ready));
  if (stdio_) {
    post([this] { report(R"({"ev":"ready"})"); });
    start_stdio_control();
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // A pending quit wins over queued tasks. Whatever is still queued is discarded after the
      // loop ends.
      wake_.wait(lock, [&] { return quit_status_.has_value() || !queue_.empty(); });
      if (quit_status_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs outside the lock, so it may post or quit without deadlocking.
    task();  // a FatalError leaves the loop here, after this message
  }
  running_ = false;
  std::lock_guard lock(mutex_);
  queue_.clear();
  // Returns the first status passed to quit.
  return *quit_status_;
}

// Pumps tasks until done() is true, checking it before each task. It returns false on quit or when
// the wait times out. The deadline covers the whole call, and the predicate is checked before the
// deadline, so while tasks keep arriving they run even past it. With a zero timeout and an empty
// queue, it returns false at once.
bool HeadlessBackend::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [&] { return quit_status_.has_value() || !queue_.empty(); })) return false;
      if (quit_status_) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  return true;
}

void HeadlessBackend::quit(int status) {
  std::lock_guard lock(mutex_);
  // Only the first status sticks, and later calls just wake the loop again.
  if (!quit_status_) quit_status_ = status;
  wake_.notify_all();
}

// May be called from any thread, including the stdin reader.
void HeadlessBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  wake_.notify_one();
}

Result<std::unique_ptr<Window>> HeadlessBackend::create_window(const WindowSettings& settings, WindowContext context) {
  // When fail_creation_ is set, creation fails with that error and no window is made or reported.
  if (fail_creation_) return Error{*fail_creation_};
  auto window = std::make_unique<HeadlessWindow>(settings, std::move(context),
                                                 [this](const std::string& line) { report(line); });
  // The caller owns the window, and the backend keeps only this raw pointer until on_gone erases
  // it.
  windows_.push_back(window.get());
  window->on_gone([this](HeadlessWindow* gone) { std::erase(windows_, gone); });
  report(nlohmann::json{{"ev", "window"}, {"label", settings.label}, {"title", settings.title},
                        {"width", settings.width}, {"height", settings.height}}
             .dump());
  return std::unique_ptr<Window>(std::move(window));
}

HeadlessWindow* HeadlessBackend::window(const std::string& label) {
  // With duplicate labels, the earliest window still listed wins. nullptr means no match.
  for (auto* w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

void HeadlessBackend::start_stdio_control() {
  // Blocking reads cannot be interrupted; the thread ends with the process.
  std::thread([this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      post([this, line] {
        try {
          handle_control_line(line);
        } catch (const nlohmann::json::exception& e) {
          // A control line of the wrong shape is the test's mistake, not the program's end.
          report(nlohmann::json{{"ev", "error"}, {"message", e.what()}}.dump());
        }
      });
    }
  }).detach();
}

void HeadlessBackend::handle_control_line(const std::string& line) {
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
  auto command = nlohmann::json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    report(R"({"ev":"error","message":"bad control line"})");
    return;
  }
  // value() throws type_error when "op" exists but is not a string, and that error is caught by
  // the reader's wrapper.
  std::string op = command.value("op", "");
  // Commands target the earliest window still listed by default. A "label" that matches nothing
  // sets main to null, so window ops fall through to the "unknown op" error.
  HeadlessWindow* main = windows_.empty() ? nullptr : windows_.front();
  if (auto label = command.find("label"); label != command.end() && label->is_string()) {
    main = window(label->get<std::string>());
  }
  if (op == "dump") {
    nlohmann::json windows = nlohmann::json::array();
    for (auto* w : windows_) windows.push_back(w->describe());
    report(nlohmann::json{{"ev", "state"}, {"windows", windows}}.dump());
  } else if (op == "menu" && main) {
    bool chosen = main->choose_menu_entry(command.value("id", ""));
    report(nlohmann::json{{"ev", "chosen"}, {"id", command.value("id", "")}, {"reacted", chosen}}.dump());
  } else if (op == "predefined" && main) {
    // An unknown kind name does nothing and sends no report.
    std::string name = command.value("kind", "");
    for (auto& [n, kind] : kind_names()) {
      if (n == name) main->choose_predefined(kind);
    }
  } else if (op == "set" && main) {
    // A non-boolean "front" throws before any change is made. Minimize is applied before hide.
    if (command.contains("front")) main->set_in_front(command["front"].get<bool>());
    if (command.value("minimize", false)) main->minimize();
    if (command.value("hide", false)) main->hide();
    report(nlohmann::json{{"ev", "set"}, {"label", main->label()}}.dump());
  } else if (op == "page-call" && main) {
    PageCall call;
    // The origin defaults to "local". Any other value must parse as a URL, or an error is reported
    // and no call is made.
    std::string origin = command.value("origin", "local");
    if (origin == "local") {
      call.origin = CallerOrigin{CallerOrigin::Local, std::nullopt};
    } else {
      auto url = platform::Url::parse(origin);
      if (!url) {
        report(R"({"ev":"error","message":"bad origin"})");
        return;
      }
      call.origin = CallerOrigin{CallerOrigin::Remote, *url};
    }
    call.key = command.value("key", "");
    // Only an unsigned number is used. Negative or string values leave the document unset, so
    // page_call supplies the window's current document.
    if (auto document = command.find("document"); document != command.end() && document->is_number_unsigned()) {
      call.document = document->get<DocumentId>();
    }
    call.args = command.value("args", nlohmann::json::object());
    // The tag, which defaults to null, is echoed in the reply so the test can match replies that
    // may arrive later.
    nlohmann::json tag = command.value("tag", nlohmann::json());
    main->page_call(std::move(call), [this, tag](Result<nlohmann::json> reply) {
      if (reply) {
        report(nlohmann::json{{"ev", "reply"}, {"tag", tag}, {"ok", *reply}}.dump());
      } else {
        report(nlohmann::json{{"ev", "reply"}, {"tag", tag}, {"error", reply.error().display()}}.dump());
      }
    });
  } else if (op == "navigate" && main) {
    DocumentId document = main->navigate();
    report(nlohmann::json{{"ev", "navigated"}, {"label", main->label()}, {"document", document}}.dump());
  } else if (op == "close" && main) {
    main->close();
  } else if (op == "quit") {
    // The status defaults to 0.
    quit(command.value("status", 0));
  } else {
    report(nlohmann::json{{"ev", "error"}, {"message", "unknown op"}, {"op", op}}.dump());
  }
}

}  // namespace headless
}  // namespace platform::shell
