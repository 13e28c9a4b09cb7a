// The window tests run in private network and mount namespaces (the test CA trusted through the
// system bundle path, port 443 free) and on an X server of their own, with user folders of their
// own, so that nothing is needed from the environment and nothing of it is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include "gtk_test_support.h"
#include "support/netns_main.h"

namespace {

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
    // No accessibility bus and no session bus of the machine's.
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DISPLAY", start_xvfb().c_str(), 1);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  // The X server ends with this process, not before: what the tests opened keeps its display
  // until the very end.
  static std::string start_xvfb() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const char* argv[] = {"setpriv", "--pdeathsig", "TERM", "Xvfb", "-displayfd", "1", "-screen", "0",
                          "1600x1000x24", "-nolisten", "tcp", "-noreset", nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (rc == 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipe_fds[0]);
    if (rc != 0 || number.empty()) throw std::runtime_error("cannot start Xvfb");
    return ":" + number;
  }

  std::filesystem::path home_;
};

[[maybe_unused]] auto* const kXSession = ::testing::AddGlobalTestEnvironment(new XSession);

}  // namespace

int main(int argc, char** argv) { return testsupport::netns_test_main(argc, argv); }
