// The menu bar of a window, built from the shell's Menu.
#include "platform/backends/gtk/gtk_backend.h"

namespace platform::shell::gtk {

// Converts the shell's '&' mnemonic markers into GTK's '_' form: "&&" becomes a literal '&', "&X"
// becomes "_X", and each literal '_' is doubled so GTK shows it rather than underlining the next
// letter; for example "&Save_as" becomes "_Save__as".
std::string to_mnemonic(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Fills both outputs only on success; an unknown key name makes gdk_keyval_from_name return
// GDK_KEY_VoidSymbol or 0, and the caller then gets false with its outputs untouched.
bool accelerator_key(const Accelerator& accelerator, guint* keyval, GdkModifierType* modifiers) {
  guint key = gdk_keyval_from_name(accelerator.key.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return false;
  *keyval = gdk_keyval_to_lower(key);
  int mods = 0;
  if (accelerator.ctrl) mods |= GDK_CONTROL_MASK;
  if (accelerator.shift) mods |= GDK_SHIFT_MASK;
  // Alt is GDK's MOD1 modifier.
  if (accelerator.alt) mods |= GDK_MOD1_MASK;
  if (accelerator.super) mods |= GDK_SUPER_MASK;
  *modifiers = static_cast<GdkModifierType>(mods);
  return true;
}

namespace {

// What an item does when activated; owned by the item's signal connection.
struct ItemAction {
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<MenuActions> actions;
  // When set, activation calls the entry callback with this id and kind is ignored; when empty,
  // kind goes to the predefined callback.
  std::optional<std::string> id;  // a custom entry
  PredefinedKind kind = PredefinedKind::Separator;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  // Both callbacks are tested before the call because the window's destructor sets them to nullptr
  // while menu items may still exist.
  action->loop->guard([action] {
    if (action->id) {
      if (action->actions->entry) action->actions->entry(*action->id);
    } else if (action->actions->predefined) {
      action->actions->predefined(action->kind);
    }
  });
}

void connect_action(GtkWidget* item, ItemAction action) {
  // The heap copy belongs to the signal closure, whose destroy notify deletes it when the handler
  // is disconnected or the item is finalized.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemAction(std::move(action)),
                        [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                        GConnectFlags(0));
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::optional<Accelerator>& accelerator) {
  guint keyval = 0;
  GdkModifierType modifiers{};
  // An item with no accelerator, or with a key name GDK does not know, silently gets no shortcut.
  if (!accelerator || !accelerator_key(*accelerator, &keyval, &modifiers)) return;
  // GTK_ACCEL_VISIBLE makes the shortcut appear beside the item's label.
  gtk_widget_add_accelerator(item, "activate", group, keyval, modifiers, GTK_ACCEL_VISIBLE);
}

// The widget of a custom entry, for the entry's observer; cleared when the widget goes, since
// observers stay registered with the entry for its whole life.
struct ItemLink {
  GtkWidget* item = nullptr;
};

GtkWidget* entry_item(const MenuEntry& entry, GtkAccelGroup* group, const std::shared_ptr<LoopState>& loop,
                      const std::shared_ptr<MenuActions>& actions) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(to_mnemonic(entry.text()).c_str());
  gtk_widget_set_sensitive(item, entry.enabled());
  add_accelerator(item, group, entry.accelerator());
  // Separator is only a placeholder here, since the id is set.
  connect_action(item, ItemAction{loop, actions, entry.id(), PredefinedKind::Separator});

  // Shared by the destroy handler and the observer, so the observer can tell the widget is gone.
  auto link = std::make_shared<ItemLink>(ItemLink{item});
  // Clears the pointer on destroy, so later observer calls do nothing instead of touching a
  // destroyed widget.
  g_signal_connect_data(item, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          static_cast<std::shared_ptr<ItemLink>*>(data)->get()->item = nullptr;
                        }),
                        new std::shared_ptr<ItemLink>(link),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ItemLink>*>(data); },
                        GConnectFlags(0));
  entry.add_observer([link, watched = entry] {
    if (!link->item) return;
    // Set again with use_underline, so the converted '_' markers act as mnemonics after a relabel.
    gtk_menu_item_set_label(GTK_MENU_ITEM(link->item), to_mnemonic(watched.text()).c_str());
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(link->item), TRUE);
    gtk_widget_set_sensitive(link->item, watched.enabled());
  });
  return item;
}

GtkWidget* predefined_item(PredefinedKind kind, GtkAccelGroup* group, const std::shared_ptr<LoopState>& loop,
                           const std::shared_ptr<MenuActions>& actions) {
  // Separators get no action and no accelerator.
  if (kind == PredefinedKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(to_mnemonic(default_text(kind)).c_str());
  add_accelerator(item, group, default_accelerator(kind));
  connect_action(item, ItemAction{loop, actions, std::nullopt, kind});
  return item;
}

}  // namespace

GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators, std::shared_ptr<LoopState> loop,
                          std::shared_ptr<MenuActions> actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* title = gtk_menu_item_new_with_mnemonic(to_mnemonic(submenu.title).c_str());
    gtk_widget_set_sensitive(title, submenu.enabled);
    GtkWidget* items = gtk_menu_new();
    // Gives each submenu the same accelerator group that build_menu_bar receives and passes to
    // every item.
    gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
    for (const auto& item : submenu.items) {
      GtkWidget* widget = nullptr;
      if (const auto* entry = std::get_if<MenuEntry>(&item)) {
        widget = entry_item(*entry, accelerators, loop, actions);
      } else {
        // Any item that is not a MenuEntry is taken to be a PredefinedEntry; std::get throws
        // bad_variant_access if it holds anything else.
        widget = predefined_item(std::get<PredefinedEntry>(item).kind, accelerators, loop, actions);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  return bar;
}

}  // namespace platform::shell::gtk
