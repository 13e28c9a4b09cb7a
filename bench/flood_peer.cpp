// The peer of the bridge flood benchmark (scripts/bench-bridge-flood.sh): the least a GTK +
// WebKitGTK program does to take page calls over the same custom scheme. Its handler answers
// every request at once and never reads the body, so whatever the window thread still stalls
// for a big body is WebKitGTK's own work; asked for a save dialog, it shows a plain one. It
// answers hand-overs on a UNIX socket from its main loop, one byte "A" each, as the real program
// does, so the window measure is the same.
//   flood_peer URL SOCKET
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstring>

namespace {

void answer(WebKitURISchemeRequest* request, gpointer) {
  // A page that asks for a save dialog gets one, plain, once (the program shows one at a time):
  // what making and showing any dialog costs the window, whatever the page asked of it.
  static bool dialog_shown = false;
  if (!dialog_shown && std::strstr(webkit_uri_scheme_request_get_uri(request), "dialog%7Csave")) {
    dialog_shown = true;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }
  static constexpr char kReply[] = R"({"error":"refused"})";
  GInputStream* stream = g_memory_input_stream_new_from_data(kReply, sizeof kReply - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kReply - 1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = asked ? soup_message_headers_get_one(asked, "Origin") : nullptr;
  // The page must be able to read the reply, or its fetch fails and the flood stops early.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin ? origin : "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A hand-over: a length-prefixed frame in, "A" out. Read on the main thread, which is what is
// measured; the client has sent the whole frame before it waits.
gboolean hand_over(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  guint8 prefix[4];
  gsize got = 0;
  if (!g_input_stream_read_all(in, prefix, sizeof prefix, &got, nullptr, nullptr) || got != sizeof prefix) return TRUE;
  const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::uint32_t{prefix[3]} << 24;
  if (length > 1 << 20) return TRUE;
  auto* frame = static_cast<char*>(g_malloc(length + 1));
  const bool read = g_input_stream_read_all(in, frame, length, &got, nullptr, nullptr) && got == length;
  g_free(frame);
  if (read) g_output_stream_write_all(out, "A", 1, nullptr, nullptr, nullptr);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: %s URL SOCKET\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "casewarden-ipc", &answer, nullptr, nullptr);
  // As the real program registers it: secure, or https pages may not call it; CORS-enabled, so
  // they can read the reply.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "casewarden-ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "casewarden-ipc");

  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(argv[2]);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_printerr("cannot listen on %s: %s\n", argv[2], error->message);
    return 1;
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(hand_over), nullptr);

  // Same window size and compositing setting as the real window.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 832);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
