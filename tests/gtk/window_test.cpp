// A window of the GTK backend as the shell sees it: made from its settings, brought forward only
// when it may be, hidden, closed through the close button's road, its menu bar replaced, key
// combinations sent to the page, drops from outside refused.
#include <gtest/gtest.h>

#include <array>

#include "gtk_test_support.h"
#include "platform/backends/gtk/gtk_backend.h"

namespace platform::shell::gtk {
namespace {

using namespace std::chrono_literals;
using gtktest::kService;
using nlohmann::json;

// A 2x2 icon: red, green / blue, half-transparent white.
constexpr std::array<std::uint8_t, 16> kIcon = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};

// Fixture for GTK backend window tests. Each test gets a page server with two pages, a fresh
// backend, and three lists that record, in order, what the window callbacks report: destroyed
// labels, predefined entry kinds and menu entry ids.
class GtkWindowTest : public ::testing::Test {
 protected:
  // Both pages are registered before the backend exists, so any window a test opens can load
  // "/bridge" or "/service".
  void SetUp() override {
    pages_.serve_page("/bridge", "bridge.html");
    pages_.serve_page("/service", "service.html");
    backend_ = make_backend();
  }
  // Windows are released before the backend is reset, so each window is torn down while the
  // backend that made it still exists.
  void TearDown() override {
    windows_.clear();
    backend_.reset();
  }

  // What open() hands back: the shell window plus the GTK toplevel and web view found for it. The
  // Window pointer stays owned by windows_ and is valid until the test pops it or TearDown clears
  // the list.
  struct Opened {
    Window* window;
    GtkWindow* gtk;
    WebKitWebView* view;
  };

  // Sets the url, builds a context whose callbacks append to the fixture's lists, and creates the
  // window. It then finds the toplevel by title, waits for the page to load and, for a visible
  // window, waits until GTK has mapped it.
  Opened open(WindowSettings settings, std::string url = kService + "/bridge") {
    settings.url = WindowUrl::from_text(url);
    WindowContext context;
    context.app_identifier = "nl.casewarden.window-test";
    context.default_icon = Image{kIcon.data(), 2, 2};
    // The label is captured by value, so the destroyed record still names the window after
    // `settings` has gone out of scope.
    context.callbacks.on_destroyed = [this, label = settings.label] { destroyed_.push_back(label); };
    context.callbacks.on_predefined_entry = [this](PredefinedKind kind) { predefined_.push_back(kind); };
    context.callbacks.on_menu_entry = [this](const std::string& id) { entries_.push_back(id); };
    windows_.push_back(std::move(backend_->create_window(settings, std::move(context))).value());
    // Lookup is by title and at(0) takes the first match, so the windows open at one time must
    // have distinct titles.
    GtkWindow* gtk = gtktest::windows_titled(settings.title).at(0);
    WebKitWebView* view = gtktest::web_view_of(gtk);
    EXPECT_TRUE(gtktest::wait_loaded(view, url));
    // A hidden window is never mapped, so waiting for it would only run into the timeout.
    if (settings.visible) {
      EXPECT_TRUE(gtktest::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
    }
    return {windows_.back().get(), gtk, view};
  }

  // Only label and title are set; every other setting keeps its default, with the label "main"
  // unless one is given.
  static WindowSettings titled(std::string title, std::string label = "main") {
    WindowSettings settings;
    settings.label = std::move(label);
    settings.title = std::move(title);
    return settings;
  }

  gtktest::PageServer pages_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Window>> windows_;
  // Labels in the order on_destroyed fired; a second entry for one window would show a repeated
  // destroy.
  std::vector<std::string> destroyed_;
  // Predefined entries activated through the menu; KeyCombinationsActOnThePagesFocusedField
  // expects none.
  std::vector<PredefinedKind> predefined_;
  std::vector<std::string> entries_;
};

TEST_F(GtkWindowTest, MadeFromItsSettings) {
  WindowSettings settings = titled("Venster van de test");
  settings.width = 900;
  settings.height = 700;
  settings.min_width = 420;
  settings.min_height = 600;
  auto [window, gtk, view] = open(settings);
  EXPECT_EQ(window->label(), "main");
  EXPECT_TRUE(gtk_window_get_resizable(gtk));
  gint width = 0, height = 0;
  gtk_window_get_size(gtk, &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 700);

  // Not smaller than the minimum, however asked.
  gtk_window_resize(gtk, 100, 100);
  // The resize request reaches the window asynchronously, so the loop runs for a while before the
  // size is read back and found clamped to 420x600.
  gtktest::pump_for(300ms);
  gtk_window_get_size(gtk, &width, &height);
  EXPECT_EQ(width, 420);
  EXPECT_EQ(height, 600);

  // The default window icon, pixel for pixel.
  GdkPixbuf* icon = gtk_window_get_icon(gtk);
  // ASSERT rather than EXPECT, so pixels are never read from a missing or wrongly sized icon.
  ASSERT_TRUE(icon);
  ASSERT_EQ(gdk_pixbuf_get_width(icon), 2);
  ASSERT_EQ(gdk_pixbuf_get_height(icon), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const guchar* pixels = gdk_pixbuf_get_pixels(icon);
  // Rows may be padded, so row y starts at y*stride. Each row holds 2 pixels of 4 bytes, i.e. 8
  // bytes, compared with kIcon[y*8+x]. For example, y=1 and x=0 reads pixels[stride] against
  // kIcon[8].
  int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixels[y * stride + x], kIcon[static_cast<std::size_t>(y * 8 + x)]);
  }

