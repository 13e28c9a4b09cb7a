// The process's file descriptors: what pages may hold is checked against what the program keeps
// for itself (the engine's processes and sockets, the single-instance channel, updates).
#pragma once

#include <cstddef>

namespace platform {

// Descriptors never given to what a page opens.
inline constexpr std::size_t kReservedDescriptors = 256;

// Raises the soft limit of open descriptors to the hard one; the old soft limit is often far
// below what the system allows. The soft limit found is kept for the programs this one starts.
//
// The web engine's own processes keep the raised limit: the engine starts them without a step
// of ours in between, at any time of the session (a navigation to another site, a crash), and
// they hold the page's connections and buffers, so they are the program as much as this process.
void raise_descriptor_limit();

// Gives a child the soft limit the program started with, between fork and exec: programs that
// use select() break above 1024 descriptors, and some close every descriptor up to the limit
// when they start. Async-signal-safe; does nothing before raise_descriptor_limit().
void restore_descriptor_limit_in_child() noexcept;

// Whether `count` more descriptors may be opened on a page's behalf and still leave
// kReservedDescriptors free under the soft limit.
bool descriptors_to_spare_for_pages(std::size_t count);

}  // namespace platform
