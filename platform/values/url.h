// URLs as web pages and browsers read them: the WHATWG URL parser, its serializer and the
// component getters of the URL API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform {

class Url {
 public:
  // Parses input against an optional base. Errors carry a short display text such as
  // "relative URL without a base", "invalid domain character" or "invalid port number".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string scheme() const { return scheme_; }
  std::string protocol() const { return scheme_ + ":"; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  // The serialized host with ":" and the port when there is one; "" without a host.
  std::string host() const;
  std::string hostname() const { return host_.value_or(std::string()); }
  // Absent when the URL has no port; a scheme's default port is never stored.
  std::optional<std::uint16_t> port() const { return port_; }
  std::string pathname() const;
  std::string search() const;  // "?" + query, or "" for a null or empty query
  std::string hash() const;    // "#" + fragment, or "" for a null or empty fragment
  std::optional<std::string> query() const { return query_; }
  std::optional<std::string> fragment() const { return fragment_; }
  // ASCII serialization of the origin; "null" for an opaque origin.
  std::string origin() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool has_host() const { return host_.has_value(); }
  bool is_special() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;

  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // an opaque path is held as its single item
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Domain to ASCII (UTS #46 processing through libidn2, as the URL parser uses it). be_strict
// applies the STD3 rules and the DNS length limits.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// The scheme's default port (80 for "http", ...), absent for schemes without one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace platform