  // A distinct title and label, so open()'s title lookup finds this window and not the first one.
  WindowSettings fixed = titled("Vast", "fixed");
  fixed.resizable = false;
  fixed.visible = false;
  auto second = open(fixed);
  EXPECT_FALSE(gtk_window_get_resizable(second.gtk));
  EXPECT_FALSE(second.window->is_visible());
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(second.gtk)));
}

// Website data lives in folders named after the application, under the user's data and cache
// folders.
TEST_F(GtkWindowTest, WebsiteDataInFoldersOfTheApplication) {
  auto [window, gtk, view] = open(titled("data"));
  // Puts something in both localStorage and Cache Storage, so WebKit has website data to write
  // under both folders.
  gtktest::script_value(view, R"(
    localStorage.setItem('zaak', '1');
    const cache = await caches.open('c');
    await cache.put('/bridge', new Response('x'));
    return null;)");
  // The user's folders as GLib reads them from XDG_DATA_HOME and XDG_CACHE_HOME.
  auto data = std::filesystem::path(g_get_user_data_dir()) / "nl.casewarden.window-test";
  auto cache = std::filesystem::path(g_get_user_cache_dir()) / "nl.casewarden.window-test";
  // True once any regular file exists anywhere below `dir`. A missing folder or an iteration error
  // counts as no files, because errors go to `ignored`.
  auto has_files = [](const std::filesystem::path& dir) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(dir, ignored)) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_regular_file(ignored)) return true;
    }
    return false;
  };
  // Website data is written asynchronously, so the main loop is pumped for up to 20 s until both
  // trees have files.
  EXPECT_TRUE(gtktest::pump_until([&] { return has_files(data) && has_files(cache); }, 20s))
      << "nothing written under " << data << " and " << cache;
}

TEST_F(GtkWindowTest, FocusBringsForwardOnlyAVisibleWindowThatIsNotInFront) {
  auto a = open(titled("A", "a"));
  auto b = open(titled("B", "b"));
  // b is brought to the front first, so the following focus() on a has a window to take the focus
  // from.
  ASSERT_TRUE(b.window->focus().ok());
  ASSERT_TRUE(gtktest::pump_until([&] { return gtk_window_is_active(b.gtk); }));

  ASSERT_TRUE(a.window->focus().ok());
  EXPECT_TRUE(gtktest::pump_until([&] { return gtk_window_is_active(a.gtk) && !gtk_window_is_active(b.gtk); }));
  // Already in front: nothing to do.
  ASSERT_TRUE(a.window->focus().ok());
  // Gives a focus change, had focus() caused one, time to show before activity is checked.
  gtktest::pump_for(200ms);
  EXPECT_TRUE(gtk_window_is_active(a.gtk));

  // A hidden window stays hidden and the other keeps the focus.
  ASSERT_TRUE(b.window->focus().ok());
  ASSERT_TRUE(gtktest::pump_until([&] { return gtk_window_is_active(b.gtk); }));
  // Focusing a hidden window must neither show nor map nor minimize it, and b must stay active.
  a.window->hide();
  EXPECT_FALSE(a.window->is_visible());
  ASSERT_TRUE(a.window->focus().ok());
  gtktest::pump_for(300ms);
  EXPECT_FALSE(a.window->is_visible());
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(a.gtk)));
  EXPECT_TRUE(gtk_window_is_active(b.gtk));
  EXPECT_FALSE(a.window->is_minimized());
}

