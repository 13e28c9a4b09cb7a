// URL patterns as the WHATWG URL Pattern standard defines them: a pattern per URL component,
// compiled to a regular expression, matched component by component.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/values/url.h"

namespace platform {

namespace url_detail {
class PatternRegex;
}

// The dictionary form of a pattern (or of an input to match); absent members are not given.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

struct UrlPatternComponentResult {
  std::string input;
  // Group name and matched text, in pattern order; absent for a group that took no part.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

class UrlPattern {
 public:
  // From a constructor string, optionally relative to a base URL.
  static Result<UrlPattern> parse(std::string_view constructor_string,
                                  std::optional<std::string_view> base = std::nullopt,
                                  UrlPatternOptions options = {});
  static Result<UrlPattern> parse(const UrlPatternInit& init, UrlPatternOptions options = {});

  bool test(const Url& url) const { return exec(url).has_value(); }
  // False when input (against base) does not parse as a URL.
  bool test(std::string_view input, std::optional<std::string_view> base = std::nullopt) const {
    return exec(input, base).has_value();
  }
  std::optional<UrlPatternResult> exec(const Url& url) const;
  std::optional<UrlPatternResult> exec(std::string_view input, std::optional<std::string_view> base = std::nullopt) const;
  // Matches a dictionary of components; nullopt also when its members do not canonicalize.
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The normalized pattern string of each component.
  const std::string& protocol() const { return protocol_.pattern; }
  const std::string& username() const { return username_.pattern; }
  const std::string& password() const { return password_.pattern; }
  const std::string& hostname() const { return hostname_.pattern; }
  const std::string& port() const { return port_.pattern; }
  const std::string& pathname() const { return pathname_.pattern; }
  const std::string& search() const { return search_.pattern; }
  const std::string& hash() const { return hash_.pattern; }
  bool has_regexp_groups() const;

  struct Component {
    std::string pattern;
    std::shared_ptr<const url_detail::PatternRegex> regex;  // shared: patterns are copied freely
    std::vector<std::string> group_names;
    bool has_regexp_groups = false;
  };

 private:
  struct Values {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
  };
  std::optional<UrlPatternResult> match(const Values& values) const;

  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// The URL pattern of an origin text: read as a constructor string; an absent or empty query
// or fragment becomes "*", an absent, empty or "/" path becomes "*"; a default port counts as
// none.
Result<UrlPattern> parse_origin_pattern(std::string_view origin_text);

}  // namespace platform
