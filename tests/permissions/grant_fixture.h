// The grant as the configuration makes it, for deployment origins of the tests' own.
#pragma once

#include <string>
#include <string_view>

#include "config/permissions.h"

namespace permissions_test {

inline constexpr std::string_view kServiceOrigin = "https://service.test";
inline constexpr std::string_view kSecondOrigin = "https://second.test";

inline const platform::shell::PermissionGrant& configured_grant() {
  static const platform::shell::PermissionGrant grant = platform::shell::assemble_permission_grant(
      casewarden::build_permission_catalogue(), casewarden::build_grant_tables(kServiceOrigin, kSecondOrigin));
  return grant;
}

inline platform::Url url(std::string_view text) {
  auto parsed = platform::Url::parse(text);
  if (!parsed.ok()) throw std::runtime_error("bad test URL " + std::string(text) + ": " + parsed.error().display());
  return std::move(parsed).value();
}

// "L", "S" or "T" for the origin an entry admits (by testing the deployment origins' pages),
// followed by its scope id if it has one.
inline std::string signature(const platform::shell::GrantEntry& entry) {
  std::string s;
  if (entry.origin.is_local()) {
    s = "L";
  } else if (entry.origin.remote_pattern()->test(url(std::string(kServiceOrigin) + "/"))) {
    s = "S";
  } else if (entry.origin.remote_pattern()->test(url(std::string(kSecondOrigin) + "/"))) {
    s = "T";
  } else {
    s = "?";
  }
  if (entry.scope_id) s += std::to_string(*entry.scope_id);
  return s;
}

}  // namespace permissions_test
