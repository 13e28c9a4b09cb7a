// The GTK backend's real hand-off and dialogs: the save dialog answered as a user would, a URI
// opened by the default handler of a test desktop, and the file manager's interface on a
// session bus, served here by a stand-in service. Needs a display and a session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gtk_test_support.h"
#include "platform/plugins/abilities.h"
#include "support/descriptor_limit.h"
#include "support/environment.h"
#include "support/process.h"

namespace {

using namespace platform;
using namespace platform::plugins;

// Runs the GTK main loop until done() or the time is up.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The deadline is checked only after done(), so a condition that already holds returns true at
  // once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A non-blocking iteration returns false when nothing was dispatched; the short sleep then
    // keeps the loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets an environment variable for the lifetime of the object.
class NativeAbilities : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check returns false instead of ending the process when no display can be opened.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // Made when the fixture is built, before SetUp, and removed in TearDown with errors ignored.
  std::filesystem::path dir_ = testsupport::make_temp_dir("casewarden-native-");
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
};

TEST_F(NativeAbilities, TheSaveDialogAnswersWithTheChosenPathOrNothing) {
  std::filesystem::create_directory(dir_ / "uit");
  auto dialogs = make_native_dialogs();
  for (bool accept : {true, false}) {
    // An empty optional means the callback has not run yet, which differs from a run that answered
    // with no path.
    std::optional<Result<std::optional<std::string>>> answer;
    SaveDialogRequest request;
    request.window_label = "main";
    request.title = "Opslaan als";
    request.folder = (dir_ / "uit").string();
    request.file_name = "rapport.pdf";
    request.filters = {{"PDF", {"pdf"}}};
    dialogs->show_save(request, [&](Result<std::optional<std::string>> a) { answer = std::move(a); });
    GtkFileChooser* chooser = nullptr;
    // The lambda stores the chooser it finds, so the tests below work on the dialog that was
    // actually shown.
    ASSERT_TRUE(iterate_until([&] { return (chooser = gtktest::shown_file_chooser()) != nullptr; })) << "no dialog appeared";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Opslaan als");
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    ASSERT_TRUE(gtktest::answer_file_chooser(chooser, accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL));
    ASSERT_TRUE(iterate_until([&] { return answer.has_value(); })) << "no answer";
    ASSERT_TRUE(answer->ok()) << answer->error().display();
    if (accept) {
      EXPECT_EQ(answer->value(), (dir_ / "uit" / "rapport.pdf").string());
    } else {
      EXPECT_EQ(answer->value(), std::nullopt);
    }
    // Waits for the dialog to close, so the next round cannot find the one from this round; a
    // timeout here is not checked.
    iterate_until([] { return gtktest::shown_file_chooser() == nullptr; });
  }
}

TEST_F(NativeAbilities, AUriGoesToTheDefaultHandlerOfItsScheme) {
  // A desktop whose default mail handler writes the URI it is given to a file.
  const auto log = dir_ / "opened.txt";
  std::filesystem::create_directories(dir_ / "data/applications");
  // %u is replaced by the URI, and "%%" stands for a single % in an Exec line; the shell then runs
  // printf "%s\n" "$1" and adds one line per URI to the log.
  testsupport::write_file(dir_ / "data/applications/recorder.desktop",
                          "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=x-scheme-handler/mailto;\n"
                          "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " + log.string() + "' sh %u\n");
  std::filesystem::create_directories(dir_ / "config");
  testsupport::write_file(dir_ / "config/mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/mailto=recorder.desktop\n");
  testsupport::ScopedEnvironment data("XDG_DATA_HOME", (dir_ / "data").string());
  testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", (dir_ / "config").string());
  // Pointing XDG_DATA_DIRS at a folder that does not exist keeps handlers installed on the machine
  // out of the lookup, so only the recorder can be chosen.
  testsupport::ScopedEnvironment system("XDG_DATA_DIRS", (dir_ / "none").string());

  auto handoff = make_system_handoff();
  auto opened = handoff->open_uri("mailto:info@example.com?subject=Vraag%20over%20zaak");
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  // Waits for a newline, so the check reads a whole line.
  ASSERT_TRUE(iterate_until([&] { return testsupport::read_file(log).find('\n') != std::string::npos; }));
  EXPECT_EQ(testsupport::read_file(log), "mailto:info@example.com?subject=Vraag%20over%20zaak\n");

  // No desktop file claims this scheme, so opening it must fail.
  EXPECT_FALSE(handoff->open_uri("x-unknown-scheme:nothing").ok());
}

