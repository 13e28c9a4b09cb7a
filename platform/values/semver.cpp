/*
 * Parses semantic version text with a small cursor parser, renders versions back to text, and
 * orders them by precedence. Each parser step returns an empty string on success or an error
 * message. run calls the steps in grammar order (major, dot, minor, dot, patch, then an optional
 * pre-release after "-" and optional build after "+") and wraps the first message in an Error.
 * Precedence compares the three numbers, then release against pre-release, then identifier lists.
 */
#include "platform/values/semver.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

std::string describe(char c) {
  auto byte = static_cast<unsigned char>(c);
  // Printable ASCII is shown quoted and any other byte as hex, so messages never carry raw control
  // or non-ASCII bytes.
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02x", byte);
  return buf;
}

// Digits only, already known non-empty; false on overflow.
bool to_u64(std::string_view digits, std::uint64_t& out) {
  // The check comes before the multiply: v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10.
  // Example: for 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, which
  // passes; with d = 6 the bound is 1844674407370955160, so it fails.
  std::uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<SemVer> run() {
    if (s_.empty()) return Error{"empty string, expected a semantic version"};
    SemVer v;
    if (auto e = number("major", v.major); !e.empty()) return Error{e};
    if (auto e = dot("major"); !e.empty()) return Error{e};
    if (auto e = number("minor", v.minor); !e.empty()) return Error{e};
    if (auto e = dot("minor"); !e.empty()) return Error{e};
    if (auto e = number("patch", v.patch); !e.empty()) return Error{e};
    // A plain "1.2.3" ends here.
    if (at_end()) return v;
    if (peek() == '-') {
      ++i_;
      if (auto e = pre_release(v.pre); !e.empty()) return Error{e};
    }
    // Build metadata may follow the patch number directly or come after a pre-release.
    if (!at_end() && peek() == '+') {
      ++i_;
      if (auto e = build(v.build); !e.empty()) return Error{e};
    }
    // Example: "1.2.3 " fails with "unexpected character ' ' after patch version number".
    if (!at_end()) return Error{"unexpected character " + describe(peek()) + " after " + last_part(v)};
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Only called after at_end() has been checked.
  char peek() const { return s_[i_]; }

  // Names the part that a leftover character follows, for the error message.
  static std::string last_part(const SemVer& v) {
    if (!v.build.empty()) return "build metadata";
    if (!v.pre.empty()) return "pre-release identifier";
    return "patch version number";
  }

  // Returns an empty string on success and leaves i_ on the first non-digit.
  std::string number(const char* part, std::uint64_t& out) {
    std::size_t start = i_;
    while (!at_end() && is_digit(peek())) ++i_;
    std::string_view digits = s_.substr(start, i_ - start);
    if (digits.empty()) {
      if (at_end()) return std::string("unexpected end of input while parsing ") + part + " version number";
      return "unexpected character " + describe(peek()) + " while parsing " + part + " version number";
    }
    // "0" is accepted but "01" is not.
    if (digits.size() > 1 && digits[0] == '0')
      return std::string("invalid leading zero in ") + part + " version number";
    if (!to_u64(digits, out)) return std::string(part) + " version number is too large";
    return {};
  }

  std::string dot(const char* after) {
    if (at_end()) return std::string("unexpected end of input after ") + after + " version number, expected '.'";
    if (peek() != '.') {
      return "unexpected character " + describe(peek()) + " after " + after + " version number, expected '.'";
    }
    ++i_;
    return {};
  }

  // Reads one dot-separated identifier up to '.', '+' or the end.
  std::string segment(const char* what, std::string_view& out) {
    // "-" is an identifier character and does not end a segment, so "rc-1" is one identifier.
    std::size_t start = i_;
    while (!at_end() && peek() != '.' && peek() != '+') {
      if (!is_identifier_char(peek())) return "unexpected character " + describe(peek()) + " in " + what;
      ++i_;
    }
    out = s_.substr(start, i_ - start);
    // Catches "1.2.3-", "1.2.3-a..b" and "1.2.3+".
    if (out.empty()) return std::string("empty identifier segment in ") + what;
    return {};
  }

  std::string pre_release(std::vector<PreReleaseIdentifier>& pre) {
    const char* what = "pre-release identifier";
    for (;;) {
      std::string_view seg;
      if (auto e = segment(what, seg); !e.empty()) return e;
      bool numeric = true;
      // An identifier made only of digits is numeric. It cannot be empty, because segment()
      // rejects that.
      for (char c : seg) numeric = numeric && is_digit(c);
      if (numeric) {
        // The leading-zero rule applies only to numeric identifiers; "0a" is alphanumeric and
        // allowed.
        if (seg.size() > 1 && seg[0] == '0') return std::string("invalid leading zero in ") + what;
        std::uint64_t n = 0;
        if (!to_u64(seg, n)) return "numeric pre-release identifier is too large";
        pre.push_back(PreReleaseIdentifier::numeric(n));
      } else {
        pre.push_back(PreReleaseIdentifier::alphanumeric(std::string(seg)));
      }
      // A "+" or the end closes the pre-release; run() then looks for the build.
      if (at_end() || peek() != '.') return {};
      ++i_;
    }
  }

  std::string build(std::vector<std::string>& out) {
    const char* what = "build metadata";
    for (;;) {
      std::string_view seg;
      if (auto e = segment(what, seg); !e.empty()) return e;
      // Build identifiers stay text, and leading zeros are allowed in them.
      out.emplace_back(seg);
      if (at_end()) return {};
      // A second "+" inside the build is an error.
      if (peek() == '+') return "unexpected character " + describe(peek()) + " in " + what;
      ++i_;  // '.'
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Compares element by element; when all shared elements are equal, the shorter list ranks lower.
// So "alpha" < "alpha.1".
template <class T>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = a[i] <=> b[i]; c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string PreReleaseIdentifier::to_string() const { return is_numeric() ? std::to_string(number()) : text(); }

std::strong_ordering operator<=>(const PreReleaseIdentifier& a, const PreReleaseIdentifier& b) {
  // A numeric identifier ranks below any alphanumeric one, whatever its value.
  if (a.is_numeric() != b.is_numeric())
    return a.is_numeric() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_numeric()) return a.number() <=> b.number();
  // Byte order, so "B" < "a". compare() returns an int, and <=> 0 turns it into a strong_ordering.
  return a.text().compare(b.text()) <=> 0;
}

Result<SemVer> SemVer::parse(std::string_view text) { return Parser(text).run(); }

// Numbers are written without leading zeros, which the parser also requires, so parsed text
// without other differences renders back the same.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    s += i == 0 ? '-' : '.';
    s += pre[i].to_string();
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    s += i == 0 ? '+' : '.';
    s += build[i];
  }
  return s;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // The build lists are never compared here.
  return compare_lists(a.pre, b.pre);
}

}  // namespace platform
