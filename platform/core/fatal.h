// Fatal errors. A fatal error writes its report (thread name, source location, message) to
// standard error at once and then unwinds as FatalError to the boundary of its thread: the
// runtime entry turns it into status 101, the configuration thread into a failed join, a task
// into its own end. Code between C frames (GTK callbacks) must catch and carry it out.
#pragma once

#include <exception>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>
#include <string_view>

namespace platform {

struct SourceLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;

#if defined(__cpp_lib_source_location)
  static SourceLocation current(std::source_location l = std::source_location::current()) {
    return {l.file_name(), static_cast<unsigned>(l.line()), static_cast<unsigned>(l.column())};
  }
#else
  // Compilers whose library lacks <source_location> (clang 14 with libstdc++ 12).
  static SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return {file, line, 0};
  }
#endif
};

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Writes the report and throws FatalError.
[[noreturn]] void raise_fatal(std::string message, SourceLocation where = SourceLocation::current());

// The message a failed unwrap of an error value reports.
std::string unwrap_failed_message(std::string_view error_text);

// The name shown in fatal-error reports of the calling thread ("<unnamed>" if none was set); the
// setter also gives the system its first 15 bytes.
void set_current_thread_name(std::string name);
const std::string& current_thread_name();

// Ends the process with the status after flushing standard output and error. Other streams are
// left alone: a thread may be blocked reading standard input while holding its lock.
[[noreturn]] void exit_process(int status);

// Runs main_function as the program's main thread: names the thread "main" in fatal-error reports
// (the system's name of the thread is left alone) and turns a fatal error into status 101. Returns 0 when main_function returns normally.
int enter_language_runtime(void (*main_function)());

}  // namespace platform