TEST_F(GtkWindowTest, CloseTakesTheCloseButtonsRoad) {
  auto [window, gtk, view] = open(titled("dicht"));
  bool asked = false;
  // The handler records the request and returns FALSE, so GTK's default handling goes on and
  // destroys the window. Returning TRUE would stop the close.
  g_signal_connect(gtk, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer asked) -> gboolean {
                     *static_cast<bool*>(asked) = true;
                     return FALSE;
                   }),
                   &asked);
  window->close();
  ASSERT_TRUE(gtktest::pump_until([&] { return !destroyed_.empty(); }));
  EXPECT_TRUE(asked);
  EXPECT_EQ(destroyed_, std::vector<std::string>{"main"});
  EXPECT_TRUE(gtktest::windows_titled("dicht").empty());
  // What the shell may still ask of it is harmless.
  window->close();
  window->hide();
  window->evaluate_script("1");
  EXPECT_FALSE(window->is_visible());
  gtktest::pump_for(100ms);
  EXPECT_EQ(destroyed_.size(), 1u);

  // A window that was never shown closes too.
  WindowSettings hidden = titled("nooit getoond", "hidden");
  hidden.visible = false;
  auto never_shown = open(hidden);
  never_shown.window->close();
  EXPECT_TRUE(gtktest::pump_until([&] { return destroyed_.size() == 2; }));
  EXPECT_EQ(destroyed_.back(), "hidden");
}

TEST_F(GtkWindowTest, TheMenuBarIsReplacedAndRemoved) {
  auto [window, gtk, view] = open(titled("menu"));
  EXPECT_FALSE(gtktest::menu_bar_of(gtk));
  // "&Een" is expected back as "_Een", the & marker turned into GTK's mnemonic underscore. The
  // second menu's "Drie" is disabled.
  Menu first{{Submenu{"&Een", true, {PredefinedEntry{PredefinedKind::About}}}}};
  Menu second{{Submenu{"Twee", true, {PredefinedEntry{PredefinedKind::Copy}}}, Submenu{"Drie", false, {}}}};
  // Reads the labels of the menu bar's top-level items, adding " (off)" for insensitive ones.
  // Returns an empty list when there is no bar.
  auto titles = [&] {
    std::vector<std::string> out;
    GtkMenuBar* bar = gtktest::menu_bar_of(gtk);
    if (!bar) return out;
    // gtk_container_get_children returns a new list, which is freed with g_list_free after use.
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* i = items; i; i = i->next) {
      out.push_back(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) +
                    (gtk_widget_get_sensitive(GTK_WIDGET(i->data)) ? "" : " (off)"));
    }
    g_list_free(items);
    return out;
  };
  window->set_menu(&first);
  EXPECT_EQ(titles(), (std::vector<std::string>{"_Een"}));
  // Only the second menu's items remain, so replacing does not append to the old bar.
  window->set_menu(&second);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Twee", "Drie (off)"}));
  // The bar sits above the page.
  GtkWidget* bar = GTK_WIDGET(gtktest::menu_bar_of(gtk));
  // Allocations are made during layout, so the loop runs before they are read.
  gtktest::pump_for(100ms);
  GtkAllocation bar_box, view_box;
  gtk_widget_get_allocation(bar, &bar_box);
  gtk_widget_get_allocation(GTK_WIDGET(view), &view_box);
  // The bar's bottom edge lies at or above the view's top edge.
  EXPECT_LE(bar_box.y + bar_box.height, view_box.y);
  window->set_menu(nullptr);
  EXPECT_FALSE(gtktest::menu_bar_of(gtk));
}

