// The web platform's own URL test data, every case.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/values/url.h"
#include "values/url_test_data.h"

namespace {

using platform::Url;

std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : std::string(); }

// Inputs on which libidn2's IDNA processing decides differently from UTS #46 as the URL
// standard applies it. Each is checked to still differ, so the list cannot go stale.
const std::map<std::string, std::string> kIdnaDivergences = {
    // libidn2 applies IDNA2008's DISALLOWED category after the UTS #46 mapping, so symbols
    // and punctuation that UTS #46 keeps valid are refused.
    {"https://%e2%98%83", "U+2603 SNOWMAN is a symbol"},
    {"ftp://%e2%98%83", "U+2603 SNOWMAN is a symbol"},
    {"\u2665.net", "U+2665 is a symbol"},
    {"www.lookout\u2027net", "U+2027 is punctuation"},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020", "U+2020 is a symbol"},
    // libidn2 always applies the hyphen rules, which the URL parser turns off.
    {"a\u2020--", "hyphens in the third and fourth position (and U+2020 is a symbol)"},
    {"-\u2020", "leading hyphen (and U+2020 is a symbol)"},
    // libidn2's mapping tables are of an older Unicode version.
    {"look\u180Eout.net", "U+180E is ignored by newer UTS #46 tables"},
    {"look\u206Bout.net", "U+206B is ignored by newer UTS #46 tables"},
    {"\u04C0.com", "U+04C0 maps to U+04CF in newer tables"},
    {"\U0002F868.com", "U+2F868 maps to U+36FC in newer tables"},
    {"\u2183.com", "U+2183 maps to U+2184 in newer tables"},
    {"\u1E9E.com", "U+1E9E maps to U+00DF (not \"ss\") since UTS #46 15.1"},
    {"\u1E9E.foo.com", "U+1E9E maps to U+00DF (not \"ss\") since UTS #46 15.1"},
};

TEST(UrlWpt, UrlTestData) {
  const auto data = url_test::load("urltestdata.json");
  int cases = 0, passed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = c["input"];
    SCOPED_TRACE("input: " + input + (c["base"].is_string() ? " base: " + c["base"].get<std::string>() : ""));
    const bool known = kIdnaDivergences.count(input) != 0;
    std::optional<Url> base;
    bool base_failed = false;
    if (c["base"].is_string()) {
      auto b = Url::parse(c["base"].get<std::string>());
      if (b) base = b.value();
      else base_failed = true;
    }
    auto url = base_failed ? platform::Result<Url>(platform::Error{"base"})
                           : Url::parse(input, base ? &*base : nullptr);
    bool ok;
    if (c.value("failure", false)) {
      ok = !url.ok();
      if (!known) {
      EXPECT_FALSE(url.ok()) << "parsed as " << (url ? url->href() : "");
    }
    } else if (!url.ok()) {
      ok = false;
      if (!known) {
      ADD_FAILURE() << "failed: " << url.error().display();
    }
    } else {
      const Url& u = url.value();
      ok = u.href() == c["href"] && u.protocol() == c["protocol"] && u.username() == c["username"] &&
           u.password() == c["password"] && u.host() == c["host"] && u.hostname() == c["hostname"] &&
           port_text(u) == c["port"] && u.pathname() == c["pathname"] && u.search() == c["search"] &&
           u.hash() == c["hash"] && (!c.contains("origin") || u.origin() == c["origin"]);
      if (!known) {
        EXPECT_EQ(u.href(), c["href"]);
        EXPECT_EQ(u.protocol(), c["protocol"]);
        EXPECT_EQ(u.username(), c["username"]);
        EXPECT_EQ(u.password(), c["password"]);
        EXPECT_EQ(u.host(), c["host"]);
        EXPECT_EQ(u.hostname(), c["hostname"]);
        EXPECT_EQ(port_text(u), c["port"]);
        EXPECT_EQ(u.pathname(), c["pathname"]);
        EXPECT_EQ(u.search(), c["search"]);
        EXPECT_EQ(u.hash(), c["hash"]);
        if (c.contains("origin")) {
      EXPECT_EQ(u.origin(), c["origin"]);
    }
      }
    }
    if (known) {
      EXPECT_FALSE(ok) << "listed as a divergence but passes";
    }
    if (ok) ++passed;
  }
  std::cout << "urltestdata.json: " << passed << " of " << cases << " cases pass\n";
}

// Each case is read as the host of "https://" + input + "/x", as the data's own harness does.
TEST(UrlWpt, ToAscii) {
  const auto data = url_test::load("toascii.json");
  int cases = 0, passed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = c["input"];
    SCOPED_TRACE("input: " + input);
    const bool known = kIdnaDivergences.count(input) != 0;
    auto url = Url::parse("https://" + input + "/x");
    bool ok;
    if (c["output"].is_null()) {
      ok = !url.ok();
      if (!known) {
      EXPECT_FALSE(url.ok()) << "parsed as " << (url ? url->href() : "");
    }
    } else {
      const std::string output = c["output"];
      ok = url.ok() && url->host() == output && url->hostname() == output && url->pathname() == "/x" &&
           url->href() == "https://" + output + "/x";
      if (!known) {
        EXPECT_TRUE(url.ok()) << (url ? "" : url.error().display());
        if (url) {
          EXPECT_EQ(url->host(), output);
          EXPECT_EQ(url->href(), "https://" + output + "/x");
        }
      }
    }
    if (known) {
      EXPECT_FALSE(ok) << "listed as a divergence but passes";
    }
    if (ok) ++passed;
  }
  std::cout << "toascii.json: " << passed << " of " << cases << " cases pass\n";
}

}  // namespace
