/*
 * Builds and changes the application menu. A MenuEntry is a handle to a shared State: its id and
 * accelerator are fixed at creation. set_text and set_enabled send each change through the
 * ApplicationCore to the main thread, store it under the entry's mutex and then call the entry's
 * observers. SubmenuBuilder collects items into a Submenu and build_menu joins submenus into a
 * Menu. set_application_menu and find_menu_entry both work on the installed menu from the main
 * thread. Entries hold the core weakly, so a change made after the application has ended returns
 * an error instead of running.
 */
#include "platform/shell/menu.h"

#include "platform/shell/application.h"
#include "platform/shell/application_core.h"

namespace platform::shell {

std::string Accelerator::label() const {
  // Modifiers come in a fixed order whatever was set: ctrl and alt with key "H" give "Ctrl+Alt+H".
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (shift) out += "Shift+";
  if (alt) out += "Alt+";
  if (super) out += "Windows+";
  return out + key;
}

std::string_view default_text(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::Separator: return "";
    case PredefinedKind::About: return "&About";
    case PredefinedKind::Services: return "Services";
    case PredefinedKind::Hide: return "&Hide";
    case PredefinedKind::HideOthers: return "Hide Others";
    case PredefinedKind::ShowAll: return "Show All";
    case PredefinedKind::Quit: return "&Exit";
    case PredefinedKind::Undo: return "Undo";
    case PredefinedKind::Redo: return "Redo";
    case PredefinedKind::Cut: return "Cu&t";
    case PredefinedKind::Copy: return "&Copy";
    case PredefinedKind::Paste: return "&Paste";
    case PredefinedKind::SelectAll: return "Select &All";
    case PredefinedKind::Minimize: return "&Minimize";
    case PredefinedKind::Maximize: return "Ma&ximize";
    case PredefinedKind::Fullscreen: return "Toggle Full Screen";
    case PredefinedKind::CloseWindow: return "Close";
  }
  // Reached only for a value outside the listed kinds, which then gets no text.
  return "";
}

std::optional<Accelerator> default_accelerator(PredefinedKind kind) {
  // Field order is ctrl, shift, alt, super, key, so this makes Ctrl plus the key alone.
  auto ctrl = [](const char* key) { return Accelerator{true, false, false, false, key}; };
  switch (kind) {
    case PredefinedKind::Hide: return ctrl("H");
    // Ctrl and Alt with H, labelled "Ctrl+Alt+H".
    case PredefinedKind::HideOthers: return Accelerator{true, false, true, false, "H"};
    case PredefinedKind::Undo: return ctrl("Z");
    case PredefinedKind::Redo: return ctrl("Y");
    case PredefinedKind::Cut: return ctrl("X");
    case PredefinedKind::Copy: return ctrl("C");
    case PredefinedKind::Paste: return ctrl("V");
    case PredefinedKind::SelectAll: return ctrl("A");
    case PredefinedKind::Minimize: return ctrl("M");
    case PredefinedKind::CloseWindow: return Accelerator{false, false, true, false, "F4"};
    // Separator, About, Services, ShowAll, Quit, Maximize and Fullscreen have no key combination.
    default: return std::nullopt;
  }
}

// id and accelerator are set once at creation and read without the mutex; text and enabled change
// only under it.
struct MenuEntry::State {
  std::string id;
  std::optional<Accelerator> accelerator;
  // Weak so that entries do not keep the core alive; every change checks it first.
  std::weak_ptr<ApplicationCore> core;
  mutable std::mutex mutex;
  std::string text;
  bool enabled = false;
  // Read and changed without the mutex, so add_observer, clear_observers and the setters' change
  // steps all belong on the main thread.
  std::vector<Observer> observers;  // main thread only
};

const std::string& MenuEntry::id() const { return state_->id; }

std::string MenuEntry::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool MenuEntry::enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

const std::optional<Accelerator>& MenuEntry::accelerator() const { return state_->accelerator; }

namespace {
template <class Change>
Result<void> change_on_main_thread(const std::weak_ptr<ApplicationCore>& weak, Change change) {
  auto core = weak.lock();
  if (!core) return Error{"the application has ended"};
  return core->run_on_main_thread(change);
}
}  // namespace

