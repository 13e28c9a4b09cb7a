// The window tests run in private network and mount namespaces (the test CA trusted through the
// system bundle path, port 443 free), on an X server and a session bus of their own, with user
// folders of their own, so that nothing is needed from the environment and nothing of it is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "gtk_test_support.h"
#include "support/netns_main.h"
#include "support/supervised_main.h"

namespace {

// Starts a helper that ends with this process, not before (what the tests opened keeps it until
// the very end), and returns the first line it writes to its standard output.
std::string start_helper(std::vector<std::string> command) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  command.insert(command.begin(), {"setpriv", "--pdeathsig", "TERM"});
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (rc == 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  if (rc != 0 || line.empty()) throw std::runtime_error("cannot start " + command[3]);
  return line;
}

class XSession : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = testsupport::make_temp_dir("casewarden-gtk-home-");
    for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                             {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"}}) {
      std::filesystem::create_directories(home_ / sub);
      std::filesystem::permissions(home_ / sub, std::filesystem::perms::owner_all);
      setenv(name, (home_ / sub).c_str(), 1);
    }
    setenv("HOME", home_.c_str(), 1);
    // No accessibility bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", start_session_bus().c_str(), 1);
    setenv("DISPLAY", (":" + start_x_server()).c_str(), 1);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  // Servers started at the same moment by other test processes can pick the same display, and the
  // loser ends: it tries again, on the next free one.
  static std::string start_x_server() {
    for (int attempt = 1;; ++attempt) {
      try {
        return start_helper({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"});
      } catch (const std::runtime_error&) {
        if (attempt == 3) throw;
      }
    }
  }

  // A bus that starts no services: only what a test puts on it answers there, so a program of the
  // machine (a file manager, say) can never stand in for it.
  std::string start_session_bus() {
    const auto config = home_ / "session-bus.conf";
    std::filesystem::create_directory(home_ / "bus");
    std::ofstream(config) << "<busconfig><type>session</type><auth>EXTERNAL</auth>"
                             "<listen>unix:dir=" << (home_ / "bus").string() << "</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return start_helper({"dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--config-file=" + config.string(),
                         "--print-address=1"});
  }

  std::filesystem::path home_;
};

[[maybe_unused]] auto* const kXSession = ::testing::AddGlobalTestEnvironment(new XSession);

}  // namespace

int main(int argc, char** argv) { return testsupport::run_supervised(argc, argv, testsupport::netns_test_main); }
