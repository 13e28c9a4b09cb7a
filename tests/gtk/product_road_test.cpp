// The program's own start-up road, run in this process on the GTK backend with the test
// deployment (services on loopback names): the Dutch menu as real GTK widgets, its entries acting
// on the window and the page, and the loop's end. The test looks into the widgets from inside the
// running event loop.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "product_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::shell;
using gtktest::kService;
using nlohmann::json;

struct Shown {
  std::string kind;  // "item" or "separator"
  std::string label;
  std::string accelerator;
  bool sensitive = true;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{" << s.kind << " '" << s.label << "' '" << s.accelerator << "' " << s.sensitive << "}";
}

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = list; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(list);
  return out;
}

Shown shown(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return {"separator", "", "", true};
  Shown s{"item", gtk_menu_item_get_label(GTK_MENU_ITEM(item)), "", gtk_widget_get_sensitive(item) != FALSE};
  // The shortcut the item's accelerator label shows: the one its activation is bound to.
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* c = closures; c; c = c->next) {
    auto* closure = static_cast<GClosure*>(c->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    GtkAccelKey* key = group ? gtk_accel_group_find(
                                   group, [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean {
                                     return candidate == wanted;
                                   },
                                   closure)
                             : nullptr;
    if (key && (key->accel_flags & GTK_ACCEL_VISIBLE)) {
      gchar* text = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
      s.accelerator = text;
      g_free(text);
    }
  }
  g_list_free(closures);
  return s;
}

class ProductRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve_page("/new", "service.html");
    update_endpoint(204);  // no newer release
  }

  void update_endpoint(int status, bool hang = false) {
    testsupport::HttpsRoute route;
    route.status = status;
    route.hang = hang;
    pages_.server().set_route("/downloads/latest.json", route);
  }

  int run(const std::function<void(ApplicationHandle&, GtkWindow*, WebKitWebView*)>& body) {
    return gtktest::run_product(body);
  }

  static GtkWidget* item_labelled(GtkWindow* window, const std::string& label) {
    return gtktest::find_widget(GTK_WIDGET(gtktest::menu_bar_of(window)), [&](GtkWidget* w) {
      return GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w) && gtk_menu_item_get_label(GTK_MENU_ITEM(w)) &&
             label == gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    });
  }

  static std::string clipboard_text() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }

  static std::string field(WebKitWebView* view, const char* id) {
    return gtktest::script_value(view, std::string("return document.getElementById('") + id + "').value;");
  }

  gtktest::PageServer pages_;
};

TEST_F(ProductRoad, TheDutchMenuIsTheWindowsMenuBar) {
  update_endpoint(200, /*hang=*/true);  // the entry keeps its first text meanwhile
  int status = run([](ApplicationHandle&, GtkWindow* window, WebKitWebView*) {
    GtkMenuBar* bar = gtktest::menu_bar_of(window);
    ASSERT_TRUE(bar);
    std::vector<std::string> titles;
    std::vector<std::vector<Shown>> submenus;
    for (GtkWidget* title : children(GTK_WIDGET(bar))) {
      titles.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(title)));
      std::vector<Shown> items;
      for (GtkWidget* item : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(title)))) items.push_back(shown(item));
      submenus.push_back(items);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Casewarden", "Wijzig", "Venster"}));
    const Shown separator{"separator", "", "", true};
    ASSERT_EQ(submenus.size(), 3u);
    EXPECT_EQ(submenus[0], (std::vector<Shown>{
                               {"item", "_About", "", true},
                               separator,
                               {"item", "Zoeken naar updates\u2026", "", false},
                               separator,
                               {"item", "Services", "", true},
                               separator,
                               {"item", "_Hide", "Ctrl+H", true},
                               {"item", "Hide Others", "Ctrl+Alt+H", true},
                               {"item", "Show All", "", true},
                               separator,
                               {"item", "_Exit", "", true},
                           }));
    EXPECT_EQ(submenus[1], (std::vector<Shown>{
                               {"item", "Undo", "Ctrl+Z", true},
                               {"item", "Redo", "Ctrl+Y", true},
                               separator,
                               {"item", "Cu_t", "Ctrl+X", true},
                               {"item", "_Copy", "Ctrl+C", true},
                               {"item", "_Paste", "Ctrl+V", true},
                               {"item", "Select _All", "Ctrl+A", true},
                           }));
    EXPECT_EQ(submenus[2], (std::vector<Shown>{
                               {"item", "_Minimize", "Ctrl+M", true},
                               {"item", "Ma_ximize", "", true},
                               {"item", "Toggle Full Screen", "", true},
                               separator,
                               {"item", "Close", "Alt+F4", true},
                           }));
  });
  EXPECT_EQ(status, 0);
}

// The update task changes its entry from a worker thread; the widget follows.
TEST_F(ProductRoad, TheUpdateEntryShowsTheTasksOutcome) {
  run([](ApplicationHandle&, GtkWindow* window, WebKitWebView*) {
    GtkWidget* bar = GTK_WIDGET(gtktest::menu_bar_of(window));
    GtkWidget* entry = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(bar).at(0)))).at(2);
    EXPECT_TRUE(gtktest::pump_until([&] { return shown(entry).label == "Casewarden is up-to-date"; }));
    EXPECT_FALSE(gtk_widget_get_sensitive(entry));
  });
}

