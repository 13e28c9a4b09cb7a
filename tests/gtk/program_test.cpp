// The real program of a test deployment (its service origin is https://casewarden.localhost,
// served here on loopback), looked at from outside as a user's X session would: the window, its
// size limits, its page, repainting, and the shortcuts and keyboard use of its menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <regex>

#include "gtk_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPageColour = "32,80,192";  // the service page's background, #2050c0

std::string program_path() { return std::string(CASEWARDEN_BINARY_DIR) + "/src/casewarden-test"; }

// The program running as a child of the test, with user folders of its own.
class Program {
 public:
  // With a descriptor limit, the program runs with it as its soft and hard limit.
  explicit Program(std::optional<rlim_t> descriptor_limit = std::nullopt)
      : dir_(testsupport::make_temp_dir("casewarden-program-")) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("XDG_DATA_HOME=") &&
          !entry.starts_with("XDG_CACHE_HOME=")) {
        environment_.push_back(entry);
      }
    }
    for (auto [name, sub] : {std::pair{"XDG_RUNTIME_DIR", "run"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}}) {
      std::filesystem::create_directories(dir_ / sub);
      std::filesystem::permissions(dir_ / sub, std::filesystem::perms::owner_all);
      environment_.push_back(std::string(name) + "=" + (dir_ / sub).string());
    }
    pid_ = spawn({}, "out", "err");
    if (descriptor_limit) {
      // Set at once: the program opens its window long after, and raising its own soft limit to
      // this hard one changes nothing.
      rlimit limit{*descriptor_limit, *descriptor_limit};
      if (prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("prlimit failed");
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    // The engine's processes end once the program is gone; they may still write into its
    // folders until then.
    testsupport::ProcessEnds engine(children());
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    EXPECT_TRUE(engine.wait(10s)) << "the engine's processes were still there 10 s after the program had ended";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The exit status once the program has ended by itself; nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  std::string error_output() const { return testsupport::read_file(dir_ / "err"); }

  // Another start of the program in the same user session, run to its end: its exit status, or
  // -1 when it was still running after the time (it is ended then).
  int start_again(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = 20s) {
    pid_t again = spawn(arguments, "again-out", "again-err");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(again, &status, WNOHANG) != again) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(again, SIGKILL);
        waitpid(again, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    std::istringstream list(
        testsupport::read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    for (pid_t child; list >> child;) out.push_back(child);
    return out;
  }

  pid_t spawn(const std::vector<std::string>& arguments, const char* out, const char* err) {
    std::vector<char*> envp;
    for (auto& e : environment_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {program_path()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(rc));
    return pid;
  }

  std::filesystem::path dir_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct WindowInfo {
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

WindowInfo window_info(const std::string& id) {
  std::string out = gtktest::run_x({"xwininfo", "-id", id});
  WindowInfo info;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Window id: \\S+ \"(.*)\""))) info.title = m[1];
  auto number = [&](const char* label) {
    std::smatch n;
    return std::regex_search(out, n, std::regex(std::string(label) + ":\\s+(-?\\d+)")) ? std::stoi(n[1]) : -1;
  };
  info.x = number("Absolute upper-left X");
  info.y = number("Absolute upper-left Y");
  info.width = number("Width");
  info.height = number("Height");
  info.viewable = out.find("Map State: IsViewable") != std::string::npos;
  return info;
}

// The program's visible toplevel titled "Casewarden", once there is one.
std::optional<std::string> find_main_window(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = testsupport::run_command(
        {"xdotool", "search", "--all", "--pid", std::to_string(pid), "--onlyvisible", "--name", "^Casewarden$"});
    std::istringstream ids(found.out);
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty() && window_info(id).width > 100) return id;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve_page("/new", "service.html");
    testsupport::HttpsRoute no_update;
    no_update.status = 204;
    pages_.server().set_route("/downloads/latest.json", no_update);
    shots_ = testsupport::make_temp_dir("casewarden-shots-");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) std::filesystem::remove_all(shots_, ignored);
  }

  // Starts the program and waits for its window and its page.
  std::string start(Program& program) {
    auto window = find_main_window(program.pid());
    EXPECT_TRUE(window) << "no window; the program said: " << program.error_output();
    if (!window) return "";
    EXPECT_TRUE(eventually([&] { return !pages_.requests_to("/loaded").empty(); })) << "the page did not load";
    EXPECT_TRUE(eventually([&] { return shot().pixel(640, 400) == kPageColour; })) << "the page is not shown";
    return *window;
  }

  gtktest::Screenshot shot() { return gtktest::Screenshot(shots_ / ("shot-" + std::to_string(++shots_taken_) + ".png")); }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  static void keys(const std::string& combination) { gtktest::run_x({"xdotool", "key", combination}); }

  gtktest::PageServer pages_;
  std::filesystem::path shots_;
  int shots_taken_ = 0;
};

