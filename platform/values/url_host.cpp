/*
 * Turns the host part of a URL into its serialized form: bracketed IPv6, dotted-decimal IPv4,
 * lowercased or IDNA-converted domains, and percent-encoded opaque hosts. parse_host picks the
 * path: brackets go to the IPv6 parser, opaque hosts are checked for forbidden characters and
 * encoded, and everything else is percent-decoded, cleaned to valid UTF-8, converted by
 * domain_to_ascii and then checked for forbidden characters. A domain whose last label looks
 * numeric is reparsed as IPv4. The UTF-8 cleaning and percent coding helpers in url_detail are
 * shared with the rest of the URL parser.
 */
#include "platform/values/url_host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/values/url.h"
#include "platform/values/url_internal.h"

namespace platform {

namespace url_detail {

// Replaces each ill-formed UTF-8 sequence with one replacement sequence and copies well-formed
// sequences unchanged. For example, E0 followed by 80 gives two replacements: 80 is below E0's
// lower bound A0, and the lone 80 is then not a lead byte.
std::string sanitize_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int needed = 0;
    // Bounds for the second byte only; the narrowed ranges after E0, ED, F0 and F4 reject overlong
    // forms, surrogates and values above the Unicode maximum.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    bool ok = true;
    while (seen < needed) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      const auto n = static_cast<unsigned char>(s[j]);
      if (n < lower || n > upper) {
        ok = false;
        break;
      }
      // Every byte after the second must lie in 80 to BF.
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      // One replacement covers the whole valid prefix just read; i moves to j, so the byte that
      // failed is examined again as a possible lead byte.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

namespace {

// The sets are nested: each later set is the previous one plus a few characters, so a set check
// falls through to the next larger set. Bytes outside 0x20 to 0x7E, which include DEL and all
// non-ASCII bytes, are in every set.
bool in_set(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == PercentEncodeSet::c0_control) return false;
  if (set == PercentEncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == PercentEncodeSet::query) return query;
  if (set == PercentEncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == PercentEncodeSet::path) return path;
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
  if (set == PercentEncodeSet::userinfo) return userinfo;
  return userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Appends to out rather than returning a new string, using uppercase hex, so a space becomes "%20"
// in every set but c0_control.
void percent_encode_append(std::string& out, std::string_view input, PercentEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// A '%' that is not followed by two hex digits is copied literally, so "%G1" stays as it is.
// Decoded bytes are not checked for UTF-8 validity here.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace url_detail

namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Assumes c is a hex digit; any other value maps through the uppercase branch, so callers test the
// character first.
int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// --- IPv4 -------------------------------------------------------------------------------------

// Parses one dotted part; values are clamped just above 2^32, which is failure anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex, and any other leading zero selects octal. "0x" alone leaves an empty
  // input and yields 0, while "08" fails because 8 is not an octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping at 2^33 keeps value * 16 inside 64 bits, and every capped value still fails the
    // later range checks.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part, so callers may use back() without a check; "" gives [""] and
// "a." gives ["a", ""].
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing dot is ignored, so "1.2.3." counts as numeric and so does "0x" alone. "example.com"
// and the empty string do not.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Only one trailing empty part is dropped; "1..2" still fails because the empty middle part does
  // not parse.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error{"invalid IPv4 address"};
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Error{"invalid IPv4 address"};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error{"invalid IPv4 address"};
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return Error{"invalid IPv4 address"};
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  // compress records the piece index where "::" appeared, and -1 means none. Pieces after it are
  // shifted to the end of the array afterwards.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const Error invalid{"invalid IPv6 address"};
  auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; };
  auto hex = [](int ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); };

