// Threads with a name and a stack size of the caller's choosing.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/result.h"

namespace platform {

class NamedThread {
 public:
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) = delete;
  ~NamedThread();

  // Waits for the thread. False when its work ended by a fatal error.
  bool join();

  struct Shared;

 private:
  friend Result<NamedThread> spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> work);
  NamedThread(pthread_t handle, std::shared_ptr<Shared> shared) : handle_(handle), shared_(std::move(shared)) {}
  pthread_t handle_{};
  std::shared_ptr<Shared> shared_;
  bool joined_ = false;
};

// Fails with the operating system's error text when the thread cannot be started.
Result<NamedThread> spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> work);

}  // namespace platform
