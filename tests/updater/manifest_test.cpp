// Reading the release manifest, choosing the package for this build, comparing versions and
// filling in the endpoint placeholders. No network.
#include <gtest/gtest.h>

#include "platform/updater/manifest.h"
#include "platform/updater/updater.h"

namespace {

using namespace platform::updater;
using platform::SemVer;
using platform::Url;

// The URL that KeepsWhatItReads expects back from its manifest.
const char kUrl[] = "https://example.test/pkg.exe";

// Both helpers take the parser's own message for a text that fails to parse, so the expected
// errors follow the parsers without copying their wording. They are only called with text that
// does not parse.
std::string url_error(std::string_view text) { return Url::parse(text).error().message; }
std::string version_error(std::string_view text) { return SemVer::parse(text).error().message; }

struct ManifestCase {
  std::string name;
  std::string json;
  // Expected error text, compared exactly.
  std::string error;  // empty: reads
};

TEST(ManifestRead, AcceptsValidAndRejectsInvalidManifests) {
  // pkg is a top-level url/signature pair without braces, to be spliced into an object; entry is a
  // complete platform object.
  const std::string pkg = R"("url": "https://example.test/pkg.exe", "signature": "c2ln")";
  const std::string entry = R"({"url": "https://example.test/a.exe", "signature": "c2ln"})";
  // "name" is accepted in place of "version", but giving both counts as "version" twice. All
  // leading lower-case v's are stripped, so "vv" leaves an empty version, while "V" is not
  // stripped. Every platform entry is checked, including ones for other builds. A top-level url is
  // checked even when platforms are present. An empty platforms object reads without any url;
  // choosing a package from it is a separate step.
  const std::vector<ManifestCase> cases = {
      {"top-level package", R"({"version": "1.0.0", )" + pkg + "}", ""},
      {"platforms only", R"({"version": "1.0.0", "platforms": {"windows-x86_64": )" + entry + "}}", ""},
      {"name instead of version", R"({"name": "1.0.0", )" + pkg + "}", ""},
      {"all optional keys", R"({"version": "1.0.0", "notes": "n", "pub_date": "2020-06-22T19:25:57Z", )" + pkg + "}",
       ""},
      {"unknown keys ignored whatever their type",
       R"({"version": "1.0.0", "extra": [1, {"a": null}], "Version": 5, )" + pkg + "}", ""},
      {"empty platforms object is a manifest", R"({"version": "1.0.0", "platforms": {}})", ""},

      {"text that is not JSON", "this is not json", "error decoding response body"},
      {"empty body", "", "error decoding response body"},
      {"unclosed object", R"({"version": "1.0.0")", "error decoding response body"},
      {"trailing text", R"({"version": "1.0.0", )" + pkg + "} x", "error decoding response body"},
      {"invalid UTF-8 in a string", "{\"version\": \"1.0.0\", \"notes\": \"\xff\", " + pkg + "}",
       "error decoding response body"},
      {"top-level array", R"([1, 2])", "invalid type: sequence, expected struct LatestRelease"},
      {"top-level string", R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct LatestRelease"},

      {"version and name", R"({"version": "1.0.0", "name": "1.0.0", )" + pkg + "}", "duplicate field `version`"},
      {"version twice", R"({"version": "1.0.0", "version": "2.0.0", )" + pkg + "}", "duplicate field `version`"},
      {"name twice", R"({"name": "1.0.0", "name": "2.0.0", )" + pkg + "}", "duplicate field `name`"},
      {"url twice", R"({"version": "1.0.0", "url": "https://a.test/", )" + pkg + "}", "duplicate field `url`"},
      {"notes twice", R"({"version": "1.0.0", "notes": "a", "notes": "b", )" + pkg + "}", "duplicate field `notes`"},
      {"key twice inside a platform entry",
       R"({"version": "1.0.0", "platforms": {"linux": {"url": "https://a.test/", "signature": "a", "signature": "b"}}})",
       "duplicate field `signature`"},
      {"platform key twice",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": )" + entry + R"(, "windows-x86_64": )" + entry + "}}",
       "duplicate field `windows-x86_64`"},
      {"signature twice", R"({"version": "1.0.0", "signature": "a", )" + pkg + "}", "duplicate field `signature`"},
      {"pub_date twice",
       R"({"version": "1.0.0", "pub_date": "2020-06-22T19:25:57Z", "pub_date": "2020-06-22T19:25:57Z", )" + pkg + "}",
       "duplicate field `pub_date`"},
      {"platforms twice",
       R"({"version": "1.0.0", "platforms": {}, "platforms": {"windows-x86_64": )" + entry + "}}",
       "duplicate field `platforms`"},
      {"url twice inside a platform entry",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://a.test/", "url": "https://b.test/", "signature": "a"}}})",
       "duplicate field `url`"},

      // A release server's own values: what they repeat is not read.
      {"unknown key twice", R"({"version": "1.0.0", "x": 1, "x": 2, )" + pkg + "}", ""},
      {"repeat inside an ignored object", R"({"version": "1.0.0", "extra": {"a": 1, "a": 2}, )" + pkg + "}", ""},
      {"table keys repeated inside an ignored value",
       R"({"version": "1.0.0", "extra": [{"version": "1", "version": "2"}, {"x": {"url": 1, "url": 2}}], )" + pkg + "}",
       ""},
      {"unknown key twice inside a platform entry",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://a.test/", "signature": "a", "mirror": 1, "mirror": 2}}})",
       ""},
      {"repeat inside an ignored value of a platform entry",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://a.test/", "signature": "a", "size": {"url": 1, "url": 2}}}})",
       ""},

      {"version missing", "{" + pkg + "}", "missing field `version`"},
      {"version not a string", R"({"version": 1, )" + pkg + "}", "invalid type: integer `1`, expected a string"},
      {"version not semantic", R"({"version": "1.0", )" + pkg + "}", version_error("1.0")},
      {"upper-case V is not removed", R"({"version": "V1.0.0", )" + pkg + "}", version_error("V1.0.0")},
      {"only v", R"({"version": "vv", )" + pkg + "}", version_error("")},
      {"notes null", R"({"version": "1.0.0", "notes": null, )" + pkg + "}", "invalid type: null, expected a string"},
      {"notes a number", R"({"version": "1.0.0", "notes": 1.5, )" + pkg + "}",
       "invalid type: floating point `1.5`, expected a string"},
      {"signature a boolean", R"({"version": "1.0.0", "url": "https://a.test/", "signature": true})",
       "invalid type: boolean `true`, expected a string"},
      {"pub_date not RFC 3339", R"({"version": "1.0.0", "pub_date": "2020-06-22", )" + pkg + "}",
       "invalid value: string \"2020-06-22\", expected an RFC 3339 date-time"},
      {"pub_date not a string", R"({"version": "1.0.0", "pub_date": {}, )" + pkg + "}",
       "invalid type: map, expected a string"},

      {"no url without platforms", R"({"version": "1.0.0", "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {"neither url nor signature", R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {"no signature without platforms", R"({"version": "1.0.0", "url": "https://a.test/"})",
       "the `signature` field was not set on the updater response"},
      {"top-level url relative", R"({"version": "1.0.0", "url": "/pkg.exe", "signature": "c2ln"})",
       url_error("/pkg.exe")},
      {"bad top-level url beside platforms",
       R"({"version": "1.0.0", "url": "https://exa mple.test/", "platforms": {"windows-x86_64": )" + entry + "}}",
       url_error("https://exa mple.test/")},
      {"platforms not an object", R"({"version": "1.0.0", "platforms": []})", "invalid type: sequence, expected a map"},
      {"entry for another platform lacks a signature",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": )" + entry +
           R"(, "linux-x86_64": {"url": "https://a.test/"}}})",
       "missing field `signature`"},
      {"entry lacks url", R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"signature": "a"}}})",
       "missing field `url`"},
      {"entry not an object", R"({"version": "1.0.0", "platforms": {"windows-x86_64": "https://a.test/"}})",
       "invalid type: string \"https://a.test/\", expected struct PlatformPackage"},
      {"entry url relative",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "a.exe", "signature": "a"}}})",
       url_error("a.exe")},
  };
  // Valid cases only need to read; what is kept is checked in KeepsWhatItReads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_latest_release_text(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(ManifestRead, KeepsWhatItReads) {
  // Three leading v's are stripped, but the pre-release and build parts stay. The leap-second,
  // fractional pub_date is kept as the original text.
  auto r = read_latest_release_text(
      R"({"version": "vvv0.2.0-rc.1+abc", "notes": "Fixes", "pub_date": "2024-02-29T23:59:60.5+01:00",
          "url": "https://example.test/pkg.exe", "signature": "c2ln"})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->version.to_string(), "0.2.0-rc.1+abc");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->pub_date, "2024-02-29T23:59:60.5+01:00");
  EXPECT_EQ(r->url->href(), kUrl);
  EXPECT_EQ(r->signature, "c2ln");
  // The manifest uses only the top-level form, so there is no platforms map at all, not even an
  // empty one.
  EXPECT_FALSE(r->platforms.has_value());
}

