// Signature verification against key pairs and signatures made by the minisign program.
#include <gtest/gtest.h>

#include <functional>

#include "platform/updater/minisign.h"
#include "support/minisign_tool.h"

namespace {

using platform::updater::check_utf8;
using platform::updater::decode_base64;
using platform::updater::verify_minisign;
using testsupport::base64_encode;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct Base64Case {
  const char* input;
  const char* decoded;  // null when an error is expected
  const char* error;
};

TEST(Base64, DecodesCanonicalTextAndNamesEachDefect) {
  const Base64Case cases[] = {
      {"", "", nullptr},
      {"YQ==", "a", nullptr},
      {"YWI=", "ab", nullptr},
      {"YWJj", "abc", nullptr},
      {"YWJjZA==", "abcd", nullptr},
      {"Y!==", nullptr, "Invalid symbol 33, offset 1."},
      {"YW Jj", nullptr, "Invalid symbol 32, offset 2."},
      {"YWJj\n", nullptr, "Invalid symbol 10, offset 4."},
      {"YWJj-_", nullptr, "Invalid symbol 45, offset 4."},
      {"YQ==YQ==", nullptr, "Invalid symbol 61, offset 2."},
      {"YQ==!", nullptr, "Invalid symbol 33, offset 4."},
      {"Y", nullptr, "Invalid input length"},
      {"YWJjZ", nullptr, "Invalid input length"},
      {"YQ", nullptr, "Invalid padding"},
      {"YQ=", nullptr, "Invalid padding"},
      {"YQ===", nullptr, "Invalid padding"},
      {"YWJj=", nullptr, "Invalid padding"},
      {"====", nullptr, "Invalid padding"},
      {"YR==", nullptr, "Invalid last symbol 82, offset 1."},
      {"YWJ=", nullptr, "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = decode_base64(c.input);
    if (c.decoded) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(std::string(result->begin(), result->end()), c.decoded);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    auto decoded = decode_base64(base64_encode(all.substr(0, len)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), all.substr(0, len));
  }
}

TEST(Utf8, AcceptsTextAndRejectsMalformedSequences) {
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", true},
      {"\x80", false},                  // lone continuation byte
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe2\x82", false},              // cut short
      {"ok\xff", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check_utf8(bytes_of(text)).ok(), valid);
  }
}

// One key pair, a second one, a package, and the package signed both ways, for the whole suite.
class MinisignVerify : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testsupport::make_temp_dir("casewarden-minisign-"));
    keys_ = new testsupport::MinisignKeyPair(testsupport::minisign_generate(*dir_, "release"));
    other_keys_ = new testsupport::MinisignKeyPair(testsupport::minisign_generate(*dir_, "other"));
    std::string content;
    for (int i = 0; i < 70000; ++i) content += static_cast<char>((i * 7919) % 251);
    testsupport::write_file(package_path(), content);
    package_ = new std::vector<std::uint8_t>(bytes_of(content));
    prehashed_ = new testsupport::MinisignSignatureFile(
        testsupport::minisign_sign(*keys_, package_path(), {.trusted_comment = "release 0.2.0"}));
    legacy_ = new testsupport::MinisignSignatureFile(testsupport::minisign_sign(
        *keys_, package_path(), {.legacy = true, .output = *dir_ / "legacy.minisig"}));
    other_ = new testsupport::MinisignSignatureFile(
        testsupport::minisign_sign(*other_keys_, package_path(), {.output = *dir_ / "other.minisig"}));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete legacy_;
    delete prehashed_;
    delete other_;
    delete package_;
    delete other_keys_;
    delete keys_;
    delete dir_;
  }
  static std::filesystem::path package_path() { return *dir_ / "package.bin"; }

  static std::filesystem::path* dir_;
  static testsupport::MinisignKeyPair* keys_;
  static testsupport::MinisignKeyPair* other_keys_;
  static std::vector<std::uint8_t>* package_;
  static testsupport::MinisignSignatureFile* prehashed_;
  static testsupport::MinisignSignatureFile* legacy_;
  static testsupport::MinisignSignatureFile* other_;
};