// Chosen in the menu, the edit entries act on the page's focused field.
TEST_F(ProductRoad, TheEditEntriesActOnThePage) {
  run([](ApplicationHandle&, GtkWindow* window, WebKitWebView* view) {
    gtk_window_present(window);
    ASSERT_TRUE(gtktest::pump_until([&] { return gtk_window_is_active(window); }));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    auto choose = [&](const char* label) {
      GtkWidget* item = item_labelled(window, label);
      ASSERT_TRUE(item) << label;
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    };
    gtktest::script_value(view, "document.getElementById('first').focus(); return null;");
    choose("Select _All");
    choose("_Copy");
    // The keys reach the page in order, but a script may overtake them: wait for the copy.
    EXPECT_TRUE(gtktest::pump_until([] { return clipboard_text() == "tekst om te kopieren"; }));
    gtktest::script_value(view, "document.getElementById('second').focus(); return null;");
    choose("_Paste");
    EXPECT_TRUE(gtktest::pump_until([&] { return field(view, "second") == "tekst om te kopieren"; }));
    choose("Undo");
    EXPECT_TRUE(gtktest::pump_until([&] { return field(view, "second").empty(); }));
    choose("Redo");
    EXPECT_TRUE(gtktest::pump_until([&] { return field(view, "second") == "tekst om te kopieren"; }));
    choose("Select _All");
    choose("Cu_t");
    EXPECT_TRUE(gtktest::pump_until([&] { return field(view, "second").empty(); }));
  });
}

// Keys typed by the user reach the entries through their shortcuts: Ctrl+A and Ctrl+C select and
// copy through the entries and the page, Ctrl+H hides the window.
TEST_F(ProductRoad, ShortcutsTypedOnTheKeyboard) {
  run([](ApplicationHandle& app, GtkWindow* window, WebKitWebView* view) {
    gtk_window_present(window);
    ASSERT_TRUE(gtktest::pump_until([&] { return gtk_window_is_active(window); }));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtktest::script_value(view, "document.getElementById('first').focus(); return null;");
    auto type = [](const char* keys) {
      gtktest::run_x({"xdotool", "key", keys});
      gtktest::pump_for(100ms);
    };
    type("ctrl+a");
    type("ctrl+c");
    EXPECT_TRUE(gtktest::pump_until([] { return clipboard_text() == "tekst om te kopieren"; }));
    gtktest::script_value(view, "document.getElementById('second').focus(); return null;");
    type("ctrl+v");
    EXPECT_TRUE(gtktest::pump_until([&] { return field(view, "second") == "tekst om te kopieren"; }));
    // Nothing goes round in circles: after a while the field holds one copy.
    gtktest::pump_for(500ms);
    EXPECT_EQ(field(view, "second"), "tekst om te kopieren");

    type("ctrl+h");
    EXPECT_TRUE(gtktest::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    auto main = app.find_window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(*main->is_visible());
  });
}

// "&Exit" ends the loop with status 0, and so does "Close", which closes the only window.
TEST_F(ProductRoad, ExitAndCloseEndTheLoopWithZero) {
  for (const char* label : {"_Exit", "Close"}) {
    SCOPED_TRACE(label);
    bool still_running = true;
    int status = run([&](ApplicationHandle&, GtkWindow* window, WebKitWebView*) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(window, label)));
      // The loop ends without the probe's help; the window goes with "Close".
      gtktest::pump_for(300ms);
      still_running = !gtktest::windows_titled("Casewarden").empty();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(still_running, std::string(label) == "_Exit");
  }
}

// An event the page emits comes back to its listener through the shell.
TEST_F(ProductRoad, EventsGoRoundThroughTheShell) {
  run([](ApplicationHandle&, GtkWindow*, WebKitWebView* view) {
    json got = gtktest::script_value(view, R"(
      let arrived;
      const received = new Promise((done) => { arrived = done; });
      await window.__CASEWARDEN__.listen('zaak', (e) => arrived(e.payload));
      await window.__CASEWARDEN__.invoke('plugin:event|emit', {event: 'zaak', payload: {nummer: 7}});
      return await received;)");
    EXPECT_EQ(got, json({{"nummer", 7}}));
  });
}

// A body that throws fails its own test, and the loop is whole for what runs after it in the process.
TEST_F(ProductRoad, ABodyThatThrowsFailsItsOwnTestOnly) {
  EXPECT_NONFATAL_FAILURE(run([](ApplicationHandle&, GtkWindow*, WebKitWebView*) {
                            throw std::runtime_error("thrown inside the loop");
                          }),
                          "thrown inside the loop");
  json answer;
  EXPECT_EQ(run([&](ApplicationHandle&, GtkWindow*, WebKitWebView* view) {
              answer = gtktest::script_value(view, "return 6 * 7;");
            }),
            0);
  EXPECT_EQ(answer, 42);
}

}  // namespace