TEST(ManifestRead, DeepNestingIsNoCrash) {
  // 200000 unclosed brackets give an ordinary decoding error instead of crashing the reader.
  std::string deep(200000, '[');
  EXPECT_EQ(read_latest_release_text(deep).error().message, "error decoding response body");
  // 50000 levels of balanced nesting inside an unknown key still read, so that depth is not
  // rejected.
  std::string closed = R"({"version": "1.0.0", "url": "https://a.test/", "signature": "s", "x": )" +
                       std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_TRUE(read_latest_release_text(closed).ok());
}

TEST(Rfc3339, DateTimes) {
  // Lower-case t and z are accepted. Leap days follow the century rule (2000 yes, 1900 no). In
  // these cases second 60 is accepted only at 23:59. Offset hours stop at 23, and an offset needs
  // its colon. A fraction needs at least one digit, the year needs four digits, and no trailing
  // text is allowed.
  const std::pair<const char*, bool> cases[] = {
      {"2020-06-22T19:25:57Z", true},
      {"2020-06-22t19:25:57z", true},
      {"2020-06-22T19:25:57.123456789-07:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2020-06-22", false},
      {"2020-06-22T19:25:57", false},
      {"2020-06-22 19:25:57Z", false},
      {"2020-06-22T19:25Z", false},
      {"2020-13-01T00:00:00Z", false},
      {"2020-00-01T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2020-04-31T00:00:00Z", false},
      {"2020-06-22T24:00:00Z", false},
      {"2020-06-22T23:60:00Z", false},
      {"2020-06-22T23:58:60Z", false},
      {"2020-06-22T19:25:57.Z", false},
      {"2020-06-22T19:25:57+24:00", false},
      {"2020-06-22T19:25:57+0100", false},
      {"2020-06-22T19:25:57Z ", false},
      {"20-06-22T19:25:57Z", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check_rfc3339(text).ok(), valid);
  }
}

