// Minisign public keys and signatures, given as Base64 of the whole key or signature file (the
// form the configuration and the release manifest carry), parsed strictly and verified with
// libsodium. Nothing is accepted that does not verify.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::updater {

// Standard Base64 alphabet with canonical "=" padding. Errors name the offending byte and offset.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Fails with the position of the first byte sequence that is not UTF-8.
Result<void> check_utf8(std::span<const std::uint8_t> bytes);

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 of the data; "Ed": the data itself
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file, or its Base64 form.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file_base64);
// The text of a signature file, or its Base64 form.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
Result<MinisignSignature> decode_minisign_signature(std::string_view file_base64);

Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                             const MinisignPublicKey& key);
Result<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                             std::string_view pubkey_base64);

}  // namespace platform::updater
