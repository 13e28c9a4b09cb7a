// In-process backend without a display: the same windowing interface, with windows that only
// keep their state. Tests drive it directly, or, in the headless program, through JSON lines on
// standard input (CASEWARDEN_HEADLESS_STDIO=1), with what happens reported on standard output,
// log records of error level included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/backend.h"

namespace platform::shell::headless {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(const WindowSettings& settings, WindowContext context, std::function<void(const std::string&)> report);
  ~HeadlessWindow() override {
    if (gone_) gone_(this);
  }
  void on_gone(std::function<void(HeadlessWindow*)> gone) { gone_ = std::move(gone); }

  const std::string& label() const override { return label_; }
  Result<void> focus() override;
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  void hide() override;
  void show() override;
  void minimize() override;
  void maximize() override { maximized_ = true; }
  void close() override;
  void set_menu(const Menu* menu) override;
  void send_key_combination(const Accelerator& combination) override;
  void evaluate_script(const std::string& script) override;
  void deliver_event(DocumentId document, const EventDelivery& delivery) override;

  // Test controls.
  void set_in_front(bool front) { in_front_ = front; }
  bool in_front() const { return in_front_; }
  bool maximized() const { return maximized_; }
  int focus_count() const { return focus_count_; }
  const Menu* menu() const { return menu_; }
  const WindowContext& context() const { return context_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  const std::vector<std::string>& key_combinations() const { return keys_; }
  // The events handed to the pages, each with the document it went to.
  const std::vector<std::pair<DocumentId, nlohmann::json>>& deliveries() const { return deliveries_; }
  // The payload texts as handed over, in the same order.
  const std::vector<std::shared_ptr<const std::string>>& delivered_payloads() const { return delivered_payloads_; }
  // The document of the page shown now; calls without a document of their own come from it.
  DocumentId document() const { return document_; }
  // The page goes away (a navigation or reload) and a new document takes its place.
  DocumentId navigate();
  // Chooses an entry of the menu bar the way a user would: only enabled entries react.
  bool choose_menu_entry(const std::string& id);
  bool choose_predefined(PredefinedKind kind);
  void page_call(PageCall call, PageReply reply);
  nlohmann::json describe() const;

 private:
  std::string label_;
  WindowContext context_;
  std::function<void(const std::string&)> report_;
  std::function<void(HeadlessWindow*)> gone_;
  const Menu* menu_ = nullptr;
  bool visible_ = true;
  bool minimized_ = false;
  bool maximized_ = false;
  bool in_front_ = true;
  bool closed_ = false;
  int focus_count_ = 0;
  std::vector<std::string> scripts_;
  std::vector<std::string> keys_;
  std::vector<std::pair<DocumentId, nlohmann::json>> deliveries_;
  std::vector<std::shared_ptr<const std::string>> delivered_payloads_;
  DocumentId document_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  int run(std::function<void()> on_ready) override;
  void quit(int status) override;
  void post(std::function<void()> task) override;
  Result<std::unique_ptr<Window>> create_window(const WindowSettings& settings, WindowContext context) override;

  // Test controls (main thread, or before run()).
  HeadlessWindow* window(const std::string& label);
  void fail_window_creation(std::string message) { fail_creation_ = std::move(message); }
  bool running() const { return running_; }
  // Runs queued tasks on this thread, from inside one, until done() holds (true) or the time ran
  // out or the loop was asked to quit (false): for tests that wait for work done off the thread.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  void report(const std::string& line);
  void start_stdio_control();
  void handle_control_line(const std::string& line);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> quit_status_;
  bool running_ = false;
  bool stdio_ = false;
  std::optional<std::string> fail_creation_;
  std::vector<HeadlessWindow*> windows_;
};

}  // namespace platform::shell::headless