TEST(VersionOrder, NewerThanTheRunningVersion) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // A pre-release sorts before its release (0.1.1-alpha is older than 0.1.1). Numeric identifiers
  // compare as numbers (11 > 2), and alphanumeric ones sort after numeric ones. Build metadata
  // decides only when the rest is equal, again numerically (+10 > +2), so 0.1.0+zzz is still older
  // than 0.1.1.
  const Case cases[] = {
      {"0.2.0", "0.1.1", true},   {"0.1.1", "0.1.1", false},         {"0.1.0", "0.1.1", false},
      {"0.1.2", "0.1.1", true},   {"1.0.0", "0.9.9", true},          {"0.10.0", "0.9.0", true},
      {"0.1.1-alpha", "0.1.1", false}, {"0.1.2-alpha", "0.1.1", true}, {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true}, {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"0.1.1+build.2", "0.1.1", true}, {"0.1.1+build.2", "0.1.1+build.2", false},
      {"0.1.1+2", "0.1.1+10", false}, {"0.1.1+10", "0.1.1+2", true}, {"0.1.0+zzz", "0.1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " vs " + c.running);
    EXPECT_EQ(is_newer(SemVer::parse(c.offered).value(), SemVer::parse(c.running).value()), c.newer);
  }
}

TEST(PlatformKeys, OrderForThisBuild) {
  // For this build the nsis key comes before the plain one; without a bundle type only the plain
  // key remains.
  EXPECT_EQ(platform_keys(kThisBuild), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys(BuildTarget{"windows", "x86_64", std::nullopt}),
            (std::vector<std::string>{"windows-x86_64"}));
}

