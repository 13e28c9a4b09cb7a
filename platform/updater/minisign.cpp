/*
 * Decodes and verifies minisign keys and signatures that arrive as Base64 of the whole file.
 * decode_base64 checks the outer text strictly, check_utf8 checks that the result is text, and the
 * text is split into lines. The Base64 payload lines are then decoded again to exact sizes and
 * copied into fixed-size arrays. verify_minisign compares key ids, checks the Ed25519 signature
 * over the data or over its BLAKE2b digest, and then checks the global signature that binds the
 * trusted comment. libsodium is initialised lazily through ensure_sodium before its functions are
 * used.
 */
#include "platform/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace platform::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A two-byte algorithm tag, an eight-byte key id and a 32-byte Ed25519 public key make 42 decoded
// bytes.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// The same tag and key id followed by a 64-byte Ed25519 signature make 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

// Format failures on any line give this same error, whichever line caused them.
const Error kInvalidEncoding{"Invalid encoding in minisign data"};
const Error kUnexpectedAlgorithm{"Unexpected signature algorithm"};
const Error kOtherKey{"The signature was created with a different key than the one provided"};
const Error kVerificationFailed{"The signature verification failed"};

Result<void> ensure_sodium() {
  // A function-local static runs sodium_init once, even when the first calls happen at the same
  // time; only a negative status is a failure.
  static const int status = sodium_init();
  if (status < 0) return Error{"the signature library could not be initialised"};
  return success();
}

// Accepts only the standard alphabet; '=', '-', '_' and whitespace all give -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The byte is reported as a decimal number, so a space at offset 4 gives "Invalid symbol 32,
// offset 4.".
Error invalid_symbol(unsigned char c, std::size_t offset) {
  return Error{"Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + "."};
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files work. Text ending in a
// newline gives a final empty line, and empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A Base64 line inside a minisign file; any defect there is an encoding error of the file.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_size) {
  // Whatever decode_base64 reports, a bad payload line becomes the generic encoding error.
  auto bytes = decode_base64(trim_end(line));
  if (!bytes || bytes->size() != expected_size) return kInvalidEncoding;
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t offset) {
  // Requires offset + N to be no more than in.size(); decode_line's exact-size check ensures this
  // for the offsets used here (2 + 8 = 10, 10 + 32 = 42, 10 + 64 = 74).
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 32>& key) {
  // libsodium returns 0 only for a valid signature.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Symbols are checked before anything is decoded, so errors can name the byte. After the first
  // '=' only '=' may follow.
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (base64_value(c) < 0) return invalid_symbol(c, i);
  }
  const std::size_t symbols = i;
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') continue;
    // Data after padding: the padding stands where a symbol belongs.
    if (base64_value(c) < 0) return invalid_symbol(c, i);
    return invalid_symbol('=', symbols);
  }
  const std::size_t padding = text.size() - symbols;
  // A group of one leftover symbol cannot encode a whole byte. Padding must bring the length to a
  // multiple of four, so six symbols need exactly two '=' and unpadded short input fails.
  if (symbols % 4 == 1) return Error{"Invalid input length"};
  if (padding != (4 - symbols % 4) % 4) return Error{"Invalid padding"};
  if (symbols % 4 != 0) {
    auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols in the last group carry 8 data bits of 12, leaving 4 low bits; three symbols
    // carry 16 of 18, leaving 2. These bits must be zero, so each byte string has only one
    // accepted encoding.
    int unused_bits_mask = symbols % 4 == 2 ? 0x0f : 0x03;
    if (base64_value(last) & unused_bits_mask)
      return Error{"Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(symbols - 1) + "."};
  }

  if (auto init = ensure_sodium(); !init) return init.error();
  // The buffer is larger than the decoded size (8 symbols give 9 bytes of room for 6 bytes of
  // data), and `written` gives the real length.
  std::vector<std::uint8_t> out(symbols / 4 * 3 + 3);
  std::size_t written = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return Error{"Invalid input length"};
  out.resize(written);
  return out;
}