Result<void> MenuEntry::set_text(std::string text) const {
  // The copy keeps the State alive inside the change even if every handle is dropped before it
  // runs.
  auto state = state_;
  return change_on_main_thread(state->core, [state, text = std::move(text)]() mutable {
    {
      std::lock_guard lock(state->mutex);
      state->text = std::move(text);
    }
    // The mutex is released first, so an observer can call text() or enabled() on this entry
    // without locking it twice.
    for (auto& observer : state->observers) observer();
  });
}

Result<void> MenuEntry::set_enabled(bool enabled) const {
  auto state = state_;
  return change_on_main_thread(state->core, [state, enabled] {
    {
      std::lock_guard lock(state->mutex);
      state->enabled = enabled;
    }
    for (auto& observer : state->observers) observer();
  });
}

void MenuEntry::add_observer(Observer observer) const { state_->observers.push_back(std::move(observer)); }

void MenuEntry::clear_observers() const { state_->observers.clear(); }

Result<MenuEntry> create_menu_entry(const std::shared_ptr<ApplicationCore>& core, std::string id, std::string text,
                                    bool enabled, std::optional<Accelerator> accelerator) {
  if (!core) return Error{"the application has ended"};
  auto state = std::make_shared<MenuEntry::State>();
  state->id = std::move(id);
  state->text = std::move(text);
  state->enabled = enabled;
  state->accelerator = std::move(accelerator);
  state->core = core;
  // The only place a MenuEntry is constructed; each call makes a fresh State, and the id is not
  // checked against other entries.
  return MenuEntry(std::move(state));
}

Result<MenuEntry> create_menu_entry(const ApplicationHandle& app, std::string id, std::string text, bool enabled,
                                    std::optional<Accelerator> accelerator) {
  return create_menu_entry(app.core(), std::move(id), std::move(text), enabled, std::move(accelerator));
}

SubmenuBuilder::SubmenuBuilder(const ApplicationHandle&, std::string title) { submenu_.title = std::move(title); }

SubmenuBuilder& SubmenuBuilder::add_predefined_entry(PredefinedKind kind) {
  submenu_.items.emplace_back(PredefinedEntry{kind});
  return *this;
}

SubmenuBuilder& SubmenuBuilder::add_entry(const MenuEntry& entry) {
  // Copies the handle, not the entry: later changes through the caller's handle show in the
  // submenu.
  submenu_.items.emplace_back(entry);
  return *this;
}

// Moves the collected submenu out, leaving the builder's contents moved-from.
Result<Submenu> SubmenuBuilder::build() { return std::move(submenu_); }

Result<Menu> build_menu(const ApplicationHandle&, std::vector<Submenu> submenus) { return Menu{std::move(submenus)}; }

Result<std::optional<Menu>> set_application_menu(const ApplicationHandle& app, Menu menu) {
  Result<std::optional<Menu>> result = std::optional<Menu>();
  auto ran = app.core()->run_on_main_thread([&] { result = app.core()->set_application_menu(std::move(menu)); });
  // A failed hop returns its own error; otherwise the core's answer is returned, which may itself
  // be an error.
  if (!ran) return ran.error();
  return result;
}

const Menu* application_menu(const ApplicationHandle& app) { return app.core()->application_menu(); }

std::optional<MenuEntry> find_menu_entry(const ApplicationHandle& app, std::string_view id) {
  std::optional<MenuEntry> found;
  (void)app.core()->run_on_main_thread([&] {
    const Menu* menu = app.core()->application_menu();
    if (!menu) return;
    for (const auto& submenu : menu->submenus) {
      for (const auto& item : submenu.items) {
        // Predefined items are skipped; the first custom entry with the id wins, searching
        // submenus and then items in order, and a copy of its handle is returned.
        const auto* entry = std::get_if<MenuEntry>(&item);
        if (entry && entry->id() == id) {
          found = *entry;
          return;
        }
      }
    }
  });
  return found;
}

}  // namespace platform::shell
