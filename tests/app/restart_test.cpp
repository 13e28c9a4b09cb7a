// The program's restart: the program again, with its own arguments, as a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/backends/headless/headless_backend.h"
#include "platform/shell/application_core.h"
#include "support/descriptor_limit.h"
#include "support/process.h"

namespace platform::shell {
namespace {

using namespace std::chrono_literals;

// Started under a soft limit of 1024 below its hard limit, the program raises its own limit; the
// restarted program starts with the limit the first one started with, and raises it again. Here
// the restarted program is this test binary, which only reports its limit (see main.cpp).
TEST(Restart, TheRestartedProgramGetsTheDescriptorLimitTheProgramStartedWith) {
  const auto dir = testsupport::make_temp_dir("casewarden-restart-");
  const auto report = dir / "limit.txt";
  rlim_t started_with = 0;
  {
    testsupport::LoweredDescriptorLimit lowered;
    started_with = lowered.soft();
    // The restart ends the process that asks for it: a child of the test asks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(testsupport::kReportLimitVariable, report.c_str(), 1);
      platform::raise_descriptor_limit();
      if (testsupport::own_soft_descriptor_limit() != lowered.hard()) ::_exit(2);
      char name[] = "restarted";
      char* arguments[] = {name, nullptr};
      set_process_arguments(1, arguments);
      auto core = std::make_shared<ApplicationCore>(Builder(), BuiltInConfiguration(),
                                                    std::make_unique<headless::HeadlessBackend>());
      ApplicationHandle(core).restart();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: the program's own limit was not raised";
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(report)) << "the restarted program did not run";
  EXPECT_EQ(testsupport::read_file(report), std::to_string(started_with) + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::shell
