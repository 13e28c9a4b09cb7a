#include "platform/values/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using platform::PreReleaseIdentifier;
using platform::SemVer;

SemVer must_parse(std::string_view text) {
  auto r = SemVer::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : SemVer{};
}

TEST(SemVerParse, FieldsOfValidVersions) {
  SemVer v = must_parse("1.22.333-alpha.7.x-y--z.0a+build.007.sha-5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 333u);
  ASSERT_EQ(v.pre.size(), 4u);
  EXPECT_EQ(v.pre[0], PreReleaseIdentifier::alphanumeric("alpha"));
  EXPECT_EQ(v.pre[1], PreReleaseIdentifier::numeric(7));
  EXPECT_EQ(v.pre[2], PreReleaseIdentifier::alphanumeric("x-y--z"));
  // Digits followed by a letter make a text, so the leading zero is allowed.
  EXPECT_EQ(v.pre[3], PreReleaseIdentifier::alphanumeric("0a"));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "007", "sha-5"}));

  SemVer plain = must_parse("0.1.1");
  EXPECT_EQ(plain.major, 0u);
  EXPECT_EQ(plain.minor, 1u);
  EXPECT_EQ(plain.patch, 1u);
  EXPECT_TRUE(plain.pre.empty());
  EXPECT_TRUE(plain.build.empty());

  SemVer big = must_parse("18446744073709551615.0.0-18446744073709551615");
  EXPECT_EQ(big.major, UINT64_MAX);
  EXPECT_EQ(big.pre[0], PreReleaseIdentifier::numeric(UINT64_MAX));

  SemVer hyphen_pre = must_parse("1.0.0--");
  EXPECT_EQ(hyphen_pre.pre, std::vector<PreReleaseIdentifier>{PreReleaseIdentifier::alphanumeric("-")});
}

TEST(SemVerParse, ToStringRoundTrips) {
  for (const char* text :
       {"0.0.0", "0.1.1", "10.20.30", "1.0.0-rc.1", "1.0.0-0.3.7", "1.0.0+001", "1.0.0-a-b.0+x.y.Z", "1.0.0--.-+-"}) {
    EXPECT_EQ(must_parse(text).to_string(), text);
  }
}

TEST(SemVerParse, RejectsMalformedTextWithAReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input after major version number, expected '.'"},
      {"1.2", "unexpected end of input after minor version number, expected '.'"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3\n", "unexpected character byte 0x0a after patch version number"},
      {"1,2.3", "unexpected character ',' after major version number, expected '.'"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"18446744073709551616.0.0", "major version number is too large"},
      {"0.0.99999999999999999999", "patch version number is too large"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a.00", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.2.3-\xc3\xa9", "unexpected character byte 0xc3 in pre-release identifier"},
      {"1.2.3-18446744073709551616", "numeric pre-release identifier is too large"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a..b", "empty identifier segment in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3+a b", "unexpected character ' ' in build metadata"},
      {"1.2.3-+a", "empty identifier segment in pre-release identifier"},
  };
  for (const auto& c : cases) {
    auto r = SemVer::parse(c.text);
    ASSERT_FALSE(r.ok()) << '"' << c.text << '"';
    EXPECT_EQ(r.error().display(), c.error) << '"' << c.text << '"';
  }
}

TEST(SemVerPrecedence, FollowsTheOrderingRules) {
  // Strictly increasing; the chain covers numbers compared numerically (not as text), a release
  // above its pre-releases, numeric below alphanumeric, ASCII order of texts and longer lists.
  const char* chain[] = {
      "0.0.0",
      "0.0.1",
      "0.0.9",
      "0.0.10",
      "0.1.1",
      "0.9.0",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-A",
      "1.0.0-Z",
      "1.0.0-a",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  std::vector<SemVer> versions;
  for (const char* t : chain) versions.push_back(must_parse(t));
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      auto expected = i <=> j;
      EXPECT_EQ(compare_precedence(versions[i], versions[j]), expected) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(versions[i] < versions[j], i < j) << chain[i] << " < " << chain[j];
      EXPECT_EQ(versions[i] > versions[j], i > j) << chain[i] << " > " << chain[j];
      EXPECT_EQ(versions[i] <= versions[j], i <= j) << chain[i] << " <= " << chain[j];
      EXPECT_EQ(versions[i] >= versions[j], i >= j) << chain[i] << " >= " << chain[j];
    }
  }

  // Sorting a shuffled copy restores the chain.
  std::vector<SemVer> shuffled = versions;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, versions);
}

TEST(SemVerPrecedence, BuildIsIgnoredForOrderingButNotForEquality) {
  SemVer a = must_parse("1.0.0-rc.1+build.1");
  SemVer b = must_parse("1.0.0-rc.1+build.2");
  SemVer c = must_parse("1.0.0-rc.1");
  EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(a, c), std::strong_ordering::equal);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
  EXPECT_TRUE(a <= b && a >= b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, must_parse("1.0.0-rc.1+build.1"));
  // Reachable by qualified name too.
  EXPECT_EQ(platform::compare_precedence(must_parse("1.0.0+x"), must_parse("1.0.1")), std::strong_ordering::less);
}

}  // namespace
