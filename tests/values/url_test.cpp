// What the URL type adds beyond the web platform's data: error texts, null versus empty
// components, and input that is not text at all.
#include <gtest/gtest.h>

#include <string>

#include "platform/values/url.h"

namespace {

using platform::Url;

// Each malformed input must fail with exactly this display text, so changing a message breaks this
// test.
TEST(Url, ErrorsCarryShortDisplayTexts) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"/relative/path", "relative URL without a base"},
      {"https://exa<mple.com/", "invalid domain character"},
      {"https://example.com:65536/", "invalid port number"},
      {"https://example.com:8o/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://user@/", "missing host"},
      {"foo://exa mple/", "invalid host character"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.text) << c.input;
  }
}

TEST(Url, NullAndEmptyQueryAndFragmentDiffer) {
  auto none = Url::parse("https://example.com/p").value();
  auto empty = Url::parse("https://example.com/p?#").value();
  EXPECT_FALSE(none.query().has_value());
  EXPECT_FALSE(none.fragment().has_value());
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  // search() is "" both without a query and with an empty one, yet the URLs differ because their
  // hrefs differ.
  EXPECT_EQ(none.search(), empty.search());
  EXPECT_NE(none, empty);
  EXPECT_EQ(empty.href(), "https://example.com/p?#");
}

TEST(Url, PortsAndOrigins) {
  // Scheme and host are lowercased, "/a/../b" resolves to "/b", and 443 is dropped as the https
  // default, so port() is empty.
  auto a = Url::parse("HTTPS://Example.COM:443/a/../b").value();
  EXPECT_EQ(a.href(), "https://example.com/b");
  EXPECT_FALSE(a.port().has_value());
  EXPECT_EQ(a.origin(), "https://example.com");
  auto b = Url::parse("https://example.com:8443/").value();
  EXPECT_EQ(b.port(), 8443);
  EXPECT_EQ(b.host(), "example.com:8443");
  EXPECT_EQ(b.hostname(), "example.com");
  // An opaque-path URL such as mailto has the origin "null".
  EXPECT_EQ(Url::parse("mailto:x@example.com")->origin(), "null");
  EXPECT_TRUE(Url::parse("mailto:x@example.com")->has_opaque_path());
  // "../c" resolved against the path "/b" climbs to the root and gives "/c".
  auto relative = Url::parse("../c?d#e", &a).value();
  EXPECT_EQ(relative.href(), "https://example.com/c?d#e");
}

TEST(Url, DomainToAsciiStrictness) {
  EXPECT_EQ(platform::domain_to_ascii("B\xC3\xBC" "cher.de").value(), "xn--bcher-kva.de");
  EXPECT_EQ(platform::domain_to_ascii("EXAMPLE.com").value(), "example.com");
  EXPECT_FALSE(platform::domain_to_ascii("").ok());
  EXPECT_TRUE(platform::domain_to_ascii("a_b.example").ok());
  // The second argument turns on strict checks. They refuse the underscore, and the 64-character
  // label, one past the 63 limit, that the lenient call accepts.
  EXPECT_FALSE(platform::domain_to_ascii("a_b.example", true).ok());
  EXPECT_FALSE(platform::domain_to_ascii(std::string(64, 'a') + ".example", true).ok());
  EXPECT_TRUE(platform::domain_to_ascii(std::string(64, 'a') + ".example").ok());
}

// Bytes that are no UTF-8 are read as U+FFFD, as a browser reads them.
TEST(Url, IllFormedUtf8IsReplacedNotTrusted) {
  auto path = Url::parse(std::string("https://example.com/\xFF\xC3"));
  ASSERT_TRUE(path.ok());
  // Each ill-formed byte becomes its own U+FFFD, percent-encoded in the path as EF BF BD.
  EXPECT_EQ(path->pathname(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(Url::parse(std::string("https://exa\xFFmple.com/")).ok());
  // The explicit length 21 keeps the NUL byte in the host, which must fail; without it the string
  // would end at "example.com".
  EXPECT_FALSE(Url::parse(std::string("https://example.com\0/", 21)).ok());
}

}  // namespace
