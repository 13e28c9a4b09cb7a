// Base64 of the standard alphabet with padding, read strictly.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The bytes of text, or nothing unless text is canonical Base64: a length that is a multiple of
// four, only the alphabet's characters, "=" only as the last one or two, and the bits past the
// data zero. A lookup table per character rather than the constant-time decoding made for
// secrets: page data is no secret, and large page data is read faster so.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);

}  // namespace platform
