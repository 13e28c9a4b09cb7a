// The desktop hand-off and the native dialogs of the GTK backend: the default handler of a URI
// through GIO, the file manager through the desktop's FileManager1 interface on the session bus,
// and the save dialog as a GtkFileChooserNative (a portal dialog where the desktop has one).
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "platform/core/descriptors.h"
#include "platform/plugins/abilities.h"

namespace platform::plugins {

namespace {

constexpr int kFileManagerTimeoutMs = 5000;

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void restore_limit(gpointer) { restore_descriptor_limit_in_child(); }

// The handler g_app_info_launch_default_for_uri would choose: the scheme's, else the one of the
// file's content type.
GAppInfo* default_handler(const std::string& uri, GError** error) {
  GAppInfo* handler = nullptr;
  if (gchar* scheme = g_uri_parse_scheme(uri.c_str())) {
    if (scheme[0] != '\0') handler = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (!handler) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    handler = g_file_query_default_handler(file, nullptr, error);
    g_object_unref(file);
  }
  return handler;
}

class GtkHandoff final : public SystemHandoff {
 public:
  // Started by us rather than by g_app_info_launch_default_for_uri, which has no step in the
  // child: the handler gets the descriptor limit the program started with, not the raised one.
  Result<void> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    GAppInfo* handler = default_handler(uri, &error);
    if (!handler) return Error{take_message(error)};
    GAppLaunchContext* context = nullptr;
    if (GdkDisplay* display = gdk_display_get_default()) {
      context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    gboolean launched;
    if (G_IS_DESKTOP_APP_INFO(handler)) {
      // The flags GIO itself launches with; a handler started over D-Bus is the bus's child, not ours.
      launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, context,
                                                           G_SPAWN_SEARCH_PATH, restore_limit, nullptr, nullptr,
                                                           nullptr, &error);
    } else {
      launched = g_app_info_launch_uris(handler, &uris, context, &error);
    }
    if (context) g_object_unref(context);
    g_object_unref(handler);
    if (!launched) return Error{take_message(error)};
    return success();
  }

  Result<void> show_items(const std::vector<std::string>& file_uris) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return Error{take_message(error)};
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& uri : file_uris) g_variant_builder_add(&uris, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
        nullptr, &error);
    g_object_unref(bus);
    if (!reply) return Error{take_message(error)};
    g_variant_unref(reply);
    return success();
  }
};

// The toplevel that shows the window with this label: the one the backend marked with the label,
// else the active one, else the first visible one.
GtkWindow* parent_window(const std::string& label) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* marked = nullptr;
  GtkWindow* active = nullptr;
  GtkWindow* visible = nullptr;
  for (GList* item = toplevels; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    const char* mark = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "casewarden-window-label"));
    if (mark && label == mark) marked = window;
    if (!active && gtk_window_is_active(window)) active = window;
    if (!visible && gtk_widget_get_visible(GTK_WIDGET(window))) visible = window;
  }
  g_list_free(toplevels);
  return marked ? marked : active ? active : visible;
}

// The dialog shown for each window label, while it is shown.
using ShownDialogs = std::map<std::string, GtkFileChooserNative*>;

struct PendingSave {
  SaveDialogAnswer answer;
  std::shared_ptr<ShownDialogs> shown;
  std::string window_label;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingSave*>(data);
  pending->shown->erase(pending->window_label);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(file);
      g_free(file);
    }
  }
  // The answer goes through the shell's own queue (the dialog facility posts it), so nothing
  // thrown here crosses GLib's frames.
  if (auto answer = std::exchange(pending->answer, nullptr)) answer(chosen);
  g_object_unref(dialog);
}

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingSave*>(data); }

class GtkDialogs final : public NativeDialogs {
 public:
  void show_save(SaveDialogRequest request, SaveDialogAnswer answer) override {
    if (!gdk_display_get_default()) {
      answer(Error{"no display to show a dialog on"});
      return;
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                    parent_window(request.window_label), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, request.can_create_directories);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
    if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
    for (const auto& filter : request.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        gtk_file_filter_add_pattern(f, extension == "*" ? "*" : ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, f);
    }
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_save_response),
                          new PendingSave{std::move(answer), shown_, request.window_label}, free_pending,
                          GConnectFlags(0));
    (*shown_)[request.window_label] = dialog;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void close_save(const std::string& window_label) override {
    auto it = shown_->find(window_label);
    if (it == shown_->end()) return;
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(it->second);
    gtk_native_dialog_hide(dialog);
    // Hiding sends no response: the answer is that of a cancel.
    g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
  }

 private:
  std::shared_ptr<ShownDialogs> shown_ = std::make_shared<ShownDialogs>();
};

}  // namespace

std::shared_ptr<SystemHandoff> make_system_handoff() { return std::make_shared<GtkHandoff>(); }
std::shared_ptr<NativeDialogs> make_native_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace platform::plugins
