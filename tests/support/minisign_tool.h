// Real minisign key pairs and signatures for tests, made by the `minisign` program (never by our
// own code). Keys are made without a password.
//
//   auto keys = testsupport::minisign_generate(dir);
//   auto sig = testsupport::minisign_sign(keys, dir / "package.bin");          // prehashed ("ED")
//   auto old = testsupport::minisign_sign(keys, file, {.legacy = true});       // legacy ("Ed")
//   settings.pubkey = keys.pubkey_base64();  manifest["signature"] = sig.base64;
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"

namespace testsupport {

// Base64 (standard alphabet, padded) of any bytes; the form in which configuration and release
// manifests carry whole key and signature files.
inline std::string base64_encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct MinisignKeyPair {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;
  std::string public_key_text;  // the two-line public-key file

  // What the updater settings' "pubkey" holds.
  std::string pubkey_base64() const { return base64_encode(public_key_text); }
};

// `name` tells key pairs in one folder apart.
inline MinisignKeyPair minisign_generate(const std::filesystem::path& dir, std::string_view name = "key") {
  MinisignKeyPair keys{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key"), {}};
  run_checked({"minisign", "-G", "-W", "-f", "-p", keys.public_key_file.string(), "-s",
               keys.secret_key_file.string()});
  keys.public_key_text = read_file(keys.public_key_file);
  return keys;
}

struct SignOptions {
  bool legacy = false;                           // "-l": sign the file itself instead of its BLAKE2b-512 hash
  std::optional<std::string> trusted_comment{};   // "-t"
  std::optional<std::filesystem::path> output{};  // default: the file's path + ".minisig"
};

struct MinisignSignatureFile {
  std::filesystem::path path;
  std::string text;    // the four-line signature file
  std::string base64;  // what a release manifest's "signature" holds
};

inline MinisignSignatureFile minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                                           const SignOptions& options = {}) {
  std::filesystem::path out = options.output.value_or(std::filesystem::path(file.string() + ".minisig"));
  std::vector<std::string> args = {"minisign", "-S", "-s", keys.secret_key_file.string(), "-m", file.string(),
                                   "-x", out.string()};
  if (options.legacy) args.push_back("-l");
  if (options.trusted_comment) args.insert(args.end(), {"-t", *options.trusted_comment});
  run_checked(args);
  MinisignSignatureFile sig{out, read_file(out), {}};
  sig.base64 = base64_encode(sig.text);
  return sig;
}

// `minisign -V` on a file; true when minisign accepts the signature.
inline bool minisign_verify(const MinisignKeyPair& keys, const std::filesystem::path& file,
                            const std::filesystem::path& signature) {
  return run_command({"minisign", "-V", "-q", "-p", keys.public_key_file.string(), "-m", file.string(), "-x",
                      signature.string()})
             .exit_code == 0;
}

}  // namespace testsupport
