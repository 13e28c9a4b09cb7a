// Runs the headless program as real processes for the second-start tests: each test gets its own
// runtime directory, so instances of parallel tests never meet.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace second_start_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kProgram = std::string(CASEWARDEN_BINARY_DIR) + "/src/casewarden-test-headless";
inline const std::string kIdentifier = "nl.casewarden.app";

// A fresh private folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "casewarden-si-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The environment of a start: the parent's, with these variables set (a value of nullopt
// removes the variable).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// One run of the program: JSON lines from its standard output, control lines to its input.
class Instance {
 public:
  Instance(const std::vector<std::string>& arguments, const EnvChanges& env, const fs::path& stderr_file,
           const std::string& program = kProgram) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["CASEWARDEN_HEADLESS_STDIO"] = "1";
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : vars) env_texts.push_back(name + "=" + value);
    std::vector<std::string> argv_texts = {program};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> p;
      for (auto& t : texts) p.push_back(t.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot open " + stderr_file.string());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }

  pid_t pid() const { return pid_; }

  void send(const json& line) {
    std::string text = line.dump() + "\n";
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the instance");
    }
  }

  // Ends the control input (the program reads it on a thread of its own until it ends).
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Every line read so far.
  const std::vector<json>& lines() const { return lines_; }

  // Reads on until a line at or after `from` matches; nullopt at the deadline or the end of output.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 20s,
                               std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = from;;) {
      for (; i < lines_.size(); ++i) {
        if (match(lines_[i])) return lines_[i];
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }
  std::optional<json> wait_for_event(const std::string& ev, std::chrono::milliseconds timeout = 20s,
                                     std::size_t from = 0) {
    return wait_for([&](const json& l) { return l.value("ev", "") == ev; }, timeout, from);
  }

  // Sends a control line and returns the first matching line that it caused.
  std::optional<json> ask(const json& line, const std::string& answer_ev) {
    std::size_t from = lines_.size();
    send(line);
    return wait_for_event(answer_ev, 20s, from);
  }

  json page_call(const std::string& key, const json& args = json::object()) {
    auto reply = ask({{"op", "page-call"}, {"origin", "local"}, {"key", key}, {"args", args}}, "reply");
    if (!reply) throw std::runtime_error("no reply to " + key);
    return *reply;
  }

  json main_window() {
    auto state = ask({{"op", "dump"}}, "state");
    if (!state) throw std::runtime_error("no state");
    for (const auto& w : (*state)["windows"]) {
      if (w["label"] == "main") return w;
    }
    throw std::runtime_error("no window main");
  }

  // The exit status (128 + signal when killed); nullopt if it is still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      if (reap(false)) break;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(2000);
    }
    return status_;
  }

  // All of standard output up to the end (the process must be ending).
  const std::vector<json>& drain(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_more(deadline)) {
    }
    return lines_;
  }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    reap(true);
  }

 private:
  bool reap(bool block) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  bool read_more(std::chrono::steady_clock::time_point deadline) {
    if (stdout_ < 0) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[8192];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(stdout_);
        stdout_ = -1;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      bool added = false;
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto parsed = json::parse(text, nullptr, false);
        lines_.push_back(parsed.is_discarded() ? json{{"ev", "unparsed"}, {"text", text}} : parsed);
        added = true;
      }
      if (added) return true;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<json> lines_;
  std::optional<int> status_;
};

// A test's own runtime directory and the starts made in it.
class Session {
 public:
  Session() {
    runtime_ = dir_.path() / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    tmp_ = dir_.path() / "tmp";
    fs::create_directory(tmp_);
    state_ = dir_.path() / "state";
    env_ = {{"XDG_RUNTIME_DIR", runtime_.string()}, {"TMPDIR", tmp_.string()}, {"XDG_STATE_HOME", state_.string()}};
  }

  const fs::path& runtime() const { return runtime_; }
  const fs::path& tmp() const { return tmp_; }
  // The user's state folder, where the channel goes when the runtime directory will not do.
  const fs::path& state() const { return state_; }
  fs::path fallback() const { return state_ / (kIdentifier + "-instance"); }
  EnvChanges& env() { return env_; }
  fs::path socket() const { return runtime_ / (kIdentifier + ".sock"); }
  fs::path lock() const { return runtime_ / (kIdentifier + ".lock"); }

  std::unique_ptr<Instance> start(const std::vector<std::string>& arguments = {}) {
    return std::make_unique<Instance>(arguments, env_, dir_.path() / "stderr.txt");
  }
  std::unique_ptr<Instance> start_program(const std::string& program, const std::vector<std::string>& arguments = {}) {
    return std::make_unique<Instance>(arguments, env_, dir_.path() / "stderr.txt", program);
  }

  // A running first instance, ready and with window "main".
  std::unique_ptr<Instance> start_running(const std::vector<std::string>& arguments = {}) {
    auto instance = start(arguments);
    if (!instance->wait_for_event("ready")) throw std::runtime_error("the first instance did not get ready: " + stderr_text());
    return instance;
  }

  std::string stderr_text() const {
    std::ifstream in(dir_.path() / "stderr.txt");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  TempDir dir_;
  fs::path runtime_;
  fs::path tmp_;
  fs::path state_;
  EnvChanges env_;
};

// The event delivered to a page by an "event" line, or null when the line is another.
inline json delivered_event(const json& line) {
  if (line.value("ev", "") != "event") return nullptr;
  return line.value("message", json());
}

}  // namespace second_start_test
