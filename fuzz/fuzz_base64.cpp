// Any text: decoded exactly as libsodium's strict decoder of padded standard Base64 decodes it, and
// refused exactly where that one refuses. Bytes past ASCII are never Base64 and are refused here,
// where libsodium takes some of them for letters of the alphabet.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/values/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = platform::decode_base64(text);
  if (std::any_of(data, data + size, [](std::uint8_t c) { return c >= 0x80; })) {
    if (decoded) std::abort();
    return 0;
  }
  std::vector<unsigned char> expected(size / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  const bool sodium_ok = sodium_base642bin(expected.data(), expected.size(), text.data(), text.size(), nullptr, &length,
                                           &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                         end == text.data() + text.size();
  if (sodium_ok != decoded.has_value()) std::abort();
  if (decoded && (decoded->size() != length || (length && std::memcmp(decoded->data(), expected.data(), length) != 0))) {
    std::abort();
  }
  return 0;
}