TEST(ChoosePackage, PicksByPlatformKeyOrder) {
  auto entry = [](const char* name) {
    return std::string(R"({"url": "https://example.test/)") + name + R"(", "signature": "sig-)" + name + "\"}";
  };
  const auto keys = platform_keys(kThisBuild);
  struct Case {
    std::string name, json, url, target, error;
  };
  // A platforms object takes precedence over top-level fields even when both exist. A top-level
  // package reports the plain key as its target. The error lists the keys in the order they were
  // tried.
  const std::vector<Case> cases = {
      {"only the plain key", R"({"version": "1.0.0", "platforms": {"windows-x86_64": )" + entry("plain") + "}}",
       "https://example.test/plain", "windows-x86_64", ""},
      {"both keys",
       R"({"version": "1.0.0", "platforms": {"windows-x86_64": )" + entry("plain") +
           R"(, "windows-x86_64-nsis": )" + entry("nsis") + "}}",
       "https://example.test/nsis", "windows-x86_64-nsis", ""},
      {"platforms win over the top level",
       R"({"version": "1.0.0", "url": "https://example.test/top", "signature": "s", "platforms": {"windows-x86_64": )" +
           entry("plain") + "}}",
       "https://example.test/plain", "windows-x86_64", ""},
      {"top level", R"({"version": "1.0.0", "url": "https://example.test/top", "signature": "sig-top"})",
       "https://example.test/top", "windows-x86_64", ""},
      {"neither key",
       R"({"version": "0.0.1", "platforms": {"linux-x86_64": )" + entry("l") + R"(, "windows-aarch64": )" +
           entry("a") + "}}",
       "", "",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = read_latest_release_text(c.json);
    ASSERT_TRUE(release.ok()) << release.error().message;
    auto chosen = choose_package(*release, keys);
    if (!c.error.empty()) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    EXPECT_EQ(chosen->url.href(), c.url);
    EXPECT_EQ(chosen->target, c.target);
    // For example, ".../nsis" expects "sig-nsis"; the top-level case expects "sig-top".
    if (c.url.ends_with("top")) EXPECT_EQ(chosen->signature, "sig-top");
    else EXPECT_EQ(chosen->signature, "sig-" + c.url.substr(c.url.rfind('/') + 1));
  }
}

TEST(ResolveEndpoint, FillsPlaceholdersEncodedAndPlain) {
  struct Case {
    std::string endpoint, version, expected;
    BuildTarget build = kThisBuild;
  };
  // The "+" of the build part is encoded as %2B in both the path and the query. A missing bundle
  // type fills in "unknown". An unknown placeholder stays, with its braces percent-encoded. Braces
  // that were already encoded are still recognised, so "%7B%7Btarget%7D%7D" becomes "windows".
  const std::vector<Case> cases = {
      {"https://u.test/downloads/latest.json", "0.1.1", "https://u.test/downloads/latest.json"},
      {"https://u.test/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "0.1.1",
       "https://u.test/windows/x86_64/0.1.1/nsis"},
      {"https://u.test/latest?v={{current_version}}&t={{target}}-{{arch}}&k={{bundle_type}}", "0.1.1",
       "https://u.test/latest?v=0.1.1&t=windows-x86_64&k=nsis"},
      {"https://u.test/{{current_version}}?v={{current_version}}", "1.2.3-rc.1+build.5",
       "https://u.test/1.2.3-rc.1%2Bbuild.5?v=1.2.3-rc.1%2Bbuild.5"},
      {"https://u.test/{{bundle_type}}", "0.1.1", "https://u.test/unknown", BuildTarget{"windows", "x86_64", {}}},
      {"https://u.test/{{unknown}}/%7B%7Btarget%7D%7D", "0.1.1", "https://u.test/%7B%7Bunknown%7D%7D/windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto endpoint = Url::parse(c.endpoint);
    ASSERT_TRUE(endpoint.ok());
    auto resolved = resolve_endpoint(*endpoint, SemVer::parse(c.version).value(), c.build);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(resolved->href(), c.expected);
  }
}

TEST(ResolveEndpoint, AResultThatIsNoUrlFailsWithTheParserMessage) {
  // A target value that breaks the host: the filled-in text is parsed again.
  auto endpoint = Url::parse("https://{{target}}.test/latest.json").value();
  // "a b" puts a space into the host, so the filled-in text fails its second parse.
  auto resolved = resolve_endpoint(endpoint, SemVer::parse("0.1.1").value(), BuildTarget{"a b", "x86_64", {}});
  ASSERT_FALSE(resolved.ok());
  // The error is exactly the URL parser's message for the filled-in text.
  EXPECT_EQ(resolved.error().message, url_error("https://a b.test/latest.json"));
}

}  // namespace
