// Host parsing of the URL parser: domains, IPv4 in all its number forms, IPv6, opaque hosts.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::url_host {

// Returns the serialized host ("[::1]" for IPv6). is_opaque is true for non-special schemes.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace platform::url_host
