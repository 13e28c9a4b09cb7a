// The tests run in a child of the test process, which fails the run when the child ends before
// GoogleTest has reported. Code under test that ends its process (an _exit(0) on an install
// road, an exec) would otherwise leave CTest only a status of 0 and a pass for whatever the test
// was checking. GoogleTest removes its premature-exit file once every test has reported; the file
// is made here, before the child starts, so an end even before GoogleTest starts is caught too.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

inline int run_supervised(int argc, char** argv, int (*run_tests)(int, char**)) {
  constexpr const char* kSupervised = "CASEWARDEN_TEST_SUPERVISED";
  // Children started by the tests (a re-run of this binary in the test namespace) inherit the
  // variable, and with it the file, which the innermost GoogleTest removes.
  if (std::getenv(kSupervised)) return run_tests(argc, argv);

  // In the build tree, which its clean empties (and where ctest writes too): a supervisor ended
  // by a time-out leaves its file behind.
  const std::filesystem::path markers = std::filesystem::path(CASEWARDEN_BINARY_DIR) / "tests" / "running";
  std::error_code ignored;
  std::filesystem::create_directories(markers, ignored);
  std::string marker = (markers / "casewarden-test-running-XXXXXX").string();
  const int marker_fd = ::mkstemp(marker.data());
  if (marker_fd < 0) {
    std::perror("cannot make the premature-exit file");
    return 1;
  }
  ::close(marker_fd);
  ::setenv(kSupervised, "1", 1);
  ::setenv("TEST_PREMATURE_EXIT_FILE", marker.c_str(), 1);
  std::fflush(nullptr);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::remove(marker.c_str());
    return 1;
  }
  if (child == 0) {
    // Ends with the supervisor, when a time-out or an interrupt ends that.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    std::exit(run_tests(argc, argv));
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool reported = ::access(marker.c_str(), F_OK) != 0;
  std::remove(marker.c_str());
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (!reported) {
    std::fprintf(stderr,
                 "[  FAILED  ] the test process ended (status %d) before its tests had reported; the test "
                 "running last is where its output stops\n",
                 code);
    return code != 0 ? code : 1;
  }
  return code;
}

}  // namespace testsupport
