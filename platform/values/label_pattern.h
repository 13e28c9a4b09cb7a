// Glob-style patterns on window and webview labels: "*" any run of characters, "?" one
// character, "[...]" one character of a set ("[!...]" or "[^...]" outside it, "a-z" ranges).
// A pattern matches the whole label; one without wildcards matches exactly that label.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform {

class LabelPattern {
 public:
  static Result<LabelPattern> parse(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

  bool operator==(const LabelPattern& other) const { return text_ == other.text_; }

 private:
  struct Element {
    enum class Kind { literal, any_one, any_run, set };
    Kind kind;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

  std::string text_;
  std::vector<Element> elements_;
};

Result<LabelPattern> parse_label_pattern(std::string_view pattern);

}  // namespace platform
