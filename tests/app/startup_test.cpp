// The start-up road: the facilities in their fixed order and the configuration thread.
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "platform/core/fatal.h"
#include "src/lib/app.h"
#include "support/process.h"

namespace casewarden {
namespace {

TEST(Startup, FacilitiesAreRegisteredInTheirFixedOrder) {
  auto builder = assemble_shell_builder();
  std::vector<std::string> names;
  for (const auto& p : builder.plugins()) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "deep-link", "opener", "dialog", "fs"}));
}

TEST(Startup, ConfigurationIsBuiltOnANamedThreadWithItsOwnStack) {
  std::string thread_name;
  pthread_attr_t attr;
  size_t stack = 0;
  auto config = build_configuration_on_context_thread([&](platform::shell::EmbeddedPages pages) {
    thread_name = platform::current_thread_name();
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_configuration(std::move(pages));
  });
  EXPECT_EQ(thread_name, "build the built-in configuration");
  EXPECT_EQ(thread_name.size(), 32u);
  EXPECT_GE(stack, kContextStackSize);
  EXPECT_EQ(config.configuration.product_name, "Casewarden");
  EXPECT_EQ(config.embedded_pages->list_pages().size(), 1u);
}

TEST(Startup, AThreadThatCannotStartIsFatal) {
  try {
    // No system grants a stack this large.
    (void)build_configuration_on_context_thread(build_configuration, std::size_t(1) << 62);
    FAIL() << "expected a fatal error";
  } catch (const platform::FatalError& e) {
    EXPECT_TRUE(e.message().starts_with("unable to create thread with 8MiB stack: os error ")) << e.message();
  }
}

// The reports of the main thread call it "main"; the system's name of the thread, which for the
// main thread is the name ps and top show for the process, stays as it was.
TEST(Startup, MainThreadIsNamedMainOnlyInFatalReports) {
  auto system_name = [] { return testsupport::read_file("/proc/thread-self/comm"); };
  const std::string before = system_name();
  std::string during;
  static std::string* seen = nullptr;
  seen = &during;
  ::testing::internal::CaptureStderr();
  const int status = platform::enter_language_runtime([] {
    *seen = testsupport::read_file("/proc/thread-self/comm");
    platform::raise_fatal("the reports' name");
  });
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(report.starts_with("thread 'main' ended by a fatal error at ")) << report;
  EXPECT_NE(report.find("the reports' name"), std::string::npos) << report;
  EXPECT_EQ(during, before);
  EXPECT_EQ(system_name(), before);
  EXPECT_NE(before, "main\n");
}

}  // namespace
}  // namespace casewarden
