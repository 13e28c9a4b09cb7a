// What the URL pattern reuses of the URL parser: its canonicalizers run the parser on a
// single component, the way the pattern standard asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::url_detail {

// Replaces ill-formed UTF-8 with U+FFFD, as the conversion of a host text to a string would.
std::string sanitize_utf8(std::string_view input);

enum class PercentEncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };
void percent_encode_append(std::string& out, std::string_view input, PercentEncodeSet set);
std::string percent_decode(std::string_view input);

// Component canonicalizers. protocol is the (already canonical) scheme the component belongs
// to, when known; without one the component is read as of an "https" URL.
Result<std::string> canonicalize_protocol(std::string_view value);
Result<std::string> canonicalize_username(std::string_view value);
Result<std::string> canonicalize_password(std::string_view value);
Result<std::string> canonicalize_hostname(std::string_view value, std::optional<std::string_view> protocol);
Result<std::string> canonicalize_ipv6_hostname(std::string_view value);
Result<std::string> canonicalize_port(std::string_view value, std::optional<std::string_view> protocol);
Result<std::string> canonicalize_pathname(std::string_view value);
Result<std::string> canonicalize_opaque_pathname(std::string_view value);
Result<std::string> canonicalize_search(std::string_view value);
Result<std::string> canonicalize_hash(std::string_view value);

}  // namespace platform::url_detail
