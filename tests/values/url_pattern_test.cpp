// Origin patterns of the permission grant, the opener's URL patterns, and hostile pattern text.
#include <gtest/gtest.h>

#include <string>

#include "platform/values/url_pattern.h"

namespace {

using platform::UrlPattern;
using platform::parse_origin_pattern;

struct OriginCase {
  const char* url;
  bool admitted;
};

class OriginPatternTest : public ::testing::Test {
 protected:
  UrlPattern pattern_ = parse_origin_pattern("https://casewarden.example").value();
};

TEST_F(OriginPatternTest, ComponentsAreThoseOfTheOriginWithAnyPathQueryAndFragment) {
  EXPECT_EQ(pattern_.protocol(), "https");
  EXPECT_EQ(pattern_.hostname(), "casewarden.example");
  EXPECT_EQ(pattern_.port(), "");
  EXPECT_EQ(pattern_.pathname(), "*");
  EXPECT_EQ(pattern_.search(), "*");
  EXPECT_EQ(pattern_.hash(), "*");
}

TEST_F(OriginPatternTest, AdmitsPagesOfTheOriginOnlyRefusesLookAlikes) {
  const OriginCase cases[] = {
      {"https://casewarden.example", true},
      {"https://casewarden.example/", true},
      {"https://casewarden.example/new", true},
      {"https://casewarden.example/a/b/c?x=1&y=2#part", true},
      {"https://casewarden.example/?", true},
      {"https://casewarden.example/#", true},
      {"https://CaseWarden.Example/new", true},
      {"https://casewarden.example:443/new", true},  // the default port is no port
      {"https://casewarden.example./new", false},
      {"http://casewarden.example/new", false},
      {"wss://casewarden.example/", false},
      {"https://casewarden.example:8443/new", false},
      {"https://other.example/new", false},
      {"https://evilcasewarden.example/new", false},
      {"https://sub.casewarden.example/new", false},
      {"https://casewarden.example.evil.example/new", false},
      {"https://casewarden.example@evil.example/", false},
      {"https://casewarden.example:443@evil.example/", false},
      {"https://evil.example/casewarden.example", false},
      {"https://evil.example/?casewarden.example", false},
      {"https://evil.example#https://casewarden.example/", false},
      {"https://evil.example\\@casewarden.example/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_.test(c.url), c.admitted) << c.url;
  }
}

TEST(OriginPattern, PathQueryAndFragmentRules) {
  struct Case {
    const char* origin;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Case cases[] = {
      {"https://a.example", "*", "*", "*"},
      {"https://a.example/", "*", "*", "*"},
      {"https://a.example/?#", "*", "*", "*"},
      {"https://a.example/docs", "/docs", "*", "*"},
      {"https://a.example/docs?q=1", "/docs", "q=1", "*"},
      {"https://a.example/docs#top", "/docs", "*", "top"},
  };
  for (const auto& c : cases) {
    auto p = parse_origin_pattern(c.origin);
    ASSERT_TRUE(p.ok()) << c.origin << ": " << p.error().display();
    EXPECT_EQ(p->pathname(), c.pathname) << c.origin;
    EXPECT_EQ(p->search(), c.search) << c.origin;
    EXPECT_EQ(p->hash(), c.hash) << c.origin;
  }
  EXPECT_EQ(parse_origin_pattern("https://a.example:443")->port(), "");
  EXPECT_EQ(parse_origin_pattern("https://a.example:8443")->port(), "8443");
  EXPECT_TRUE(parse_origin_pattern("https://a.example:8443")->test("https://a.example:8443/x"));
  EXPECT_FALSE(parse_origin_pattern("https://a.example:8443")->test("https://a.example/x"));
}

TEST(OriginPattern, RefusesTextThatIsNoOrigin) {
  for (const char* text : {"", "casewarden.example", "/path", "https://exa mple.com", "https://a.example:99999",
                           "https://(", "https://a.example/(foo"}) {
    EXPECT_FALSE(parse_origin_pattern(text).ok()) << text;
  }
}

TEST(UrlPattern, OpenerSchemePatterns) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://*", "https://example.com/", true},
      {"https://*", "https://user:pw@example.com/a?b#c", true},
      {"https://*", "https://example.com:8443/", false},  // the string gives the port: none
      {"https://*", "http://example.com/", false},
      {"http://*", "http://example.com/x", true},
      {"http://*", "https://example.com/x", false},
      {"http://*", "javascript:alert(1)", false},
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", "mailto:", true},
      {"mailto:*", "https://example.com/", false},
      {"tel:*", "tel:+31201234567", true},
      {"tel:*", "mailto:someone@example.com", false},
      {"tel:*", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().display();
    EXPECT_EQ(p->test(c.url), c.matches) << c.pattern << " against " << c.url;
  }
}

TEST(UrlPattern, ExecReportsNamedGroups) {
  auto p = UrlPattern::parse("https://:sub.example.com/books/:id(\\d+)/*").value();
  auto r = p.exec("https://shop.example.com/books/42/chapters/7");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hostname.groups.size(), 1u);
  EXPECT_EQ(r->hostname.groups[0].first, "sub");
  EXPECT_EQ(r->hostname.groups[0].second, "shop");
  ASSERT_EQ(r->pathname.groups.size(), 2u);
  EXPECT_EQ(r->pathname.groups[0].second, "42");
  EXPECT_EQ(r->pathname.groups[1].second, "chapters/7");
  EXPECT_FALSE(p.test("https://shop.example.com/books/forty-two/x"));
  EXPECT_TRUE(p.has_regexp_groups());
}

// Hostile pattern text ends in an error, never in a crash or an endless match.
TEST(UrlPattern, HostilePatternsAreRefusedOrMatchInBoundedTime) {
  std::string deep = "https://a.example/(";
  for (int i = 0; i < 5000; ++i) deep += "(?:";
  deep += "a";
  for (int i = 0; i < 5000; ++i) deep += ")";
  deep += ")";
  EXPECT_FALSE(UrlPattern::parse(deep).ok());
  EXPECT_FALSE(UrlPattern::parse("https://a.example/(a{1000}{1000}{1000})").ok());
  EXPECT_FALSE(UrlPattern::parse("https://a.example/(a{99999})").ok());
  EXPECT_FALSE(UrlPattern::parse("https://a.example/((?=a))").ok());
  EXPECT_FALSE(UrlPattern::parse("https://a.example/(\\1)").ok());

  auto nested = UrlPattern::parse("https://a.example/((?:a*)*b)").value();
  const std::string long_path = "https://a.example/" + std::string(20000, 'a');
  EXPECT_FALSE(nested.test(long_path));
  EXPECT_TRUE(nested.test(long_path + "b"));
}

}  // namespace
