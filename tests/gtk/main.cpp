// The window tests run in private network and mount namespaces (the test CA trusted through the
// system bundle path, port 443 free) and on an X server of their own, with user folders of their
// own, so that nothing is needed from the environment and nothing of it is touched.
#include <gtest/gtest.h>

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
    // Ends with this process, even if it dies.
    xvfb_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "Xvfb", "-displayfd", "1", "-screen", "0",
                                 "1600x1000x24", "-nolisten", "tcp", "-noreset"});
    std::string display = ":" + xvfb_->read_line(std::chrono::seconds(20));
    setenv("DISPLAY", display.c_str(), 1);
  }

  void TearDown() override {
    xvfb_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::filesystem::path home_;
  std::unique_ptr<testsupport::ChildProcess> xvfb_;
};

[[maybe_unused]] auto* const kXSession = ::testing::AddGlobalTestEnvironment(new XSession);

}  // namespace

int main(int argc, char** argv) { return testsupport::netns_test_main(argc, argv); }
