#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/test_support.h"
#include "platform/updater/install.h"

namespace {

using namespace install_test;
using platform::updater::InstallerLaunch;
using platform::updater::launch_detached;
using platform::updater::prepare_installer;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool wait_for(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// No child is left behind to be reaped: the launcher waited for its own and the program is not ours.
void expect_no_children() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LaunchDetached, StartsTheInstallerWithTheEscapedArguments) {
  PrivateFolder temp;
  const fs::path report = temp.path() / "argv";
  const fs::path details = temp.path() / "details";
  // Begins with "MZ" like a Windows program; the shell runs it since the kernel does not know the format.
  const std::string script = "MZ=1\n"
                             "printf '%s\\0' \"$@\" > " + shell_quote(report.string() + ".part") + "\n"
                             "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                             "{ cat /proc/$$/stat; echo \"$in\"; echo \"$out\"; } > " +
                             shell_quote(details.string() + ".part") + "\n"
                             "mv " + shell_quote(details.string() + ".part") + " " + shell_quote(details.string()) + "\n"
                             "mv " + shell_quote(report.string() + ".part") + " " + shell_quote(report.string()) + "\n";
  const std::vector<std::string> arguments = {"casewarden://open?id=7", "", "a b", "say \"hi\"", "back\\slash\\",
                                              "a b\\\\", "-x=y z", "tab\there", "'quoted'"};

  const auto launch = prepare_installer("Casewarden", "0.2.0", bytes(script), arguments, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  launch_detached(*launch);
  expect_no_children();

  ASSERT_TRUE(wait_for(report)) << "the installer did not run";
  std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split_nul(read_file(report)), expected);

  std::istringstream lines(read_file(details));
  std::string stat_line, stdin_target, stdout_target;
  std::getline(lines, stat_line);
  std::getline(lines, stdin_target);
  std::getline(lines, stdout_target);
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stdout_target, "/dev/null");
}

TEST(LaunchDetached, IgnoresAProgramThatCannotStart) {
  PrivateFolder temp;
  launch_detached(InstallerLaunch{temp.path(), (temp.path() / "missing.exe").string(), "/P /R", {}, {}});
  expect_no_children();
}

}  // namespace
