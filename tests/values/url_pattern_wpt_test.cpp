// The web platform's own URL pattern test data. Every case runs, except calls that our typed
// interface cannot express: a base URL string beside a dictionary (pattern or input), and
// options passed before a base URL. The script interface rejects those by argument
// conversion, not by pattern rules.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/values/url_pattern.h"
#include "values/url_test_data.h"

namespace {

using nlohmann::json;
using platform::UrlPattern;
using platform::UrlPatternInit;
using platform::UrlPatternOptions;
using platform::UrlPatternResult;

// Component names in the order the test checks them; both component_of overloads and
// default_expectation match on these exact strings.
const char* const kComponents[] = {"protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// A key missing from the JSON object leaves its field unset rather than empty, so the parser can
// tell an absent component from one given as "". A value that is not a string makes
// get<std::string> throw.
UrlPatternInit to_init(const json& j) {
  UrlPatternInit init;
  auto get = [&](const char* key, std::optional<std::string>& into) {
    if (j.contains(key)) into = j[key].get<std::string>();
  };
  get("protocol", init.protocol);
  get("username", init.username);
  get("password", init.password);
  get("hostname", init.hostname);
  get("port", init.port);
  get("pathname", init.pathname);
  get("search", init.search);
  get("hash", init.hash);
  get("baseURL", init.base_url);
  return init;
}

// Only an object with "ignoreCase" counts as options; any other object is read as a pattern or
// input dictionary.
bool is_options(const json& j) { return j.is_object() && j.contains("ignoreCase"); }

// Any name that matches none of the checks falls through to hash, so a misspelled name would
// silently compare the hash.
const std::string& component_of(const UrlPattern& p, const std::string& name) {
  if (name == "protocol") return p.protocol();
  if (name == "username") return p.username();
  if (name == "password") return p.password();
  if (name == "hostname") return p.hostname();
  if (name == "port") return p.port();
  if (name == "pathname") return p.pathname();
  if (name == "search") return p.search();
  return p.hash();
}

// Same lookup as the pattern overload, over a match result; unmatched names also fall through to
// hash.
const platform::UrlPatternComponentResult& component_of(const UrlPatternResult& r, const std::string& name) {
  if (name == "protocol") return r.protocol;
  if (name == "username") return r.username;
  if (name == "password") return r.password;
  if (name == "hostname") return r.hostname;
  if (name == "port") return r.port;
  if (name == "pathname") return r.pathname;
  if (name == "search") return r.search;
  return r.hash;
}

// The value the data's own harness expects for a component it does not list.
std::string default_expectation(const json& entry, const std::string& component) {
  // For each component, the dictionary keys that stop it from inheriting from the base URL and
  // make it default to "*". Username and password have none, and they never inherit from the base.
  static const std::map<std::string, std::vector<std::string>> kEarlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  const json& pattern = entry["pattern"];
  std::optional<platform::Url> base;
  // A baseURL inside the dictionary is used before a second string argument.
  if (!pattern.empty() && pattern[0].is_object() && pattern[0].contains("baseURL")) {
    base = platform::Url::parse(pattern[0]["baseURL"].get<std::string>()).value();
  } else if (pattern.size() > 1 && pattern[1].is_string()) {
    base = platform::Url::parse(pattern[1].get<std::string>()).value();
  }
  // A component listed as exactly empty expects "", whatever the later rules say.
  if (entry.contains("exactly_empty_components")) {
    for (const auto& c : entry["exactly_empty_components"]) {
      if (c == component) return "";
    }
  }
  // A non-empty value in the dictionary is expected as given; an empty string falls through to the
  // rules below.
  if (!pattern.empty() && pattern[0].is_object() && pattern[0].contains(component) &&
      !pattern[0][component].get<std::string>().empty()) {
    return pattern[0][component];
  }
  // Example: for the dictionary {"hostname": "example.com"}, the component "port" lists hostname
  // among its earlier keys, so it expects "*".
  if (!pattern.empty() && pattern[0].is_object()) {
    for (const auto& earlier : kEarlier.at(component)) {
      if (pattern[0].contains(earlier)) return "*";
    }
  }
  // With a base URL, each remaining component is copied from it. A base without a port yields "",
  // and a missing query or fragment yields "".
  if (base && component != "username" && component != "password") {
    if (component == "protocol") return base->scheme();
    if (component == "hostname") return base->hostname();
    if (component == "port") return base->port() ? std::to_string(*base->port()) : "";
    if (component == "pathname") return base->pathname();
    if (component == "search") return base->query().value_or("");
    return base->fragment().value_or("");
  }
  // No base and no earlier component given: the component matches anything.
  return "*";
}

// Patterns whose hosts libidn2 refuses where UTS #46 does not (see url_wpt_test.cpp).
const std::map<std::string, std::string> kIdnaDivergences = {
    {"[\"http://\U0001F6B2.com/\"]", "U+1F6B2 BICYCLE is a symbol"},
};

TEST(UrlPatternWpt, UrlPatternTestData) {
  const auto data = url_test::load("urlpatterntestdata.json");
  int cases = 0, passed = 0, skipped = 0, divergent = 0;
  for (const auto& entry : data) {
    const json& args = entry["pattern"];
    const json inputs = entry.value("inputs", json::array());
    // These are skipped: a dictionary followed by a base string, three arguments with options in
    // the middle, and an input dictionary followed by more inputs.
    const bool inexpressible =
        (args.size() >= 2 && args[0].is_object() && args[1].is_string()) ||
        (args.size() == 3 && is_options(args[1])) ||
        (inputs.size() >= 2 && inputs[0].is_object());
    if (inexpressible) {
      ++skipped;
      continue;
    }
    ++cases;
    // Listed divergences are keyed on the dumped argument array. They only check that parsing
    // still refuses, so the list fails once the refusal stops.
    if (auto known = kIdnaDivergences.find(args.dump()); known != kIdnaDivergences.end()) {
      auto p = args[0].is_string() ? UrlPattern::parse(args[0].get<std::string>()) : UrlPattern::parse(to_init(args[0]));
      EXPECT_FALSE(p.ok()) << "listed as a divergence (" << known->second << ") but now accepted";
      ++divergent;
      continue;
    }
    // Each failed assertion adds a part to the test result, so comparing this count at the end
    // tells whether this case failed.
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    SCOPED_TRACE("pattern: " + args.dump() + " inputs: " + inputs.dump());

    UrlPatternOptions options;
    // Options are read from the last argument only, and only when it carries ignoreCase.
    if (!args.empty() && is_options(args.back())) options.ignore_case = args.back()["ignoreCase"].get<bool>();
    // Starts as an error so that it has a value; every branch below assigns it.
    platform::Result<UrlPattern> pattern = platform::Error{"no call"};
    // No arguments, or only options, parse an empty dictionary.
    if (args.empty() || (args.size() == 1 && is_options(args[0]))) {
      pattern = UrlPattern::parse(UrlPatternInit{}, options);
    } else if (args[0].is_object()) {
      pattern = UrlPattern::parse(to_init(args[0]), options);
    } else {
      std::optional<std::string> base;
      if (args.size() >= 2 && args[1].is_string()) base = args[1].get<std::string>();
      pattern = UrlPattern::parse(args[0].get<std::string>(), base, options);
    }

    // The data marks an expected refusal with the string "error" in place of the component object.
    if (entry.contains("expected_obj") && entry["expected_obj"] == "error") {
      EXPECT_FALSE(pattern.ok()) << "pattern was accepted";
    } else if (!pattern.ok()) {
      ADD_FAILURE() << "pattern refused: " << pattern.error().display();
    } else {
      // A missing expected_obj makes every component use default_expectation.
      const json expected_obj = entry.value("expected_obj", json::object());
      for (std::string component : kComponents) {
        std::string expected = expected_obj.contains(component) ? expected_obj[component].get<std::string>()
                                                                : default_expectation(entry, component);
        EXPECT_EQ(component_of(pattern.value(), component), expected) << "component " << component;
      }
      if (entry.contains("expected_match")) {
        std::optional<UrlPatternResult> result;
        // No inputs: exec runs on an empty dictionary.
        if (inputs.empty()) {
          result = pattern->exec(UrlPatternInit{});
        } else if (inputs[0].is_object()) {
          result = pattern->exec(to_init(inputs[0]));
        } else {
          std::optional<std::string> base;
          // A second input is the base URL; entries with an input dictionary followed by more
          // inputs were skipped above.
          if (inputs.size() >= 2) base = inputs[1].get<std::string>();
          result = pattern->exec(inputs[0].get<std::string>(), base);
          // test must agree with exec on whether the string input matches.
          EXPECT_EQ(pattern->test(inputs[0].get<std::string>(), base), result.has_value());
        }
        const json& expected = entry["expected_match"];
        // A null expected_match requires no match at all.
        if (expected.is_null()) {
          EXPECT_FALSE(result.has_value()) << "matched";
        } else if (!result) {
          ADD_FAILURE() << "did not match";
        } else {
          for (std::string component : kComponents) {
            const auto& got = component_of(*result, component);
            json want;
            if (expected.contains(component)) {
              want = expected[component];
            } else {
              // An unlisted component expects empty input and, unless it is listed as exactly
              // empty, a group "0" holding "", which is the wildcard matching nothing.
              want = {{"input", ""}, {"groups", json::object()}};
              bool exactly_empty = false;
              for (const auto& c : entry.value("exactly_empty_components", json::array())) exactly_empty |= c == component;
              if (!exactly_empty) want["groups"]["0"] = "";
            }
            EXPECT_EQ(got.input, want["input"].get<std::string>()) << "input of " << component;
            json groups = json::object();
            // Unmatched groups (nullopt) become JSON null, so they compare equal to nulls in the
            // data.
            for (const auto& [name, value] : got.groups) groups[name] = value ? json(*value) : json();
            EXPECT_EQ(groups, want["groups"]) << "groups of " << component;
          }
        }
      }
    }
    // A case counts as passed only if it added no failure parts.
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failures_before) {
      ++passed;
    }
  }
  // The summary is only printed; failures have already been recorded by the assertions above.
  std::cout << "urlpatterntestdata.json: " << passed << " of " << cases << " cases pass (" << divergent
            << " listed IDNA divergence), " << skipped << " skipped as inexpressible\n";
}

}  // namespace