TEST_F(RealProgram, TheWindowShowsTheServicePageAtItsSizeAndNoSmallerThanItsMinimum) {
  Program program;
  std::string id = start(program);
  ASSERT_FALSE(id.empty());
  WindowInfo info = window_info(id);
  EXPECT_EQ(info.title, "Casewarden");
  // ps, top and pgrep show the program's own name, not that of its main thread in fatal reports.
  EXPECT_EQ(testsupport::run_checked({"ps", "-o", "comm=", "-p", std::to_string(program.pid())}).out,
            "casewarden-test\n");
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 832);
  EXPECT_EQ(pages_.requests_to("/new").at(0).method, "GET");

  gtktest::run_x({"xdotool", "windowsize", id, "100", "100"});
  EXPECT_TRUE(eventually([&] {
    WindowInfo now = window_info(id);
    return now.width == 420 && now.height == 600;
  })) << window_info(id).width << "x" << window_info(id).height;

  // What the real grant told the service page.
  ASSERT_TRUE(eventually([&] { return !pages_.requests_to("/calls").empty(); }));
  std::string target = pages_.requests_to("/calls").at(0).target;
  gchar* decoded = g_uri_unescape_string(target.substr(target.find('?') + 1).c_str(), nullptr);
  json calls = json::parse(decoded);
  g_free(decoded);
  EXPECT_EQ(calls, json::parse(R"([{"error": "Command plugin:window|title not allowed by ACL"},
                                   {"error": "Command zaak_openen not allowed by ACL"},
                                   {"ok": 1}])"));
}

// Where an open menu or another window covered the page, the page is drawn again once uncovered.
TEST_F(RealProgram, AnUncoveredPartOfThePageIsRepainted) {
  Program program;
  ASSERT_FALSE(start(program).empty());
  gtktest::Screenshot before = shot();
  // The first submenu drops down over the page's top left corner.
  const int x = 0, y = 30, width = 400, height = 250;
  gtktest::run_x({"xdotool", "mousemove", "20", "10", "click", "1"});
  EXPECT_TRUE(eventually([&] { return shot().differing_pixels(before, x, y, width, height) > 1000; }))
      << "the menu did not open";
  keys("Escape");
  long left = -1;
  EXPECT_TRUE(eventually([&] { return (left = shot().differing_pixels(before, x, y, width, height)) == 0; }))
      << left << " pixels still differ after the menu closed";

  // Another program's window over the page, then gone.
  gtk_init(nullptr, nullptr);
  GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(cover), 300, 200);
  gtk_window_set_default_size(GTK_WINDOW(cover), 400, 300);
  gtk_widget_show_all(cover);
  EXPECT_TRUE(gtktest::pump_until([&] { return shot().differing_pixels(before, 300, 200, 400, 300) > 1000; }, 30s));
  gtk_widget_destroy(cover);
  gtktest::pump_for(100ms);
  EXPECT_TRUE(eventually([&] { return (left = shot().differing_pixels(before, 300, 200, 400, 300)) == 0; }))
      << left << " pixels still differ after the window went";
}

TEST_F(RealProgram, ShortcutsOfTheMenuEntries) {
  {
    // Ctrl+H hides the window; the program runs on.
    Program program;
    std::string id = start(program);
    ASSERT_FALSE(id.empty());
    keys("ctrl+h");
    EXPECT_TRUE(eventually([&] { return !window_info(id).viewable; }));
    EXPECT_FALSE(program.wait_exit(500ms));
  }
  {
    // Alt+F4 closes the only window, which ends the program with 0.
    Program program;
    ASSERT_FALSE(start(program).empty());
    keys("alt+F4");
    EXPECT_EQ(program.wait_exit(10s), 0) << program.error_output();
  }
}

