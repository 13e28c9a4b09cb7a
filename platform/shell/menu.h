// The application menu: submenus of custom entries (shared handles) and predefined entries.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace platform::shell {

class ApplicationCore;

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // "H", "F4", ...

  // "Ctrl+", "Shift+", "Alt+", "Windows+" in that order, then the key.
  std::string label() const;
  bool operator==(const Accelerator&) const = default;
};

enum class PredefinedKind {
  Separator, About, Services, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, Fullscreen, CloseWindow,
};

// The facility's default text ("&" marks the access key) and key combination of a kind.
std::string_view default_text(PredefinedKind kind);
std::optional<Accelerator> default_accelerator(PredefinedKind kind);

// Shared handle to one clickable entry; clones refer to the same entry. Changes are carried out
// on the main thread while the caller waits.
class MenuEntry {
 public:
  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  const std::optional<Accelerator>& accelerator() const;

  Result<void> set_text(std::string text) const;
  Result<void> set_enabled(bool enabled) const;

  // Backends watch the entry to mirror changes into widgets; called on the main thread.
  using Observer = std::function<void()>;
  void add_observer(Observer observer) const;
  // Observers often hold the entry or the application; the shell drops them when it ends.
  void clear_observers() const;

  bool same_entry(const MenuEntry& other) const { return state_ == other.state_; }

 private:
  friend Result<MenuEntry> create_menu_entry(const std::shared_ptr<ApplicationCore>&, std::string, std::string, bool,
                                             std::optional<Accelerator>);
  struct State;
  explicit MenuEntry(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct PredefinedEntry {
  PredefinedKind kind;
};

using MenuItem = std::variant<MenuEntry, PredefinedEntry>;

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

}  // namespace platform::shell