std::filesystem::path* MinisignVerify::dir_;
testsupport::MinisignKeyPair* MinisignVerify::keys_;
testsupport::MinisignKeyPair* MinisignVerify::other_keys_;
std::vector<std::uint8_t>* MinisignVerify::package_;
testsupport::MinisignSignatureFile* MinisignVerify::prehashed_;
testsupport::MinisignSignatureFile* MinisignVerify::legacy_;
testsupport::MinisignSignatureFile* MinisignVerify::other_;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites one decoded byte of the Base64 line `line` of a minisign file.
std::string with_line_byte(const std::string& file_text, std::size_t line, std::size_t index, char value) {
  auto lines = lines_of(file_text);
  auto raw = decode_base64(lines[line]).value();
  raw[index] = static_cast<std::uint8_t>(value);
  lines[line] = base64_encode(std::string(raw.begin(), raw.end()));
  return join_lines(lines);
}

// Changed for certain: every bit of the byte inverted (a fixed new value may be the old one).
std::string with_line_byte_flipped(const std::string& file_text, std::size_t line, std::size_t index) {
  const auto raw = decode_base64(lines_of(file_text)[line]).value();
  return with_line_byte(file_text, line, index, static_cast<char>(raw[index] ^ 0xff));
}

struct SignatureCase {
  std::string name;
  std::function<std::string()> signature_file;  // text of the signature file to use
  std::function<std::vector<std::uint8_t>()> package;
  std::string expected_error;                   // empty: verifies
};

// File-level cases, each also given to minisign itself so its verdict backs ours.
TEST_F(MinisignVerify, SignatureFilesAgainstThePackage) {
  auto same = [] { return *package_; };
  auto changed = [] {
    auto p = *package_;
    p[p.size() / 2] ^= 0x01;
    return p;
  };
  const std::string failed = "The signature verification failed";
  const std::vector<SignatureCase> cases = {
      {"prehashed (ED) signature", [] { return prehashed_->text; }, same, ""},
      {"legacy (Ed) signature", [] { return legacy_->text; }, same, ""},
      {"prehashed, package changed by one byte", [] { return prehashed_->text; }, changed, failed},
      {"legacy, package changed by one byte", [] { return legacy_->text; }, changed, failed},
      {"package cut by one byte",
       [] { return prehashed_->text; },
       [] {
         auto p = *package_;
         p.pop_back();
         return p;
       },
       failed},
      {"signed with another key", [] { return other_->text; }, same,
       "The signature was created with a different key than the one provided"},
      {"trusted comment changed",
       [] {
         auto lines = lines_of(prehashed_->text);
         lines[2] = "trusted comment: release 9.9.9";
         return join_lines(lines);
       },
       same, failed},
      {"global signature changed", [] { return with_line_byte_flipped(prehashed_->text, 3, 5); }, same, failed},
      {"signature bytes changed", [] { return with_line_byte_flipped(prehashed_->text, 1, 20); }, same, failed},
      {"legacy signature relabelled prehashed", [] { return with_line_byte(legacy_->text, 1, 1, 'D'); }, same,
       failed},
      {"unknown algorithm tag", [] { return with_line_byte(prehashed_->text, 1, 1, 'X'); }, same,
       "Unexpected signature algorithm"},
      {"key id changed", [] { return with_line_byte_flipped(prehashed_->text, 1, 2); }, same,
       "The signature was created with a different key than the one provided"},
      {"untrusted comment prefix missing",
       [] {
         auto lines = lines_of(prehashed_->text);
         lines[0] = "comment: signature";
         return join_lines(lines);
       },
       same, "Invalid encoding in minisign data"},
      {"trusted comment prefix missing",
       [] {
         auto lines = lines_of(prehashed_->text);
         lines[2] = "trusted: " + lines[2].substr(17);
         return join_lines(lines);
       },
       same, "Invalid encoding in minisign data"},
      {"global signature line missing",
       [] {
         auto lines = lines_of(prehashed_->text);
         lines.pop_back();
         return join_lines(lines);
       },
       same, "Invalid encoding in minisign data"},
      {"signature line one byte short",
       [] {
         auto lines = lines_of(prehashed_->text);
         auto raw = decode_base64(lines[1]).value();
         raw.pop_back();
         lines[1] = base64_encode(std::string(raw.begin(), raw.end()));
         return join_lines(lines);
       },
       same, "Invalid encoding in minisign data"},
      {"signature line not Base64",
       [] {
         auto lines = lines_of(prehashed_->text);
         lines[1][10] = '*';
         return join_lines(lines);
       },
       same, "Invalid encoding in minisign data"},
      {"Windows line ends", [] {
         auto lines = lines_of(prehashed_->text);
         std::string out;
         for (const auto& l : lines) out += l + "\r\n";
         return out;
       },
       same, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.signature_file();
    auto package = c.package();
    auto result = verify_minisign(package, base64_encode(text), keys_->pubkey_base64());
    if (c.expected_error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.expected_error);
    }

    auto sig_path = *dir_ / "case.minisig";
    auto pkg_path = *dir_ / "case.bin";
    testsupport::write_file(sig_path, text);
    testsupport::write_file(pkg_path, std::string(package.begin(), package.end()));
    EXPECT_EQ(testsupport::minisign_verify(*keys_, pkg_path, sig_path), c.expected_error.empty());
  }
}

