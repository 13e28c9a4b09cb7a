// Any bytes: a parse error or a URL, never a crash. The first line is also tried as a base
// for the rest, and a URL's serialization must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/values/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = platform::Url::parse(text);
  if (url) {
    (void)url->host();
    (void)url->origin();
    (void)url->pathname();
    auto again = platform::Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
  }
  const auto newline = text.find('\n');
  if (newline != std::string_view::npos) {
    auto base = platform::Url::parse(text.substr(0, newline));
    if (base) (void)platform::Url::parse(text.substr(newline + 1), &base.value());
  }
  (void)platform::domain_to_ascii(text);
  (void)platform::domain_to_ascii(text, true);
  return 0;
}