// Lead bytes 0xc2 to 0xf4 start sequences of two to four bytes. Stray continuation bytes, 0xc0,
// 0xc1 and 0xf5 and above are rejected at once.
Result<void> check_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    std::size_t len;
    std::uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, min = 0x10000;
    } else {
      return Error{"invalid utf-8 sequence of 1 bytes from index " + std::to_string(i)};
    }
    // Keeps the payload bits of the lead byte: 0xff >> 3 = 0x1f leaves 5 bits for a two-byte
    // sequence, 4 bits for three bytes and 3 bits for four.
    std::uint32_t cp = c & (0xff >> (len + 1));
    std::size_t k = 1;
    for (; k < len && i + k < b.size() && (b[i + k] & 0xc0) == 0x80; ++k) cp = (cp << 6) | (b[i + k] & 0x3f);
    // A sequence cut off by the end of the input is "incomplete". Otherwise the message gives how
    // many bytes were valid before the byte that is not a continuation.
    if (k < len) {
      if (i + k >= b.size()) return Error{"incomplete utf-8 byte sequence from index " + std::to_string(i)};
      return Error{"invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i)};
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800)
    // and values above U+10FFFF.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return Error{"invalid utf-8 sequence of 1 bytes from index " + std::to_string(i)};
    i += len;
  }
  return success();
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // Only the prefix of the first line is checked, and lines after the payload are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return kInvalidEncoding;
  auto bytes = decode_line(lines[1], kPublicKeyBytes);
  if (!bytes) return bytes.error();
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return kUnexpectedAlgorithm;
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // Needs the untrusted comment, the signature payload, the trusted comment and the global
  // signature, in that order; further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix)) return kInvalidEncoding;
  auto bytes = decode_line(lines[1], kSignatureBytes);
  if (!bytes) return bytes.error();
  MinisignSignature sig;
  // "Ed" signs the data itself and "ED" signs its digest; any other tag is rejected.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return kUnexpectedAlgorithm;
  }
  copy_into(sig.key_id, *bytes, 2);
  copy_into(sig.signature, *bytes, 10);
  // The trusted-comment line is checked only after the payload, so a payload error is reported
  // first.
  if (!lines[2].starts_with(kTrustedPrefix)) return kInvalidEncoding;
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_line(lines[3], kGlobalSignatureBytes);
  if (!global) return global.error();
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file_base64) {
  auto bytes = decode_base64(file_base64);
  if (!bytes) return bytes.error();
  // A key that is not UTF-8 gets check_utf8's own message; a signature gets the longer explanation
  // below instead.
  if (auto utf8 = check_utf8(*bytes); !utf8) return utf8.error();
  return parse_minisign_public_key(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<MinisignSignature> decode_minisign_signature(std::string_view file_base64) {
  auto bytes = decode_base64(file_base64);
  if (!bytes) return bytes.error();
  if (!check_utf8(*bytes))
    return Error{"The signature " + std::string(file_base64) +
                 " could not be decoded as UTF-8 text. The signature must be the contents of the minisign "
                 "signature file (.sig), given as text."};
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                             const MinisignPublicKey& key) {
  if (auto init = ensure_sodium(); !init) return init.error();
  // A key-id mismatch fails before any signature is checked.
  if (signature.key_id != key.key_id) return kOtherKey;

  if (signature.prehashed) {
    // An unkeyed BLAKE2b digest of the largest size libsodium offers, 64 bytes, is what the
    // prehashed form signs.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    if (!ed25519_verify(signature.signature, digest, key.key)) return kVerificationFailed;
  } else {
    if (!ed25519_verify(signature.signature, data, key.key)) return kVerificationFailed;
  }

  // The trusted comment is only trusted because this signature binds it to the one above.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 signature bytes followed by the trusted comment, so changing
  // either one makes this check fail.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(signature.global_signature, global_message, key.key)) return kVerificationFailed;
  return success();
}

Result<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                             std::string_view pubkey_base64) {
  // The key is decoded first, so a bad key is reported even when the signature is also bad.
  auto key = decode_minisign_public_key(pubkey_base64);
  if (!key) return key.error();
  auto signature = decode_minisign_signature(signature_base64);
  if (!signature) return signature.error();
  return verify_minisign(data, *signature, *key);
}

}  // namespace platform::updater
