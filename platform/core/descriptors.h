// The process's file descriptors: what pages may hold is checked against what the program keeps
// for itself (the engine's processes and sockets, the single-instance channel, updates).
#pragma once

#include <cstddef>

namespace platform {

// Descriptors never given to what a page opens.
inline constexpr std::size_t kReservedDescriptors = 256;

// Raises the soft limit of open descriptors to the hard one; the old soft limit is often far
// below what the system allows.
void raise_descriptor_limit();

// Whether `count` more descriptors may be opened on a page's behalf and still leave
// kReservedDescriptors free under the soft limit.
bool descriptors_to_spare_for_pages(std::size_t count);

}  // namespace platform
