// Page data in Base64: canonical padded text decodes, anything else is refused.
#include <gtest/gtest.h>

#include "platform/values/base64.h"

namespace {

TEST(Base64, CanonicalTextDecodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : cases) {
    auto decoded = platform::decode_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes) << text;
  }
}

TEST(Base64, AnythingElseIsRefused) {
  const std::vector<std::string> cases = {
      "Zg",         // unpadded
      "Zg=",        // short padding
      "Zm9vY",      // not a whole group
      "Zh==",       // bits past the byte
      "Zm9=",       // bits past the bytes
      "Zg==Zg==",   // padding before the end
      "Z===",       // too much padding
      "====",
      "Zm9v\n",     // a line break
      "Zm 9",       // a space
      "Zm-_",       // the URL alphabet
      "@@@@",
      std::string("Zm\0v", 4),
      "Zm9v\xc3\xa9==",
  };
  for (const auto& text : cases) EXPECT_FALSE(platform::decode_base64(text)) << text;
}

}  // namespace
