// Test helpers for running programs: a command run to its end with its output captured, a
// background child that the owner ends, and fresh temporary folders. Failures to start throw
// std::runtime_error so that a test stops with the reason.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

// A new empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_dir(std::string_view prefix = "casewarden-test-") {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return pattern;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct CommandResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

namespace detail {
inline std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}
}  // namespace detail

// Runs argv[0] (looked up in PATH) with standard input from /dev/null and waits for it.
inline CommandResult run_command(const std::vector<std::string>& args) {
  auto dir = make_temp_dir("casewarden-cmd-");
  auto out_path = dir / "out", err_path = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv = detail::argv_of(args);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::filesystem::remove_all(dir);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove_all(dir);
  return result;
}

// Like run_command, but throws with the command's error output unless it exits with 0.
inline CommandResult run_checked(const std::vector<std::string>& args) {
  auto result = run_command(args);
  if (result.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(result.exit_code) + "): " + line + "\n" + result.err);
  }
  return result;
}

// A background child with a pipe on its standard input and one on its standard output. Ending the
// owner closes the input (a well-behaved child ends on that), then sends SIGTERM and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    auto argv = detail::argv_of(args);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      close_fds();
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // One line of the child's standard output, without its newline; throws when none arrives in time.
  std::string read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("child process wrote no line in time");
      pollfd p{stdout_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("child process ended before writing a line");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void stop() {
    close_fds();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  void close_fds() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// Processes waited on until they end, held by pidfds taken while they ran, so that a pid used again
// by another process is never taken for one of them. An exited process counts as ended even while
// nobody has collected it: where nothing reaps orphans, kill(pid, 0) still finds such a zombie.
class ProcessEnds {
 public:
  // Those already gone are not waited on.
  explicit ProcessEnds(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      // Debian 12's C library declares pidfd_open without C linkage.
      if (auto fd = syscall(SYS_pidfd_open, pid, 0); fd >= 0) fds_.push_back(static_cast<int>(fd));
    }
  }
  ProcessEnds(const ProcessEnds&) = delete;
  ProcessEnds& operator=(const ProcessEnds&) = delete;
  ~ProcessEnds() {
    for (int fd : fds_) close(fd);
  }

  // True once every one has ended, false when the time ran out first. Those that are children of
  // this process (orphans it took over as process 1 of its namespace) are collected.
  bool wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      int ready = 0;
      do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) return false;
      siginfo_t info{};
      waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

// Debian's interpreter, not a per-user shim, so tests behave the same under CI.
inline std::string python3_path() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace testsupport