// Started under a soft limit of 1024 below its hard limit, the program raises its own limit; a
// link's handler and a folder's (the file manager, when none answers on the bus) get the limit the
// program started with.
TEST_F(NativeAbilities, AHandlerGetsTheDescriptorLimitTheProgramStartedWith) {
  const auto report = dir_ / "limit.txt";
  std::filesystem::create_directories(dir_ / "data/applications");
  // The handler writes to a .part file and renames it, so once the report exists it is complete.
  testsupport::write_file(dir_ / "data/applications/limit.desktop",
                          "[Desktop Entry]\nType=Application\nName=Limit\n"
                          "MimeType=x-scheme-handler/casewarden-probe;inode/directory;\n"
                          "Exec=/bin/sh -c 'ulimit -Sn > " + report.string() + ".part && mv " + report.string() +
                              ".part " + report.string() + "' sh %u\n");
  std::filesystem::create_directories(dir_ / "config");
  testsupport::write_file(dir_ / "config/mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/casewarden-probe=limit.desktop\n"
                          "inode/directory=limit.desktop\n");
  testsupport::ScopedEnvironment data("XDG_DATA_HOME", (dir_ / "data").string());
  testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", (dir_ / "config").string());
  testsupport::ScopedEnvironment system("XDG_DATA_DIRS", (dir_ / "none").string());
  std::filesystem::create_directory(dir_ / "map");

  testsupport::ProgramDescriptorLimit program;
  // After ProgramDescriptorLimit is made, this process's soft limit must equal the hard limit.
  ASSERT_EQ(testsupport::own_soft_descriptor_limit(), program.hard());
  auto handoff = make_system_handoff();
  for (const std::string& uri :
       std::vector<std::string>{"casewarden-probe:zaak/7", "file://" + (dir_ / "map").string() + "/"}) {
    SCOPED_TRACE(uri);
    // Removed before each URI, so a report that appears afterwards comes from this hand-off.
    std::filesystem::remove(report);
    auto opened = handoff->open_uri(uri);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    ASSERT_TRUE(iterate_until([&] { return std::filesystem::exists(report); })) << "the handler did not run";
    // The handler must see the soft limit the program started with, not the raised one.
    EXPECT_EQ(testsupport::read_file(report), std::to_string(program.soft()) + "\n");
  }
}

// A file manager on the session bus that records what it was asked to show.
class FileManagerService {
 public:
  // Blocks until serve has registered the object and asked for the name, so owned() is settled
  // when the constructor returns.
  FileManagerService() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ready_flag_; });
  }
  ~FileManagerService() {
    // Quitting from this thread ends g_main_loop_run in serve, and join then waits for its
    // teardown; loop_ is set before the ready signal, so it is never null here.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Returns a copy under the mutex, because on_call appends from the service thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool owned() const { return owned_; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<FileManagerService*>(self);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // "&s" borrows the startup string from parameters without copying it, and the iterator must
      // be freed after the loop.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(service->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) service->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    // Every method call, ShowItems or not, is answered with an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // A context of its own, pushed as the thread default, makes the connection dispatch calls on
    // this thread, separate from the default context that the test's iterate_until drives.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, not the shared bus connection, so closing it at the end gives up
    // the name, which the last check of the test depends on.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    // Only method calls are handled; there are no property handlers.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Without a connection nothing is registered and owned_ stays false, which makes the test's
    // ASSERT fail.
    if (bus) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // owned_ becomes true only when the bus answers RequestName with 1.
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_flag_ = true;
    }
    // Notified after the lock is released, so the waiting constructor can take it at once.
    ready_.notify_all();
    g_main_loop_run(loop_);
    // Teardown runs in reverse order: connection closed, node and loop released, then the context
    // popped and released.
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool ready_flag_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

TEST_F(NativeAbilities, TheFileManagerIsAskedOnTheSessionBus) {
  // Without a session bus address there is no bus to serve on, so the test is skipped.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  auto handoff = make_system_handoff();
  // One URI carries a percent-escaped space, and the service must receive it unchanged.
  std::vector<std::string> uris = {"file:///tmp/a%20b.txt", "file:///tmp/c.txt"};
  {
    FileManagerService service;
    // Required before calling, so that the call reaches this service.
    ASSERT_TRUE(service.owned());
    auto shown = handoff->show_items(uris);
    ASSERT_TRUE(shown.ok()) << shown.error().display();
    // The same URIs in the same order, showing that show_items passes them without changing them.
    EXPECT_EQ(service.shown(), uris);
  }
  // Nobody serves the interface any more: an error, which makes the facility open the folders.
  EXPECT_FALSE(handoff->show_items(uris).ok());
}

}  // namespace
