/*
 * Starts a pthread of the chosen stack size, passing a heap-held shared_ptr to the state it shares
 * with its NamedThread: the name, the work, and whether a FatalError ended the work, which join
 * reports as false.
 */
#include "platform/core/thread.h"

#include <cstring>

#include "platform/core/fatal.h"

namespace platform {

struct NamedThread::Shared {
  std::string name;
  std::function<void()> work;
  bool failed = false;
};

namespace {
void* thread_entry(void* arg) {
  auto* shared = static_cast<std::shared_ptr<NamedThread::Shared>*>(arg);
  // The thread takes its own reference and frees the heap holder, so the state outlives whichever
  // side ends first.
  std::shared_ptr<NamedThread::Shared> s = std::move(*shared);
  delete shared;
  set_current_thread_name(s->name);
  try {
    s->work();
  } catch (const FatalError&) {
    s->failed = true;  // reported when raised
  }
  return nullptr;
}
}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), shared_(std::move(other.shared_)), joined_(other.joined_) {
  // The moved-from object counts as joined, so its destructor does not join the same thread.
  other.joined_ = true;
}

NamedThread::~NamedThread() {
  if (!joined_) join();
}

bool NamedThread::join() {
  if (!joined_) {
    pthread_join(handle_, nullptr);
    joined_ = true;
  }
  return !shared_->failed;
}

Result<NamedThread> spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> work) {
  auto shared = std::make_shared<NamedThread::Shared>();
  shared->name = std::move(name);
  shared->work = std::move(work);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t handle{};
  if (rc == 0) {
    auto* arg = new std::shared_ptr<NamedThread::Shared>(shared);
    rc = pthread_create(&handle, &attr, thread_entry, arg);
    // No thread was started, so nothing else frees the holder.
    if (rc != 0) delete arg;
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{"os error " + std::to_string(rc) + ": " + std::strerror(rc)};
  return NamedThread(handle, std::move(shared));
}

}  // namespace platform
