/*
 * Decodes padded Base64 of the standard alphabet with a 256-entry table that gives each byte its
 * six-bit value or -1. All complete groups of four characters are written straight into an output
 * sized in advance. The last, padded group is decoded on its own so that its spare low bits can be
 * checked.
 */
#include "platform/values/base64.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

// Built at compile time; every byte outside the alphabet, "=" included, stays -1.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  if (text.empty()) return out;
  // Example: "QUI=" has padding 1, so the output is 4 / 4 * 3 - 1 = 2 bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(text.size() / 4 * 3 - padding);
  // The padded group is left out of this count and decoded after the loop.
  const std::size_t whole = text.size() / 4 - (padding ? 1 : 0);
  unsigned char* to = out.data();
  const char* from = text.data();
  for (std::size_t group = 0; group < whole; ++group, from += 4, to += 3) {
    const int a = value_of(from[0]), b = value_of(from[1]), c = value_of(from[2]), d = value_of(from[3]);
    // Valid values are 0..63, so the OR of the four is negative exactly when one of them is -1. A
    // "=" anywhere but the end fails here.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    to[0] = static_cast<unsigned char>(bits >> 16);
    to[1] = static_cast<unsigned char>(bits >> 8);
    to[2] = static_cast<unsigned char>(bits);
  }
  if (padding == 0) return out;
  // The padded group: two or three characters of data, whose last bits past the bytes are zero.
  const int a = value_of(from[0]), b = value_of(from[1]);
  if ((a | b) < 0) return std::nullopt;
  if (padding == 2) {
    // With "==" only a's six bits and b's top two are data. Example: "QQ==" gives a = b = 16, and
    // 16 & 0x0f is 0, so the byte is 16 << 2 | 16 >> 4 = 65.
    if (b & 0x0f) return std::nullopt;
    to[0] = static_cast<unsigned char>(a << 2 | b >> 4);
    return out;
  }
  const int c = value_of(from[2]);
  // With one "=" the group holds sixteen bits of data, so c's low two bits must be zero. from[3]
  // is the "=" itself and is not looked up.
  if (c < 0 || (c & 0x03)) return std::nullopt;
  to[0] = static_cast<unsigned char>(a << 2 | b >> 4);
  to[1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
  return out;
}

}  // namespace platform
