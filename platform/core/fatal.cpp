#include "platform/core/fatal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace platform {

namespace {
thread_local std::string t_thread_name;
}

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 bytes; the full name stays ours for reports.
  std::string kernel_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
  t_thread_name = std::move(name);
}

const std::string& current_thread_name() {
  static const std::string unnamed = "<unnamed>";
  return t_thread_name.empty() ? unnamed : t_thread_name;
}

void raise_fatal(std::string message, SourceLocation where) {
  std::string report = "thread '" + current_thread_name() + "' ended by a fatal error at " + where.file + ":" +
                       std::to_string(where.line) + ":" + std::to_string(where.column) + ":\n" + message + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  throw FatalError(std::move(message));
}

std::string unwrap_failed_message(std::string_view error_text) {
  std::string m = "called `Result::unwrap()` on an `Err` value: ";
  m.append(error_text);
  return m;
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int enter_language_runtime(void (*main_function)()) {
  // The reports' name only: the system's name of the main thread is the process's name, which
  // ps, top and pgrep show, so it stays the program's own.
  t_thread_name = "main";
  try {
    main_function();
  } catch (const FatalError&) {
    // The report was written when it was raised.
    std::fflush(stdout);
    return 101;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace platform
