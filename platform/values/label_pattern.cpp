/*
 * Compiles a glob pattern into a list of elements and matches whole labels against it. parse keeps
 * the original text, which is all that equality compares. Both the pattern and the label are
 * decoded to code points the same way, so a multibyte character counts as one for "?" and in sets.
 */
#include "platform/values/label_pattern.h"

#include "platform/values/url_internal.h"
#include "platform/values/url_pattern_regex.h"

namespace platform {

Result<LabelPattern> LabelPattern::parse(std::string_view pattern) {
  LabelPattern result;
  result.text_ = std::string(pattern);
  const std::u32string s = url_detail::decode_utf8(url_detail::sanitize_utf8(pattern));
  for (std::size_t i = 0; i < s.size(); ++i) {
    Element e{};
    if (s[i] == '*') {
      // Runs of "*" mean the same as one; keeping one keeps matching linear.
      if (!result.elements_.empty() && result.elements_.back().kind == Element::Kind::any_run) continue;
      e.kind = Element::Kind::any_run;
    } else if (s[i] == '?') {
      e.kind = Element::Kind::any_one;
    } else if (s[i] == '[') {
      e.kind = Element::Kind::set;
      std::size_t j = i + 1;
      // A "!" or "^" directly after "[" inverts the set.
      if (j < s.size() && (s[j] == '!' || s[j] == '^')) {
        e.negated = true;
        ++j;
      }
      bool first = true;
      // `first` lets a "]" right after the opening (or after the negation) be a member instead of
      // the close. Example: "[]a]" holds "]" and "a".
      while (j < s.size() && (s[j] != ']' || first)) {
        char32_t lo = s[j];
        char32_t hi = lo;
        // A "-" directly before the closing "]" is literal. Example: "[a-]" holds "a" and "-".
        if (j + 2 < s.size() && s[j + 1] == '-' && s[j + 2] != ']') {
          hi = s[j + 2];
          if (hi < lo) return Error{"invalid label pattern: range out of order"};
          j += 2;
        }
        e.ranges.emplace_back(lo, hi);
        ++j;
        first = false;
      }
      // The end was reached with no closing "]"; "[" and "[]" both fail here.
      if (j >= s.size()) return Error{"invalid label pattern: unterminated ["};
      // i stops on the "]", and the loop's ++i steps past it.
      i = j;
    } else {
      e.kind = Element::Kind::literal;
      e.c = s[i];
    }
    result.elements_.push_back(std::move(e));
  }
  return result;
}

bool LabelPattern::matches(std::string_view label) const {
  const std::u32string s = url_detail::decode_utf8(url_detail::sanitize_utf8(label));
  auto one = [&](const Element& e, char32_t c) {
    switch (e.kind) {
      case Element::Kind::literal: return e.c == c;
      case Element::Kind::any_one: return true;
      case Element::Kind::set: {
        bool in = false;
        // Ranges are inclusive; comparing with `negated` flips the result for "[!...]".
        for (const auto& [lo, hi] : e.ranges) in = in || (c >= lo && c <= hi);
        return in != e.negated;
      }
      // A run element never consumes a character here; the loop below handles it.
      case Element::Kind::any_run: return false;
    }
    return false;
  };
  // Greedy matching that backtracks only to the latest "*": linear enough, no recursion.
  std::size_t p = 0, t = 0;
  // star_p is the latest "*" element and star_t the label position from which it currently
  // matches.
  std::size_t star_p = std::string::npos, star_t = 0;
  while (t < s.size()) {
    if (p < elements_.size() && elements_[p].kind == Element::Kind::any_run) {
      star_p = p++;
      star_t = t;
    } else if (p < elements_.size() && one(elements_[p], s[t])) {
      ++p;
      ++t;
    } else if (star_p != std::string::npos) {
      // On a mismatch the latest "*" takes one more character and matching resumes after it.
      // Example: "a*c" on "abc" first tries "*" as empty, fails at "b", then lets "*" take "b".
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < elements_.size() && elements_[p].kind == Element::Kind::any_run) ++p;
  // Trailing "*"s match the empty rest. So "*" matches an empty label, and an empty pattern
  // matches only an empty label.
  return p == elements_.size();
}

Result<LabelPattern> parse_label_pattern(std::string_view pattern) { return LabelPattern::parse(pattern); }

}  // namespace platform