// The edit entries' key combinations go to what has the keyboard focus, here a field of the page.
TEST_F(GtkWindowTest, KeyCombinationsActOnThePagesFocusedField) {
  // The /service page has the fields "first" and "second" used below; the copy check expects
  // "first" to hold "tekst om te kopieren".
  auto [window, gtk, view] = open(titled("toetsen"), kService + "/service");
  // The same combinations are the window's shortcuts of the edit entries.
  Menu edit{{Submenu{"Wijzig", true,
                     {PredefinedEntry{PredefinedKind::Undo}, PredefinedEntry{PredefinedKind::Redo},
                      PredefinedEntry{PredefinedKind::Cut}, PredefinedEntry{PredefinedKind::Copy},
                      PredefinedEntry{PredefinedKind::Paste}, PredefinedEntry{PredefinedKind::SelectAll}}}}};
  // The edit menu installs these same combinations as window shortcuts; the test checks that
  // sending a key bypasses them.
  window->set_menu(&edit);
  // The window must be active and the web view must hold the keyboard focus before keys can reach
  // a page field.
  ASSERT_TRUE(window->focus().ok());
  ASSERT_TRUE(gtktest::pump_until([&] { return gtk_window_is_active(gtk); }));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  // Builds an Accelerator for `key` whose first flag is true and the other three false.
  auto ctrl = [](const char* key) { return Accelerator{true, false, false, false, key}; };
  auto value = [&](const char* id) {
    return gtktest::script_value(view, std::string("return document.getElementById('") + id + "').value;");
  };
  gtktest::script_value(view, "document.getElementById('first').focus(); return null;");

  window->send_key_combination(ctrl("A"));
  window->send_key_combination(ctrl("C"));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  std::string copied;
  // gtk_clipboard_wait_for_text returns newly allocated text, freed with g_free, or null. Copying
  // is polled until non-empty text arrives.
  ASSERT_TRUE(gtktest::pump_until([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    copied = text ? text : "";
    g_free(text);
    return !copied.empty();
  }));
  EXPECT_EQ(copied, "tekst om te kopieren");

  // Paste into "second", then undo back to empty, then redo back to the pasted text.
  gtktest::script_value(view, "document.getElementById('second').focus(); return null;");
  window->send_key_combination(ctrl("V"));
  EXPECT_TRUE(gtktest::pump_until([&] { return value("second") == "tekst om te kopieren"; }));
  window->send_key_combination(ctrl("Z"));
  EXPECT_TRUE(gtktest::pump_until([&] { return value("second") == ""; }));
  window->send_key_combination(ctrl("Y"));
  EXPECT_TRUE(gtktest::pump_until([&] { return value("second") == "tekst om te kopieren"; }));

  // Select all and cut in "first" leaves the field empty.
  gtktest::script_value(view, "document.getElementById('first').focus(); return null;");
  window->send_key_combination(ctrl("A"));
  window->send_key_combination(ctrl("X"));
  EXPECT_TRUE(gtktest::pump_until([&] { return value("first") == ""; }));
  // Sent past the window's shortcuts: no entry was activated on the way, or it would send its
  // combination again.
  EXPECT_TRUE(predefined_.empty());
}

// A file dragged in from another window reaches the page only when the window allows drops.
TEST_F(GtkWindowTest, DropsFromOutsideOnlyWhenAllowed) {
  // The drag source: a window at the screen's corner offering a file.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The source sits at the screen's top-left corner (0..150); each target window below starts at
  // x=300, so the drag crosses from source to target.
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(source), 150, 150);
  GtkWidget* handle = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), handle);
  // The handle offers "text/uri-list", and its drag-data-get handler supplies the single file URI.
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK can
  // take.
  auto offer_file = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///tmp/zaak.pdf", nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  };
  g_signal_connect(handle, "drag-data-get", G_CALLBACK(offer_file), nullptr);
  gtk_widget_show_all(source);

  // One round with drops allowed and one with them refused, each with its own title and window.
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "drops allowed" : "drops refused");
    WindowSettings settings = titled(allowed ? "slepen-aan" : "slepen-uit");
    settings.drag_drop_enabled = allowed;
    settings.x = 300;
    settings.y = 0;
    settings.width = 600;
    settings.height = 400;
    // The window covers x 300..900 and y 0..400, so the path of the drag ends inside it.
    auto [window, gtk, view] = open(settings);
    // Raised so the pointer events reach this window and not one lying on top of it.
    gtk_window_present(gtk);
    gtktest::pump_for(300ms);
    // Runs one xdotool command, then pumps 60 ms so GTK handles the events it caused before the
    // next step.
    auto x = [](const std::vector<std::string>& args) {
      std::vector<std::string> command = {"xdotool"};
      command.insert(command.end(), args.begin(), args.end());
      gtktest::run_x(command);
      gtktest::pump_for(60ms);
    };
    x({"mousemove", "75", "75"});
    x({"mousedown", "1"});
    // Moves in 50-pixel steps along y=150: x runs 125, 175, … 675. Step 5 (x=325) is the first
    // inside the window, and the drag ends at 675.
    for (int step = 1; step <= 12; ++step) x({"mousemove", std::to_string(75 + step * 50), "150"});
    // Pause before the release, so the window has processed the drag-over before the drop.
    gtktest::pump_for(300ms);
    x({"mouseup", "1"});
    json drops;
    // Reads the event names the page collected in window.drops; done once there are three.
    auto dropped = [&] {
      drops = gtktest::script_value(view, "return window.drops;");
      return drops.size() == 3;
    };
    if (allowed) {
      EXPECT_TRUE(gtktest::pump_until(dropped, 10s));
      EXPECT_EQ(drops, json({"dragenter", "dragover", "drop"}));
    } else {
      // When refused, nothing may arrive within 1.5 s and the page's list stays empty.
      EXPECT_FALSE(gtktest::pump_until(dropped, 1500ms));
      EXPECT_EQ(drops, json::array());
    }
    // Destroys this round's window before the next round opens one at the same spot.
    windows_.pop_back();
  }
  gtk_widget_destroy(source);
}

}  // namespace
}  // namespace platform::shell::gtk
