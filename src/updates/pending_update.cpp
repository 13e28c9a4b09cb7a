/*
 * A Guard holds the slot's mutex while it lives; taking a broken slot raises a fatal error, and a
 * Guard destroyed during unwinding breaks the slot.
 */
#include "platform/core/fatal.h"
#include "src/updates/updates.h"

namespace casewarden {

PendingUpdate::Guard::Guard(PendingUpdate& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (owner_.broken_) {
    lock_.unlock();
    platform::raise_fatal(platform::unwrap_failed_message("the lock was broken by an earlier fatal error"));
  }
}

PendingUpdate::Guard::~Guard() {
  // More uncaught exceptions than at construction means this guard dies while unwinding.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.broken_ = true;
}

bool PendingUpdate::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

}  // namespace casewarden