TEST_F(MinisignVerify, SignatureTextThatIsNotAMinisignFile) {
  const std::string pubkey = keys_->pubkey_base64();
  auto verify = [&](std::string_view signature) { return verify_minisign(*package_, signature, pubkey); };

  EXPECT_EQ(verify("not base64 at all!").error().message, "Invalid symbol 32, offset 3.");
  EXPECT_EQ(verify(prehashed_->base64.substr(0, 5)).error().message, "Invalid input length");
  EXPECT_EQ(verify(prehashed_->base64.substr(1)).error().message, "Invalid padding");
  // Only the signature line, as text.
  EXPECT_EQ(verify(base64_encode(lines_of(prehashed_->text)[1] + "\n")).error().message,
            "Invalid encoding in minisign data");

  // Text that does not decode to UTF-8, among it the signature line's own Base64 (binary inside).
  for (const std::string& not_utf8 : {base64_encode("untrusted comment: \xff\xfe\n"), lines_of(prehashed_->text)[1]}) {
    auto result = verify(not_utf8);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("The signature " + not_utf8 + " could not be decoded"), std::string::npos)
        << result.error().message;
    EXPECT_NE(result.error().message.find("signature file"), std::string::npos) << result.error().message;
  }
}

TEST_F(MinisignVerify, PublicKeyDefects) {
  auto verify = [&](std::string_view pubkey) { return verify_minisign(*package_, prehashed_->base64, pubkey); };
  const auto lines = lines_of(keys_->public_key_text);

  EXPECT_EQ(keys_->pubkey_base64().size(), 152u);
  EXPECT_TRUE(verify(keys_->pubkey_base64()).ok());
  EXPECT_EQ(verify(other_keys_->pubkey_base64()).error().message,
            "The signature was created with a different key than the one provided");
  EXPECT_EQ(verify(keys_->pubkey_base64() + "=").error().message, "Invalid padding");
  EXPECT_EQ(verify("%").error().message, "Invalid symbol 37, offset 0.");
  // The key line alone, as minisign -P takes it, is not a key file: it decodes to binary.
  EXPECT_EQ(verify(lines[1]).error().message.rfind("invalid utf-8 sequence", 0), 0u);
  EXPECT_EQ(verify(base64_encode(lines[1] + "\n")).error().message, "Invalid encoding in minisign data");
  EXPECT_EQ(verify(base64_encode(lines[0] + "\n")).error().message, "Invalid encoding in minisign data");
  EXPECT_EQ(verify(base64_encode("comment\n" + lines[1] + "\n")).error().message,
            "Invalid encoding in minisign data");
  EXPECT_EQ(verify(base64_encode(with_line_byte(keys_->public_key_text, 1, 1, 'D'))).error().message,
            "Unexpected signature algorithm");
  EXPECT_FALSE(verify(base64_encode("\xc3\x28")).ok());
}

}  // namespace
