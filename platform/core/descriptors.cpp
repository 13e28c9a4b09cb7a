/*
 * Raises the descriptor soft limit to the hard one and keeps the old soft limit in a lock-free
 * atomic, which a forked child reads to lower its own limit again before exec. Page requests are
 * checked by counting /proc/self/fd against the soft limit less the reserve.
 */
#include "platform/core/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>

namespace platform {

namespace {

// The soft limit found when raising; RLIM_INFINITY before. Read in forked children, hence lock-free.
std::atomic<rlim_t> g_soft_limit_for_children{RLIM_INFINITY};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

std::size_t soft_limit() {
  rlimit limit{};
  // A failed read or an unlimited soft limit counts as the largest size_t.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Counted, not tracked: the engine and the libraries open descriptors of their own.
std::size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return static_cast<std::size_t>(-1);
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // One numbered entry is the listing's own stream, so seven numbered entries count as 6.
  return count > 0 ? count - 1 : 0;  // the listing's own
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  g_soft_limit_for_children.store(limit.rlim_cur, std::memory_order_relaxed);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void restore_descriptor_limit_in_child() noexcept {
  const rlim_t soft = g_soft_limit_for_children.load(std::memory_order_relaxed);
  rlimit limit{};
  if (soft == RLIM_INFINITY || getrlimit(RLIMIT_NOFILE, &limit) != 0 || soft >= limit.rlim_cur) return;
  limit.rlim_cur = soft;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool descriptors_to_spare_for_pages(std::size_t count) {
  const std::size_t limit = soft_limit();
  const std::size_t open = open_descriptors();
  if (open == static_cast<std::size_t>(-1)) return false;
  // With a soft limit of 1024, 700 open and 69 asked, 769 exceeds 768, so the answer is false.
  return limit >= kReservedDescriptors && open + count <= limit - kReservedDescriptors;
}

}  // namespace platform
