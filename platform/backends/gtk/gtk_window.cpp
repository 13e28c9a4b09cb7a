// A window: a GtkWindow holding an optional menu bar above a WebKitWebView.
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/backends/gtk/gtk_backend.h"

namespace platform::shell::gtk {

namespace {

std::string start_url(const WindowUrl& url) {
  if (const auto* external = url.external()) return external->url.href();
  if (const auto* custom = url.custom_protocol()) return custom->url.href();
  return local_page_url(url.embedded_path()->path);
}

// The bar over a page that the engine's process ended too often to show it again by itself.
constexpr const char* kPageCrashedText = "De pagina is te vaak vastgelopen.";
constexpr const char* kPageOutOfMemoryText = "De pagina gebruikte te veel geheugen en is te vaak gestopt.";
constexpr const char* kReloadText = "_Opnieuw laden";

WebKitUserScript* page_script(const std::string& source) {
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(const WindowSettings& settings, WindowContext context, WebKitWebContext* web_context,
                 std::shared_ptr<LoopState> loop, std::shared_ptr<ViewRegistry> views)
      : label_(settings.label),
        context_(std::move(context)),
        loop_(std::move(loop)),
        views_(std::move(views)),
        drag_drop_enabled_(settings.drag_drop_enabled),
        menu_actions_(std::make_shared<MenuActions>()) {
    entry_.label = label_;
    entry_.pages = context_.pages;
    entry_.callbacks = &context_.callbacks;
    menu_actions_->entry = [this](const std::string& id) {
      if (context_.callbacks.on_menu_entry) context_.callbacks.on_menu_entry(id);
    };
    menu_actions_->predefined = [this](PredefinedKind kind) {
      if (context_.callbacks.on_predefined_entry) context_.callbacks.on_predefined_entry(kind);
    };

    window_ = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(window_, settings.title.c_str());
    apply_geometry(settings);
    gtk_window_set_resizable(window_, settings.resizable);
    gtk_window_set_decorated(window_, settings.decorations);
    gtk_window_set_keep_above(window_, settings.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar);
    gtk_window_set_focus_on_map(window_, settings.focus);
    set_icon(context_.default_icon);

    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accelerators_);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = page_script(bridge_script());
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    if (!context_.init_script.empty()) {
      WebKitUserScript* facilities = page_script(context_.init_script);
      webkit_user_content_manager_add_script(content, facilities);
      webkit_user_script_unref(facilities);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, nullptr));
    g_object_ref(view_);  // kept past the window's destruction, for the destructor
    g_object_unref(content);
    configure_view(settings);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_window_state), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkShellWindow::on_key), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkShellWindow::on_key), this);
    if (!drag_drop_enabled_) {
      g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShellWindow::on_drag_motion), this);
      g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShellWindow::on_drag_drop), this);
      g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShellWindow::on_drag_leave), this);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);
    entry_.view = view_;
    views_->add(view_, &entry_);

    const std::string url = start_url(settings.url);
    if (is_shell_scheme_uri(url)) shell_load_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(box_);
    if (settings.maximized) gtk_window_maximize(window_);
    if (settings.fullscreen) gtk_window_fullscreen(window_);
    if (settings.visible) gtk_widget_show(GTK_WIDGET(window_));
  }

  ~GtkShellWindow() override {
    menu_actions_->entry = nullptr;
    menu_actions_->predefined = nullptr;
    views_->remove(view_);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (stopped_bar_) g_signal_handlers_disconnect_by_data(stopped_bar_, this);
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(view_);
    g_object_unref(accelerators_);
    g_object_unref(window_);
  }

  const std::string& label() const override { return label_; }

  Result<void> focus() override {
    if (destroyed_ || !is_visible() || minimized_ || gtk_window_is_active(window_)) return success();
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    // A real timestamp, so that focus-stealing prevention sees a current request.
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(window_, time);
    return success();
  }

  bool is_visible() const override { return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool is_minimized() const override { return minimized_; }

  void hide() override {
    if (!destroyed_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void show() override {
    if (!destroyed_) gtk_widget_show(GTK_WIDGET(window_));
  }
  void minimize() override {
    if (!destroyed_) gtk_window_iconify(window_);
  }
  void maximize() override {
    if (!destroyed_) gtk_window_maximize(window_);
  }
  void close() override {
    if (destroyed_) return;
    // The close button's road: delete-event, then destruction unless a handler objects. A window
    // never shown has no close button and would ignore the request.
    if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
      gtk_window_close(window_);
    } else {
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
  }

  void set_menu(const Menu* menu) override {
    if (destroyed_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
    if (!menu) return;
    menu_bar_ = build_menu_bar(*menu, accelerators_, loop_, menu_actions_);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
  }

  void send_key_combination(const Accelerator& combination) override {
    if (destroyed_) return;
    guint keyval = 0;
    GdkModifierType modifiers{};
    if (!accelerator_key(combination, &keyval, &modifiers)) return;
    std::vector<std::pair<guint, GdkModifierType>> held;
    if (combination.ctrl) held.emplace_back(GDK_KEY_Control_L, GDK_CONTROL_MASK);
    if (combination.shift) held.emplace_back(GDK_KEY_Shift_L, GDK_SHIFT_MASK);
    if (combination.alt) held.emplace_back(GDK_KEY_Alt_L, GDK_MOD1_MASK);
    if (combination.super) held.emplace_back(GDK_KEY_Super_L, GDK_SUPER_MASK);
    // Modifiers down, key down and up, modifiers up; each event carries the modifiers held
    // before it, as real input does.
    int state = 0;
    for (auto& [key, mask] : held) {
      send_key(GDK_KEY_PRESS, key, state, true);
      state |= mask;
    }
    send_key(GDK_KEY_PRESS, keyval, state, false);
    send_key(GDK_KEY_RELEASE, keyval, state, false);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      send_key(GDK_KEY_RELEASE, it->first, state, true);
      state &= ~static_cast<int>(it->second);
    }
  }

  void evaluate_script(const std::string& script) override {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void deliver_event(DocumentId document, const EventDelivery& delivery) override {
    if (destroyed_) return;
    if (PageDocument* page = entry_.document(document)) page->send(delivery);
  }

 private:
  void apply_geometry(const WindowSettings& settings) {
    gtk_window_set_default_size(window_, static_cast<gint>(settings.width), static_cast<gint>(settings.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
      geometry.min_width = static_cast<gint>(settings.min_width.value_or(0));
      geometry.min_height = static_cast<gint>(settings.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
      geometry.max_width = static_cast<gint>(settings.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<gint>(settings.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (settings.x && settings.y) {
      gtk_window_move(window_, static_cast<gint>(*settings.x), static_cast<gint>(*settings.y));
    } else if (settings.center) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
  }

  void set_icon(const Image& icon) {
    if (!icon.rgba || icon.width == 0 || icon.height == 0) return;
    // The bytes are constant data of the program, so the pixbuf may point at them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                                 nullptr, nullptr);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  void configure_view(const WindowSettings& settings) {
    WebKitSettings* web = webkit_web_view_get_settings(view_);
    // Accelerated compositing leaves stale pixels where a menu or window uncovered the page on
    // servers without GL (Xvfb); software compositing repaints them.
    webkit_settings_set_hardware_acceleration_policy(web, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (settings.user_agent) webkit_settings_set_user_agent(web, settings.user_agent->c_str());
    webkit_settings_set_enable_javascript(web, !settings.javascript_disabled);
    webkit_settings_set_enable_developer_extras(web, settings.devtools.value_or(false));
  }

  void send_key(GdkEventType type, guint keyval, int state, bool is_modifier) {
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) return;
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
    // Marked as ours, to be known again if the page leaves it unhandled (see on_key).
    event->key.send_event = TRUE;
    event->key.time = ++last_synthetic_time_;
    synthetic_times_.push_back(event->key.time);
    if (synthetic_times_.size() > 256) synthetic_times_.pop_front();
    event->key.state = static_cast<guint>(state);
    event->key.keyval = keyval;
    event->key.is_modifier = is_modifier;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    // Key bindings look the key up by its hardware code, so give the one that produces it.
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys) &&
        n_keys > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat)) gdk_event_set_device(event, keyboard);
    }
    // Straight to the focus widget and its parents, past the window's shortcuts: a shortcut of
    // an edit entry sends its own key combination, which must not come back to it.
    gtk_window_propagate_key_event(window_, &event->key);
    gdk_event_free(event);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->destroyed_ = true;
    self->menu_bar_ = nullptr;
    self->stopped_bar_ = nullptr;
    self->views_->remove(self->view_);
    // Its pages' documents end with the window; the shell hears of that through on_destroyed.
    self->entry_.clear();
    self->loop_->guard([self] {
      if (self->context_.callbacks.on_destroyed) self->context_.callbacks.on_destroyed();
    });
  }

  // The engine's process that showed the page ended (it crashed, or went past its memory limit).
  // The page and all it held in the shell end with it, and the window shows the page again in a
  // new one, unless that keeps happening: then the user is told, and reloads when they choose.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->destroyed_) return;
    self->loop_->guard([self] { self->entry_.release_all(); });
    const auto now = std::chrono::steady_clock::now();
    while (!self->reloads_.empty() && now - self->reloads_.front() >= kPageReloadPeriod) self->reloads_.pop_front();
    if (self->reloads_.size() < kMaxPageReloads) {
      self->reloads_.push_back(now);
      webkit_web_view_reload(view);
      return;
    }
    self->show_stopped(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? kPageOutOfMemoryText : kPageCrashedText);
  }

  void show_stopped(const char* text) {
    if (!stopped_bar_) {
      stopped_bar_ = gtk_info_bar_new_with_buttons(kReloadText, GTK_RESPONSE_ACCEPT, nullptr);
      gtk_info_bar_set_message_type(GTK_INFO_BAR(stopped_bar_), GTK_MESSAGE_ERROR);
      stopped_label_ = gtk_label_new(nullptr);
      gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(stopped_bar_))), stopped_label_);
      g_signal_connect(stopped_bar_, "response", G_CALLBACK(&GtkShellWindow::on_stopped_response), this);
      gtk_box_pack_start(GTK_BOX(box_), stopped_bar_, FALSE, FALSE, 0);
      gtk_box_reorder_child(GTK_BOX(box_), stopped_bar_, menu_bar_ ? 1 : 0);
    }
    gtk_label_set_text(GTK_LABEL(stopped_label_), text);
    gtk_widget_show_all(stopped_bar_);
  }

  static void on_stopped_response(GtkInfoBar*, gint, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    gtk_widget_destroy(std::exchange(self->stopped_bar_, nullptr));
    self->reloads_.clear();
    webkit_web_view_reload(self->view_);
  }

  // The shell's own schemes are entered only by the load the shell started itself, and by the
  // shell's own pages among themselves: no remote page may navigate a frame or the window there,
  // or open them in a new window.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* self = static_cast<GtkShellWindow*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_shell_scheme_uri(uri)) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->shell_load_ && *self->shell_load_ == uri) {
      self->shell_load_.reset();
      return FALSE;
    }
    const std::string local = std::string(kLocalScheme) + ":";
    const char* shown = webkit_web_view_get_uri(view);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shown && g_str_has_prefix(uri, local.c_str()) &&
        g_str_has_prefix(shown, local.c_str())) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The web view hands a key event that the page did not handle back to the window, where it
  // would reach the window's shortcuts: one of our own would then activate its entry again. It
  // ends here instead; an edit combination the engine has no key binding for becomes the engine's
  // editing command, as the focused field would have done with the key.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!event->send_event) return FALSE;
    auto mine = std::find(self->synthetic_times_.begin(), self->synthetic_times_.end(), event->time);
    if (mine == self->synthetic_times_.end()) return FALSE;
    self->synthetic_times_.erase(mine);
    if (event->type == GDK_KEY_PRESS && (event->state & GDK_CONTROL_MASK) &&
        gtk_window_get_focus(self->window_) == GTK_WIDGET(self->view_)) {
      if (const char* command = editing_command(gdk_keyval_to_lower(event->keyval))) {
        webkit_web_view_execute_editing_command(self->view_, command);
      }
    }
    return TRUE;
  }

  static const char* editing_command(guint keyval) {
    switch (keyval) {
      case GDK_KEY_z: return WEBKIT_EDITING_COMMAND_UNDO;
      case GDK_KEY_y: return WEBKIT_EDITING_COMMAND_REDO;
      case GDK_KEY_x: return WEBKIT_EDITING_COMMAND_CUT;
      case GDK_KEY_c: return WEBKIT_EDITING_COMMAND_COPY;
      case GDK_KEY_v: return WEBKIT_EDITING_COMMAND_PASTE;
      case GDK_KEY_a: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
      default: return nullptr;
    }
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<GtkShellWindow*>(data)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  // Drops from outside the page (files, links) are refused; the page's own drags still work.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(drag) == widget) return FALSE;
    gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(drag) == widget) return FALSE;
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
  }
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer) {
    if (gtk_drag_get_source_widget(drag) != widget) g_signal_stop_emission_by_name(widget, "drag-leave");
  }

  std::string label_;
  WindowContext context_;
  std::shared_ptr<LoopState> loop_;
  std::shared_ptr<ViewRegistry> views_;
  WindowEntry entry_;
  bool drag_drop_enabled_;
  std::shared_ptr<MenuActions> menu_actions_;
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkWidget* stopped_bar_ = nullptr;  // while the page is not shown again by itself
  GtkWidget* stopped_label_ = nullptr;
  std::deque<std::chrono::steady_clock::time_point> reloads_;  // after the engine's process ended, newest last
  WebKitWebView* view_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  bool destroyed_ = false;
  bool minimized_ = false;
  std::optional<std::string> shell_load_;  // the shell's own load of a local page, until it is decided
  guint32 last_synthetic_time_ = 0;
  std::deque<guint32> synthetic_times_;
};

}  // namespace

Result<std::unique_ptr<Window>> make_window(const WindowSettings& settings, WindowContext context,
                                            WebKitWebContext* web_context, std::shared_ptr<LoopState> loop,
                                            std::shared_ptr<ViewRegistry> views) {
  return std::unique_ptr<Window>(
      std::make_unique<GtkShellWindow>(settings, std::move(context), web_context, std::move(loop), std::move(views)));
}

}  // namespace platform::shell::gtk