  // A leading colon is only valid as part of "::".
  if (c() == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return invalid;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) return invalid;
    if (c() == ':') {
      if (compress != -1) return invalid;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex(c())) {
      value = value * 16 + static_cast<unsigned>(hex_digit(c()));
      ++p;
      ++length;
    }
    // Hex digits followed by '.' are read again as the start of a dotted-decimal tail, which must
    // fill the last two pieces, so piece_index may be at most 6.
    if (c() == '.') {
      if (length == 0) return invalid;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return invalid;
      int numbers_seen = 0;
      while (c() != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!(c() >= '0' && c() <= '9')) return invalid;
        while (c() >= '0' && c() <= '9') {
          int number = c() - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A decimal part with a leading zero, such as "01", is rejected.
            return invalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        // Two decimal numbers make one 16-bit piece: the first becomes the high byte and the
        // second the low byte.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid;
      break;
    } else if (c() == ':') {
      ++p;
      // A single trailing colon after a piece, as in "1:", is rejected.
      if (c() == -1) return invalid;
    } else if (c() != -1) {
      return invalid;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // For "1::2", pieces 0 and 2 hold 1 and 2 and compress is 2. The single swap moves 2 into piece
  // 7, leaving [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid;
  }

  // Serialize, compressing the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so a single zero piece is never compressed. The strict comparison keeps
  // the first of equally long runs.
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const auto v = address[static_cast<std::size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    // The compressed run prints "::" at the start, or ":" after the previous piece's own colon.
    // For [1,0,0,0,0,0,0,2] the output is "[1::2]".
    if (best_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble always prints, so a zero piece is
      // "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Domains ----------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The "xn--" test ignores case only in the letters.
bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Splits on the full stop and the three other code points that UTS #46 maps to it.
std::vector<std::string_view> split_labels(std::string_view s) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 0;
    if (s[i] == '.') {
      width = 1;
    } else if (s.compare(i, 3, "\xE3\x80\x82") == 0 || s.compare(i, 3, "\xEF\xBC\x8E") == 0 ||
               s.compare(i, 3, "\xEF\xBD\xA1") == 0) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    // A trailing separator adds an empty last label, which keeps the final dot when the labels are
    // joined again.
    labels.push_back(s.substr(start, i - start));
    i += width;
    start = i;
  }
  labels.push_back(s.substr(start));
  return labels;
}

// Without strict rules, ASCII labels without the ACE prefix skip libidn2 and are only lowercased.
// All other labels go through idn2_to_ascii_8z with nontransitional processing after NFC
// normalization.
Result<std::string> label_to_ascii(std::string_view label, bool be_strict) {
  if (label.empty()) return std::string();
  if (is_ascii(label) && !starts_with_ace_prefix(label) && !be_strict) {
    // Labels of a domain that has other, non-ASCII labels.
    std::string out(label);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::string input(label);
  char* output = nullptr;
  int flags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;
  if (be_strict) flags |= IDN2_USE_STD3_ASCII_RULES;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, flags);
  if (rc != IDN2_OK) {
    // libidn2 allocates output, so it is released with idn2_free on both the failure path and the
    // success path.
    if (output != nullptr) idn2_free(output);
    return Error{"invalid domain"};
  }
  std::string out(output);
  idn2_free(output);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

// The input is cleaned to valid UTF-8 first, and each label is converted on its own and joined
// with '.'. An empty result is an error in both modes.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  const std::string sanitized = url_detail::sanitize_utf8(domain);
  // An all-ASCII domain is only lowercased, punycode labels included; the test data of the
  // web platform holds browsers to that.
  if (!be_strict && is_ascii(sanitized)) {
    std::string out = sanitized;
    for (char& c : out) c = ascii_lower(c);
    if (out.empty()) return Error{"empty host"};
    return out;
  }
  if (be_strict) {
    // The STD3 rules leave ASCII letters, digits and hyphens; libidn2 drops some others
    // instead of refusing them.
    for (char c : sanitized) {
      const auto u = static_cast<unsigned char>(c);
      const bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
      if (!ok) return Error{"invalid domain character"};
    }
  }
  std::string result;
  bool first = true;
  for (auto label : split_labels(sanitized)) {
    auto ascii = label_to_ascii(label, be_strict);
    if (!ascii) return ascii.error();
    if (!first) result.push_back('.');
    first = false;
    result += ascii.value();
  }
  // Strict limits ignore one trailing dot: at most 253 characters in total and 1 to 63 per label,
  // so "a..b" fails.
  if (be_strict) {
    std::string_view trimmed = result;
    if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.empty() || trimmed.size() > 253) return Error{"invalid domain"};
    for (auto label : split_dots(trimmed)) {
      if (label.empty() || label.size() > 63) return Error{"invalid domain"};
    }
  }
  if (result.empty()) return Error{"empty host"};
  return result;
}

namespace url_host {

// The IPv6 path passes the text between the brackets, so "[::1]" is parsed as "::1".
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error{"invalid IPv6 address"};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input) {
      // '%' is not a forbidden host character, so existing escapes in an opaque host are kept,
      // while bytes outside printable ASCII are percent-encoded.
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return Error{"invalid host character"};
    }
    std::string out;
    url_detail::percent_encode_append(out, input, url_detail::PercentEncodeSet::c0_control);
    return out;
  }
  // Decoding happens before domain conversion, so "%41" is read as "A" and comes out lowercased.
  const std::string domain = url_detail::sanitize_utf8(url_detail::percent_decode(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return ascii.error();
  for (char c : ascii.value()) {
    // This check runs on the converted result, so forbidden characters produced by decoding, such
    // as a decoded space, are still rejected.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return Error{"invalid domain character"};
  }
  if (ends_in_a_number(ascii.value())) return parse_ipv4(ascii.value());
  return ascii;
}

}  // namespace url_host
}  // namespace platform