// The window with the keyboard focus, as the X server has it.
std::string focused_window() {
  auto out = testsupport::run_command({"xdotool", "getwindowfocus"}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "&Hide" leaves no tray and no taskbar entry: a second start, with or without a link, shows the
// window again, in front of another window that took its place and with the keyboard focus.
TEST_F(RealProgram, ASecondStartShowsTheHiddenWindowInFront) {
  gtk_init(nullptr, nullptr);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"casewarden://open?case=3"}}) {
    SCOPED_TRACE(arguments.size());
    Program program;
    std::string id = start(program);
    ASSERT_FALSE(id.empty());
    keys("ctrl+h");
    ASSERT_TRUE(eventually([&] { return !window_info(id).viewable; }));

    GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(cover), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(cover), 1400, 900);
    gtk_widget_show_all(cover);
    gtk_window_present(GTK_WINDOW(cover));
    EXPECT_TRUE(gtktest::pump_until([&] { return shot().pixel(640, 400) != kPageColour; }, 30s));

    EXPECT_EQ(program.start_again(arguments), 0) << program.error_output();
    EXPECT_TRUE(gtktest::pump_until([&] { return window_info(id).viewable; }, 30s));
    EXPECT_TRUE(gtktest::pump_until([&] { return shot().pixel(640, 400) == kPageColour; }, 30s))
        << "the window is not in front";
    EXPECT_TRUE(gtktest::pump_until([&] { return focused_window() == id; }, 30s)) << focused_window() << " " << id;
    EXPECT_FALSE(program.wait_exit(0ms));
    gtk_widget_destroy(cover);
    gtktest::pump_for(100ms);
  }
}

// A minimized window stays minimized on a second start; the taskbar is the way back to it.
TEST_F(RealProgram, ASecondStartLeavesAMinimizedWindowMinimized) {
  Program program;
  std::string id = start(program);
  ASSERT_FALSE(id.empty());
  // What a window manager does to minimize a window: it unmaps it and keeps it for the taskbar.
  gtktest::run_x({"xdotool", "windowunmap", id});
  ASSERT_TRUE(eventually([&] { return !window_info(id).viewable; }));
  EXPECT_EQ(program.start_again({}), 0) << program.error_output();
  // The hand-over has been handled once the second start has ended; give a wrong map time to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(window_info(id).viewable);
  EXPECT_FALSE(program.wait_exit(0ms));
}

// The menu used from the keyboard alone: F10 opens the first submenu, Up wraps round to its last
// entry, "&Exit", and Return chooses it.
TEST_F(RealProgram, ExitChosenFromTheMenuByKeyboard) {
  Program program;
  ASSERT_FALSE(start(program).empty());
  gtktest::Screenshot before = shot();
  keys("F10");
  ASSERT_TRUE(eventually([&] { return shot().differing_pixels(before, 0, 30, 400, 250) > 1000; }));
  keys("Up");
  keys("Return");
  EXPECT_EQ(program.wait_exit(10s), 0) << program.error_output();
}

// A second-origin frame that asks for thousands of event channels, under the common limit of 1024
// descriptors: it gets a few, the program lives on, its page still hears and a second start
// still hands over.
TEST_F(RealProgram, AChannelFloodUnderALowDescriptorLimitLeavesTheProgramWhole) {
  std::string page = testsupport::read_file(gtktest::data_dir() / "listener.html");
  page += "<script>window.listening.then(() => addFrame('" + gtktest::kSecond + "/channel-flood?count=3000'));</script>";
  testsupport::HttpsRoute host;
  host.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  host.body = page;
  pages_.server().set_route("/new", host);
  pages_.serve_page("/channel-flood", "channel-flood.html");

  Program program(1024);
  ASSERT_TRUE(find_main_window(program.pid())) << program.error_output();
  ASSERT_TRUE(eventually([&] { return !pages_.requests_to("/channel-flood-done").empty(); }, 60s))
      << "the flood did not finish; the program said: " << program.error_output();
  EXPECT_TRUE(std::regex_search(testsupport::read_file("/proc/" + std::to_string(program.pid()) + "/limits"),
                                std::regex("Max open files +1024 +1024 ")));
  const std::string outcome = pages_.requests_to("/channel-flood-done").at(0).target;
  EXPECT_NE(outcome.find("already%20has%2016%20pages%20with%20a%20channel"), std::string::npos) << outcome;
  EXPECT_FALSE(program.wait_exit(0ms)) << program.error_output();

  EXPECT_EQ(program.start_again({"casewarden:zaak/9"}), 0) << program.error_output();
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : pages_.requests_to("/service-heard")) {
      if (r.target.find("zaak%2F9") != std::string::npos) return true;
    }
    return false;
  })) << "the page did not hear the handed-over link";
  // A second start that had not handed over would still be running (-1).
  EXPECT_FALSE(program.wait_exit(0ms)) << program.error_output();
}

}  // namespace
