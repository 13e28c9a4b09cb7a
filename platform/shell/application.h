// The shell: builder, plug-ins, the running application, its state by type, windows, menus,
// page-call dispatch and the task runtime.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/shell/backend.h"
#include "platform/shell/configuration.h"
#include "platform/shell/menu.h"

namespace platform::shell {

class ApplicationCore;
class ApplicationHandle;

struct MenuActivation {
  std::string id;
};

struct CommandContext {
  std::string window_label;
  CallerOrigin origin;
  nlohmann::json args;
  CallGrant grant;  // the passing grant entries' scopes
  std::optional<DocumentId> document;  // the calling page's document, when the backend knows it
  bool top_document = false;           // that document is the window's top page
};

// A facility of the shell. Commands are answered on the main thread; a command that needs to
// wait (a dialog) keeps the reply and calls it later, on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once, in registration order, with the facility's PluginSettings entry (or nullptr).
  virtual Result<void> initialize(ApplicationHandle& app, const nlohmann::json* settings);
  // Script injected into every page of every window before the page's own scripts.
  virtual std::string page_script() const;
  // Returns false when the facility has no command of that name.
  virtual bool handle_command(ApplicationHandle& app, std::string_view command, CommandContext context,
                              PageReply reply);
  // The exit clean-up, run before the process ends on purpose (exit, restart, installer hand-off).
  virtual void cleanup();
  // A page's document went away; nothing for a document means every document of the window (the
  // window was destroyed). What the facility keeps for that page ends here. Main thread.
  virtual void document_gone(const std::string& window_label, std::optional<DocumentId> document);
};

using MenuEventCallback = std::function<void(ApplicationHandle&, const MenuActivation&)>;
using SetupCallback = std::function<Result<void>(ApplicationHandle&)>;

class Builder {
 public:
  Builder() = default;
  Builder(Builder&&) = default;
  Builder& operator=(Builder&&) = default;

  // Removes a plug-in of the same name, then appends this one. A name the shell reserves for its
  // own core plug-ins is a fatal error.
  Builder& register_plugin(std::unique_ptr<Plugin> plugin);
  Builder& add_menu_event_callback(MenuEventCallback callback);
  Builder& set_setup_callback(SetupCallback callback);

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

 private:
  friend class ApplicationCore;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<MenuEventCallback> menu_callbacks_;
  SetupCallback setup_;
};

Builder create_shell_builder();

// Shell-side window handle: usable from any thread; operations are carried out on the main thread.
class WindowHandle {
 public:
  const std::string& label() const { return label_; }
  Result<void> focus() const;
  Result<void> hide() const;
  Result<void> show() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;

 private:
  friend class ApplicationHandle;
  WindowHandle(std::shared_ptr<ApplicationCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<ApplicationCore> core_;
  std::string label_;
};

// The shell's handle to the running application: cloneable, usable on any thread.
class ApplicationHandle {
 public:
  explicit ApplicationHandle(std::shared_ptr<ApplicationCore> core) : core_(std::move(core)) {}

  const BuiltInConfiguration& config() const;

  // Application state by type: one value per type; a second store of a stored type drops the
  // new value and returns false.
  template <class T>
  bool store_state(T value) const {
    return store_state_erased(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  template <class T, class... Args>
  bool emplace_state(Args&&... args) const {
    return store_state_erased(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  std::shared_ptr<T> find_state() const {
    return std::static_pointer_cast<T>(find_state_erased(std::type_index(typeid(T))));
  }

  std::optional<WindowHandle> find_window(std::string_view label) const;

  // Initialises the plug-in with its PluginSettings entry; only then replaces a same-named
  // plug-in and appends it. Main thread.
  Result<void> register_plugin_at_run_time(std::unique_ptr<Plugin> plugin) const;
  Plugin* find_plugin(std::string_view name) const;

  // Sends an event to the pages of every window.
  Result<void> emit(const std::string& event, const nlohmann::json& payload) const;
  Result<void> emit_to(const std::string& window_label, const std::string& event, const nlohmann::json& payload) const;

  // Runs the function on the main thread and waits for it; at once when called there. Fails
  // when the event loop has ended.
  Result<void> run_on_main_thread(std::function<void()> function) const;
  bool on_main_thread() const;

  // Starts the task on the runtime's worker threads; nobody waits for it.
  void spawn_detached_task(std::function<void(std::stop_token)> task) const;

  // The exit clean-up of every plug-in; runs once.
  void run_exit_cleanup() const;
  // Exit clean-up, then the program again with its own start arguments, then status 0.
  [[noreturn]] void restart() const;
  void exit(int status) const;

  const std::shared_ptr<ApplicationCore>& core() const { return core_; }

 private:
  bool store_state_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_state_erased(std::type_index type) const;

  std::shared_ptr<ApplicationCore> core_;
};

// Menu operations of the shell.
Result<MenuEntry> create_menu_entry(const ApplicationHandle& app, std::string id, std::string text, bool enabled,
                                    std::optional<Accelerator> accelerator);
Result<MenuEntry> create_menu_entry(const std::shared_ptr<ApplicationCore>& core, std::string id, std::string text,
                                    bool enabled, std::optional<Accelerator> accelerator);

class SubmenuBuilder {
 public:
  SubmenuBuilder(const ApplicationHandle& app, std::string title);
  SubmenuBuilder& add_predefined_entry(PredefinedKind kind);
  SubmenuBuilder& add_entry(const MenuEntry& entry);
  Result<Submenu> build();

 private:
  Submenu submenu_;
};

Result<Menu> build_menu(const ApplicationHandle& app, std::vector<Submenu> submenus);
// Sets the menu of the whole application; hands back the previous one.
Result<std::optional<Menu>> set_application_menu(const ApplicationHandle& app, Menu menu);
// The current application menu, if any (main thread).
const Menu* application_menu(const ApplicationHandle& app);
// The clickable entry of the application menu with this id, if there is one.
std::optional<MenuEntry> find_menu_entry(const ApplicationHandle& app, std::string_view id);

// Builds the application, initialises the plug-ins in list order (the first failure is the
// result), runs the event loop until it ends and returns its status. The caller owns the process.
Result<int> run_application_loop(Builder builder, BuiltInConfiguration config, std::unique_ptr<Backend> backend);

// As above on the linked backend; a normal end of the event loop ends the process with the
// loop's status, so this returns only with an error.
Result<void> run_event_loop(Builder builder, BuiltInConfiguration config);

// The program's own start arguments, the program path first.
void set_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments();

}  // namespace platform::shell
