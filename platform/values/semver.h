// Semantic versions: strict grammar, precedence ordering, build metadata kept but ignored when
// ordering.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace platform {

// One dot-separated part of a pre-release: a number without leading zeros, or any other text of
// ASCII letters, digits and hyphens.
class PreReleaseIdentifier {
 public:
  static PreReleaseIdentifier numeric(std::uint64_t number) { return PreReleaseIdentifier(number); }
  static PreReleaseIdentifier alphanumeric(std::string text) { return PreReleaseIdentifier(std::move(text)); }

  bool is_numeric() const { return value_.index() == 0; }
  std::uint64_t number() const { return std::get<0>(value_); }
  const std::string& text() const { return std::get<1>(value_); }
  std::string to_string() const;

  bool operator==(const PreReleaseIdentifier&) const = default;
  // Numbers compare numerically and sort before texts; texts compare by ASCII byte order.
  friend std::strong_ordering operator<=>(const PreReleaseIdentifier& a, const PreReleaseIdentifier& b);

 private:
  explicit PreReleaseIdentifier(std::uint64_t n) : value_(n) {}
  explicit PreReleaseIdentifier(std::string s) : value_(std::move(s)) {}
  std::variant<std::uint64_t, std::string> value_;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<PreReleaseIdentifier> pre;
  std::vector<std::string> build;

  // The whole text must be one version: no surrounding blanks, no "v" prefix.
  static Result<SemVer> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: numbers first, then a version without pre-release ranks above one with it, then
  // identifier by identifier, a longer list ranking above its own prefix. Build is ignored.
  friend std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

  // Equality includes the build; ordering is by precedence only, so two versions that differ
  // only in their build are neither equal nor ordered.
  bool operator==(const SemVer&) const = default;
  friend bool operator<(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) < 0; }
  friend bool operator>(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) > 0; }
  friend bool operator<=(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) <= 0; }
  friend bool operator>=(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) >= 0; }
};

// Also reachable by qualified name, not only through argument-dependent lookup.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace platform
