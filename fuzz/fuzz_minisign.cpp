// Base64, minisign key and signature parsing and verification on arbitrary input. The first byte
// picks what is exercised; the rest is the input.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/minisign.h"

using namespace platform::updater;

namespace {

// Canonical Base64 has one spelling per byte string, so decoding and encoding again gives the input.
void base64_round_trip(std::string_view text) {
  auto decoded = decode_base64(text);
  if (!decoded.ok()) return;
  std::string encoded(sodium_base64_ENCODED_LEN(decoded->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), decoded->data(), decoded->size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);
  if (encoded != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0:
      base64_round_trip(text);
      (void)check_utf8({data + 1, size - 1});
      break;
    case 1:
      (void)parse_minisign_public_key(text);
      (void)parse_minisign_signature(text);
      (void)decode_minisign_public_key(text);
      (void)decode_minisign_signature(text);
      break;
    default: {
      // Key file text, signature file text and package, separated by NUL bytes.
      std::size_t a = text.find('\0');
      std::size_t b = a == std::string_view::npos ? a : text.find('\0', a + 1);
      if (b == std::string_view::npos) return 0;
      auto key = parse_minisign_public_key(text.substr(0, a));
      auto signature = parse_minisign_signature(text.substr(a + 1, b - a - 1));
      std::string_view package = text.substr(b + 1);
      if (key.ok() && signature.ok()) {
        std::vector<std::uint8_t> bytes(package.begin(), package.end());
        (void)verify_minisign(bytes, *signature, *key);
      }
      break;
    }
  }
  return 0;
}
