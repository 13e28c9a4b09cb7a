// The regular expressions that URL pattern components compile to: the ECMAScript syntax of the
// "v" flag, matched by a Pike VM over code points (time linear in the input, no recursion
// on the input, so no text can blow the stack). Capture groups written "(" capture; named
// groups inside a custom regexp are matched but not reported, since only the pattern's own
// parts name the results. Back-references and look-around are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::url_detail {

class PatternRegex {
 public:
  static Result<PatternRegex> compile(std::string_view pattern, bool ignore_case);

  // Matches the whole input; the captures in order, absent for groups that took no part.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view input) const;
  bool test(std::string_view input) const { return match(input).has_value(); }
  std::size_t capture_count() const { return captures_; }

  struct Instruction {
    enum class Op : std::uint8_t { character, any, set, split, jump, save, line_begin, line_end,
                                   word_boundary, not_word_boundary, progress_mark,
                                   progress_check, match };
    Op op;
    char32_t c = 0;
    int x = 0;
    int y = 0;
  };
  using Ranges = std::vector<std::pair<char32_t, char32_t>>;

 private:
  std::vector<Instruction> program_;
  std::vector<Ranges> sets_;
  std::size_t captures_ = 0;
  std::size_t slots_ = 0;  // capture slots, then one per loop for its empty-iteration check
  bool ignore_case_ = false;
};

// Decodes UTF-8 (already well-formed) into code points.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);

}  // namespace platform::url_detail
