// Any bytes as pattern text (first line) and input (second line): a parse error, a match or
// no match, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/values/label_pattern.h"
#include "platform/values/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  // Without a newline, substr(0, npos) takes the whole text as the pattern and the input stays
  // empty.
  const std::string_view pattern_text = text.substr(0, newline);
  const std::string_view input = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  // A relative pattern text is resolved against this base URL.
  if (auto pattern = platform::UrlPattern::parse(pattern_text, std::string_view("https://base.example/dir/"))) {
    (void)pattern->exec(input);
    // The same input goes into both hostname and pathname, so one text is tried against two
    // components.
    platform::UrlPatternInit init;
    init.pathname = std::string(input);
    init.hostname = std::string(input);
    (void)pattern->exec(init);
  }
  if (auto origin = platform::parse_origin_pattern(pattern_text)) (void)origin->test(input);
  // Here the second line is the search component of the pattern itself, with the first line as its
  // pathname.
  platform::UrlPatternInit init;
  init.pathname = std::string(pattern_text);
  init.search = std::string(input);
  if (auto pattern = platform::UrlPattern::parse(init, {true})) (void)pattern->test(input);
  if (auto label = platform::parse_label_pattern(pattern_text)) (void)label->matches(input);
  return 0;
}
