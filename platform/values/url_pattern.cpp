/*
 * Compiles URL patterns into per-component regular expressions and matches URLs against them. A
 * constructor string is cut into components by ConstructorStringParser, a state machine over
 * lenient tokens. A dictionary instead goes through process_init, which fills gaps from a base
 * URL. UrlPattern::parse then compiles the eight components in a fixed order. The protocol comes
 * first because its compiled regex decides which pathname options and encoder apply. Each
 * component runs through tokenize, PatternParser, generate_regexp and generate_pattern_string,
 * which yield a regex, its ordered group names and a normalized pattern string. match tests every
 * component and pairs captures with names by position.
 */
#include "platform/values/url_pattern.h"

#include <array>
#include <functional>

#include "platform/values/url_internal.h"
#include "platform/values/url_pattern_regex.h"

namespace platform {

namespace {

using url_detail::PatternRegex;
using url_detail::append_utf8;
using url_detail::decode_utf8;

using Encoder = std::function<Result<std::string>(std::string_view)>;

// The reserve is only a lower bound: each non-ASCII code point appends two to four bytes, so the
// string can grow past it.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Identifier code points for group names. Non-ASCII code points are taken as letters, except
// spaces, separators and the punctuation blocks, which no identifier may hold.
bool is_valid_name_code_point(char32_t c, bool first) {
  // In ASCII, letters, '$' and '_' may appear anywhere in a name, while digits are accepted only
  // after the first code point.
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_') return true;
    return !first && is_ascii_digit(c);
  }
  // The zero-width non-joiner and joiner may continue a name but never start one.
  if (c == 0x200C || c == 0x200D) return !first;
  // Below 0xC0 outside ASCII, only the three code points 0xAA, 0xB5 and 0xBA are accepted;
  // controls, spaces and Latin-1 punctuation are rejected.
  if (c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  // Arrows, technical and geometric symbol blocks and the emoji planes are rejected, even though
  // other non-ASCII code points default to letters.
  if ((c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF)) return false;  // symbols, emoji
  // These ranges cover the ogham space mark, general and supplemental punctuation, the first CJK
  // symbols, the byte order mark, the specials block and surrogates.
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x2E00 && c <= 0x2E7F) ||
      (c >= 0x3000 && c <= 0x3003) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return false;
  }
  return true;
}

// --- Tokenizer -----------------------------------------------------------------------------------

enum class TokenType { open, close, regexp, name, character, escaped_character, other_modifier, asterisk, end, invalid_character };

// index is the code-point offset where the token starts in the input. value holds UTF-8 text that
// may be only part of that span: a name token omits its ':', and a regexp token omits both
// parentheses.
struct Token {
  TokenType type;
  std::size_t index;
  std::string value;
};

enum class TokenizePolicy { strict, lenient };

// One pass over code points that always advances, because every token is added through add, which
// moves index to next. The strict policy returns an error on the first malformed construct. The
// lenient policy records it as an invalid_character token and keeps going. In both modes a
// successful result always ends with an end token.
Result<std::vector<Token>> tokenize(const std::u32string& input, TokenizePolicy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  const std::size_t size = input.size();
  // The token's index is taken before index moves to next. This lets the value be a sub-range
  // distinct from the consumed span, for example the name without its ':'.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, to_utf8(std::u32string_view(input).substr(value_pos, value_len))});
    index = next;
  };
  auto add_default = [&](TokenType type, std::size_t next, std::size_t value_pos) {
    add(type, next, value_pos, next - value_pos);
  };
  // Returns false when the error ends tokenizing (strict policy).
  auto error = [&](std::size_t next, std::size_t value_pos) {
    if (policy == TokenizePolicy::strict) return false;
    add_default(TokenType::invalid_character, next, value_pos);
    return true;
  };
  const Error invalid{"invalid URL pattern"};

  while (index < size) {
    const char32_t c = input[index];
    const std::size_t next = index + 1;
    if (c == '*') {
      add_default(TokenType::asterisk, next, index);
      continue;
    }
    if (c == '+' || c == '?') {
      add_default(TokenType::other_modifier, next, index);
      continue;
    }
    if (c == '\\') {
      // A backslash as the last code point has nothing to escape. Lenient mode turns it into an
      // invalid token whose value is "\".
      if (index == size - 1) {
        if (!error(next, index)) return invalid;
        continue;
      }
      // Consumes the backslash and the escaped code point. The value is only the escaped code
      // point, so "\*" yields escaped_character "*".
      add(TokenType::escaped_character, next + 1, next, 1);
      continue;
    }
    if (c == '{') {
      add_default(TokenType::open, next, index);
      continue;
    }
    if (c == '}') {
      add_default(TokenType::close, next, index);
      continue;
    }
    if (c == ':') {
      // Scans the name greedily; only the code point right after ':' is checked as a first code
      // point. For example ":id/x" yields name "id" and tokenizing resumes at '/'.
      std::size_t name_position = next;
      const std::size_t name_start = name_position;
      while (name_position < size && is_valid_name_code_point(input[name_position], name_position == name_start)) {
        ++name_position;
      }
      // A ':' not followed by a name code point is malformed. In lenient mode the invalid token is
      // just the ':' itself.
      if (name_position <= name_start) {
        if (!error(name_start, index)) return invalid;
        continue;
      }
      add(TokenType::name, name_position, name_start, name_position - name_start);
      continue;
    }
    // Scans a custom regexp up to its matching ')'. It rejects any non-ASCII code point, a leading
    // '?' and a trailing backslash. Each nested '(' must be directly followed by '?'. The result
    // therefore can hold no capturing group of its own, which keeps generate_regexp at one capture
    // per part.
    if (c == '(') {
      int depth = 1;
      std::size_t regexp_position = next;
      const std::size_t regexp_start = regexp_position;
      bool failed = false;
      while (regexp_position < size) {
        const char32_t rc = input[regexp_position];
        if (rc >= 0x80 || (regexp_position == regexp_start && rc == '?')) {
          failed = true;
          break;
        }
        if (rc == '\\') {
          if (regexp_position == size - 1 || input[regexp_position + 1] >= 0x80) {
            failed = true;
            break;
          }
          // An escape consumes two code points, so an escaped parenthesis never changes depth.
          regexp_position += 2;
          continue;
        }
        if (rc == ')') {
          --depth;
          if (depth == 0) {
            // Steps past the closing ')' so that the token ends after it.
            ++regexp_position;
            break;
          }
        } else if (rc == '(') {
          ++depth;
          if (regexp_position == size - 1 || input[regexp_position + 1] != '?') {
            failed = true;
            break;
          }
        }
        ++regexp_position;
      }
      if (failed) {
        if (!error(regexp_start, index)) return invalid;
        continue;
      }
      // A nonzero depth means the input ran out before the group closed.
      if (depth != 0) {
        if (!error(regexp_start, index)) return invalid;
        continue;
      }
      // Worked example: for "(\d+)" at offset 0, regexp_start is 1. The closing ')' at 4 leaves
      // regexp_position at 5. The length is 5-1-1 = 3 and the value is "\d+".
      const std::size_t regexp_length = regexp_position - regexp_start - 1;
      // An empty group "()" is rejected like any other malformed regexp.
      if (regexp_length == 0) {
        if (!error(regexp_start, index)) return invalid;
        continue;
      }
      add(TokenType::regexp, regexp_position, regexp_start, regexp_length);
      continue;
    }
    add_default(TokenType::character, next, index);
  }
  // The end token's index equals the input size. ConstructorStringParser relies on this to slice
  // the last component up to the input's end.
  tokens.push_back({TokenType::end, index, std::string()});
  return tokens;
}

// --- Pattern strings -----------------------------------------------------------------------------

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

// For fixed_text, value is encoded literal text and name is empty. For regexp, value is the regexp
// source. Both wildcard types keep value empty and rebuild it from the options when needed.
// Unnamed groups get decimal names starting at "0". prefix and suffix are stored already encoded.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier = Modifier::none;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// The delimiter is the code point the segment wildcard may not match. prefix is the one character
// that, written right before a group, becomes that group's prefix instead of literal text.
struct Options {
  std::string delimiter;  // one code point or empty
  std::string prefix;
  bool ignore_case = false;
};

const char* modifier_text(Modifier m) {
  switch (m) {
    case Modifier::optional: return "?";
    case Modifier::zero_or_more: return "*";
    case Modifier::one_or_more: return "+";
    default: return "";
  }
}

// Works byte by byte. UTF-8 lead and continuation bytes are at least 0x80 and never in the set, so
// multi-byte text passes through unchanged.
std::string escape_regexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Escapes the characters that have meaning in pattern syntax, so literal text can be written back
// into a pattern string and re-read as the same text.
std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// For the pathname delimiter this yields "[^\/]+?"; with an empty delimiter it yields "[^]+?".
std::string segment_wildcard_regexp(const Options& options) {
  return "[^" + escape_regexp(options.delimiter) + "]+?";
}

constexpr std::string_view kFullWildcard = ".*";

class PatternParser {
 public:
  // options_ is a reference, so the Options passed in must outlive the parser; compile_component
  // keeps it alive for the whole run() call.
  PatternParser(std::vector<Token> tokens, const Options& options, Encoder encode)
      : tokens_(std::move(tokens)), options_(options), encode_(std::move(encode)),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each pass first tries a character, then a name, then a regexp or bare asterisk. If a group
  // follows, the character becomes its prefix only when it equals options_.prefix; otherwise it is
  // literal text. For example, in the pathname "/:id" the '/' becomes the prefix of group "id". In
  // "a:id", 'a' is appended to pending_ and flushed as fixed text.
  Result<std::vector<Part>> run() {
    while (index_ < tokens_.size()) {
      const Token* char_token = consume(TokenType::character);
      const Token* name_token = consume(TokenType::name);
      const Token* regexp_token = consume_regexp_or_wildcard(name_token);
      if (name_token != nullptr || regexp_token != nullptr) {
        std::string prefix = char_token != nullptr ? char_token->value : std::string();
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Pending text is flushed first so that fixed text stays ahead of the group in parts_, in
        // source order.
        if (auto r = flush_pending(); !r) return r.error();
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_token, "", modifier); !r) return r.error();
        continue;
      }
      const Token* fixed = char_token;
      if (fixed == nullptr) fixed = consume(TokenType::escaped_character);
      if (fixed != nullptr) {
        pending_ += fixed->value;
        continue;
      }
      // A brace group is optional prefix text, an optional name and regexp or wildcard, optional
      // suffix text, then a required close. A modifier may follow the close.
      if (consume(TokenType::open) != nullptr) {
        std::string prefix = consume_text();
        name_token = consume(TokenType::name);
        regexp_token = consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        if (consume(TokenType::close) == nullptr) return Error{"invalid URL pattern"};
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_token, suffix, modifier); !r) return r.error();
        continue;
      }
      // Anything else here must be the end token. A stray '}', modifier or invalid token is an
      // error. Consuming the end token moves index_ past the last token, which ends the loop.
      if (auto r = flush_pending(); !r) return r.error();
      if (consume(TokenType::end) == nullptr) return Error{"invalid URL pattern"};
    }
    return std::move(parts_);
  }

 private:
  const Token* consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* consume_modifier() {
    const Token* t = consume(TokenType::other_modifier);
    return t != nullptr ? t : consume(TokenType::asterisk);
  }
  // An asterisk counts as a full wildcard only when no name precedes it. After a name it is left
  // for consume_modifier, so ":id*" means zero_or_more.
  const Token* consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = consume(TokenType::regexp);
    if (name_token == nullptr && t == nullptr) t = consume(TokenType::asterisk);
    return t;
  }
  std::string consume_text() {
    std::string result;
    for (;;) {
      const Token* t = consume(TokenType::character);
      if (t == nullptr) t = consume(TokenType::escaped_character);
      if (t == nullptr) return result;
      result += t->value;
    }
  }

  // pending_ is cleared only after the encoder succeeds. An encoder error is returned as is.
  Result<void> flush_pending() {
    if (pending_.empty()) return success();
    auto encoded = encode_(pending_);
    if (!encoded) return encoded.error();
    pending_.clear();
    parts_.push_back({PartType::fixed_text, std::move(encoded.value()), Modifier::none, "", "", ""});
    return success();
  }

  // Handles three cases. "{abc}" has no group and no modifier, so its prefix text rejoins the
  // pending fixed text. "{abc}?" becomes a fixed_text part with the optional modifier; an empty
  // "{}?" adds no part at all. Otherwise a group part is built with a defaulted regexp, a name and
  // encoded prefix and suffix.
  Result<void> add_part(const std::string& prefix, const Token* name_token, const Token* regexp_token,
                        const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::none;
    if (modifier_token != nullptr) {
      if (modifier_token->value == "?") modifier = Modifier::optional;
      else if (modifier_token->value == "*") modifier = Modifier::zero_or_more;
      else if (modifier_token->value == "+") modifier = Modifier::one_or_more;
    }
    if (name_token == nullptr && regexp_token == nullptr && modifier == Modifier::none) {
      pending_ += prefix;
      return success();
    }
    if (auto r = flush_pending(); !r) return r;
    if (name_token == nullptr && regexp_token == nullptr) {
      if (prefix.empty()) return success();
      auto encoded = encode_(prefix);
      if (!encoded) return encoded.error();
      parts_.push_back({PartType::fixed_text, std::move(encoded.value()), modifier, "", "", ""});
      return success();
    }
    std::string regexp_value;
    if (regexp_token == nullptr) {
      regexp_value = segment_wildcard_;
    } else if (regexp_token->type == TokenType::asterisk) {
      regexp_value = kFullWildcard;
    } else {
      regexp_value = regexp_token->value;
    }
    PartType type = PartType::regexp;
    // A custom regexp identical to the segment wildcard or ".*" is stored as that wildcard type.
    // "(.*)" and "*" therefore produce the same part.
    if (regexp_value == segment_wildcard_) {
      type = PartType::segment_wildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcard) {
      type = PartType::full_wildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token != nullptr) {
      name = name_token->value;
    } else {
      // The counter advances only when an unnamed group is added, so the first unnamed group is
      // "0" and the next "1".
      name = std::to_string(next_numeric_name_++);
    }
    // Fixed text parts have empty names and name tokens are never empty, so only group parts can
    // clash here.
    for (const auto& part : parts_) {
      if (part.name == name) return Error{"duplicate group name in URL pattern"};
    }
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return encoded_prefix.error();
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return encoded_suffix.error();
    parts_.push_back({type, std::move(regexp_value), modifier, std::move(name),
                      std::move(encoded_prefix.value()), std::move(encoded_suffix.value())});
    return success();
  }

  std::vector<Token> tokens_;
  const Options& options_;
  Encoder encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

// Builds an anchored "^...$" expression. Each non-fixed part adds exactly one capturing group and
// pushes its name, so the returned names line up with capture order. Worked example: pathname part
// prefix "/", name "id", segment wildcard, no modifier gives "(?:\/([^\/]+?))".
std::pair<std::string, std::vector<std::string>> generate_regexp(const std::vector<Part>& parts, const Options& options) {
  std::string result = "^";
  std::vector<std::string> names;
  for (const auto& part : parts) {
    if (part.type == PartType::fixed_text) {
      if (part.modifier == Modifier::none) {
        result += escape_regexp(part.value);
      } else {
        result += "(?:" + escape_regexp(part.value) + ")" + modifier_text(part.modifier);
      }
      continue;
    }
    names.push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::segment_wildcard) value = segment_wildcard_regexp(options);
    if (part.type == PartType::full_wildcard) value = kFullWildcard;
    // The none and optional modifiers can be applied to the capture directly. The repeating
    // modifiers need one capture around the whole repetition, so that the group's value is a
    // single string.
    const bool simple = part.modifier == Modifier::none || part.modifier == Modifier::optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (simple) {
        result += "(" + value + ")" + modifier_text(part.modifier);
      } else {
        result += "((?:" + value + ")" + modifier_text(part.modifier) + ")";
      }
      continue;
    }
    if (simple) {
      result += "(?:" + escape_regexp(part.prefix) + "(" + value + ")" + escape_regexp(part.suffix) + ")" +
                modifier_text(part.modifier);
      continue;
    }
    // A repeated group with a prefix or suffix captures all repetitions, with suffix+prefix
    // between them. Worked example: "/:p+" gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))";
    // zero_or_more appends "?" to make the whole thing optional.
    result += "(?:" + escape_regexp(part.prefix) + "((?:" + value + ")(?:" + escape_regexp(part.suffix) +
              escape_regexp(part.prefix) + "(?:" + value + "))*)" + escape_regexp(part.suffix) + ")";
    if (part.modifier == Modifier::zero_or_more) result += "?";
  }
  result += "$";
  return {result, names};
}

// Returns 0 for empty text, which is_valid_name_code_point rejects.
char32_t first_code_point(std::string_view s) {
  auto decoded = decode_utf8(s);
  return decoded.empty() ? 0 : decoded.front();
}

// Writes a normalized pattern string that re-parses to the same parts. Braces are added whenever
// plain writing would change the parse. Examples are a suffix, a prefix other than the automatic
// one, and text after a named group that would extend the name. Another is a fixed text ending in
// the prefix character before a prefix-less group: the fixed "/" then ":id" is written "/{:id}" so
// the '/' is not taken as a prefix.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::fixed_text) {
      if (part.modifier == Modifier::none) {
        result += escape_pattern(part.value);
      } else {
        result += "{" + escape_pattern(part.value) + "}" + modifier_text(part.modifier);
      }
      continue;
    }
    // Names beginning with a digit were generated for unnamed groups and are left out of the
    // written pattern.
    const bool custom_name = !part.name.empty() && !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
        part.modifier == Modifier::none && next != nullptr && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::fixed_text) {
        needs_grouping = !next->value.empty() && is_valid_name_code_point(first_code_point(next->value), false);
      } else {
        needs_grouping = !next->name.empty() && is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    if (!needs_grouping && part.prefix.empty() && previous != nullptr && previous->type == PartType::fixed_text &&
        !previous->value.empty() && !options.prefix.empty() && previous->value.back() == options.prefix.back()) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::segment_wildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::full_wildcard) {
      // "*" is written only where it cannot be read as a modifier. After a prefix-less, unbraced
      // group with no modifier, such as ":id", a "*" would become zero_or_more, so "(.*)" is
      // written instead.
      if (!custom_name && (previous == nullptr || previous->type == PartType::fixed_text ||
                           previous->modifier != Modifier::none || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(" + std::string(kFullWildcard) + ")";
      }
    }
    // A suffix whose first code point could continue the name is escaped. Otherwise re-tokenizing
    // would pull it into the name.
    if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(first_code_point(part.suffix), false)) {
      result += "\\";
    }
    result += escape_pattern(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_text(part.modifier);
  }
  return result;
}

// The input is sanitized and decoded to code points, then tokenized strictly. Any tokenize, parse
// or encoding error returns unchanged, and regex compile errors get a prefix. has_regexp_groups is
// set only for custom regexp parts; wildcards do not count.
Result<UrlPattern::Component> compile_component(std::string_view input, const Encoder& encode, const Options& options) {
  auto tokens = tokenize(decode_utf8(url_detail::sanitize_utf8(input)), TokenizePolicy::strict);
  if (!tokens) return tokens.error();
  auto parts = PatternParser(std::move(tokens.value()), options, encode).run();
  if (!parts) return parts.error();
  auto [regexp, names] = generate_regexp(parts.value(), options);
  auto compiled = PatternRegex::compile(regexp, options.ignore_case);
  if (!compiled) return Error{"invalid URL pattern: " + compiled.error().display()};
  UrlPattern::Component component;
  component.pattern = generate_pattern_string(parts.value(), options);
  component.regex = std::make_shared<const PatternRegex>(std::move(compiled.value()));
  component.group_names = std::move(names);
  for (const auto& part : parts.value()) {
    if (part.type == PartType::regexp) component.has_regexp_groups = true;
  }
  return component;
}

// The schemes that the URL standard treats as special.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// Tests the compiled protocol pattern against each special scheme name, so patterns such as "*" or
// "http{s}?" count as special. protocol.regex must be set.
bool matches_special_scheme(const UrlPattern::Component& protocol) {
  for (auto scheme : kSpecialSchemes) {
    if (protocol.regex->test(scheme)) return true;
  }
  return false;
}

Options default_options() { return {}; }
// The hostname segment wildcard stops at '.', and no character is taken as an automatic prefix.
Options hostname_options() { return {".", "", false}; }
// The pathname segment wildcard stops at '/', and a '/' before a group becomes that group's
// prefix.
Options pathname_options() { return {"/", "/", false}; }

Encoder protocol_encoder() { return [](std::string_view v) { return url_detail::canonicalize_protocol(v); }; }

// --- Constructor strings -------------------------------------------------------------------------

class ConstructorStringParser {
 public:
  // input_ holds code points; token indexes and component slices are offsets into it.
  explicit ConstructorStringParser(std::u32string input) : input_(std::move(input)) {}

  // Walks the lenient tokens with a state per URL component. token_increment_ starts at 1 on each
  // pass, and change_state and rewind set it to 0. The token reached by skipping or rewinding is
  // then examined again in the new state. Each change_state stores the text from component_start_
  // up to the current token into that state's field.
  Result<UrlPatternInit> run() {
    auto tokens = tokenize(input_, TokenizePolicy::lenient);
    if (!tokens) return tokens.error();
    tokens_ = std::move(tokens.value());
    while (token_index_ < tokens_.size()) {
      token_increment_ = 1;
      // Reaching the end while still in init means no ':' appeared outside braces. The parser
      // rewinds to the start and re-reads the input as a relative pattern, beginning at pathname
      // unless the first token is a '?' or '#' separator.
      if (tokens_[token_index_].type == TokenType::end) {
        if (state_ == State::init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::search, 1);
          } else {
            change_state(State::pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        // Ending in authority means no '@' or separator was found. The parser rewinds and re-reads
        // the same text as a hostname.
        if (state_ == State::authority) {
          rewind();
          state_ = State::hostname;
          token_index_ += token_increment_;
          continue;
        }
        change_state(State::done, 0);
        break;
      }
      // Tokens inside braces never act as separators; only depth is tracked. A close token lowers
      // the depth and then falls into the switch, where it matches no separator because it is not
      // a text token.
      if (tokens_[token_index_].type == TokenType::open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::close) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::init:
          // On the first ':' outside braces, the parser rewinds to the start so the same text is
          // read again as the protocol.
          if (is_special_char(token_index_, ":")) {
            rewind();
            state_ = State::protocol;
          }
          break;
        case State::protocol:
          // The protocol ends at ':'. Its text is compiled to see whether it can match a special
          // scheme. "//" after the colon leads to authority, skipping all three tokens. A special
          // scheme without slashes, as in "https:example.com", also goes to authority but skips
          // only the ':'.
          if (is_special_char(token_index_, ":")) {
            if (auto r = compute_protocol_matches_special_scheme(); !r) return r.error();
            State next = State::pathname;
            std::size_t skip = 1;
            if (is_special_char(token_index_ + 1, "/") && is_special_char(token_index_ + 2, "/")) {
              next = State::authority;
              skip = 3;
            } else if (protocol_matches_special_scheme_) {
              next = State::authority;
            }
            change_state(next, skip);
          }
          break;
        case State::authority:
          // Authority is only a lookahead. An '@' means userinfo is present, so the parser rewinds
          // to read username. A '/', '?' or '#' means there is none, so it rewinds to read
          // hostname.
          if (is_special_char(token_index_, "@")) {
            rewind();
            state_ = State::username;
          } else if (is_special_char(token_index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = State::hostname;
          }
          break;
        case State::username:
          if (is_special_char(token_index_, ":")) {
            change_state(State::password, 1);
          } else if (is_special_char(token_index_, "@")) {
            change_state(State::hostname, 1);
          }
          break;
        case State::password:
          if (is_special_char(token_index_, "@")) change_state(State::hostname, 1);
          break;
        case State::hostname:
          // Bracket depth keeps the colons of an IPv6 literal from being taken as the port
          // separator.
          if (is_special_char(token_index_, "[")) {
            ++ipv6_bracket_depth_;
          } else if (is_special_char(token_index_, "]")) {
            --ipv6_bracket_depth_;
          } else if (is_special_char(token_index_, ":") && ipv6_bracket_depth_ == 0) {
            change_state(State::port, 1);
          } else if (is_special_char(token_index_, "/")) {
            // A skip of 0 keeps the '/' as the first character of the pathname.
            change_state(State::pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::hash, 1);
          }
          break;
        case State::port:
          if (is_special_char(token_index_, "/")) {
            change_state(State::pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::hash, 1);
          }
          break;
        case State::pathname:
          if (is_search_prefix()) {
            change_state(State::search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::hash, 1);
          }
          break;
        case State::search:
          if (is_hash_prefix()) change_state(State::hash, 1);
          break;
        case State::hash:
        case State::done:
          break;
      }
      token_index_ += token_increment_;
    }
    // A pattern that names a host but no port gets an empty port instead of being left to become
    // "*".
    if (result_.hostname && !result_.port) result_.port = std::string();
    return result_;
  }

 private:
  enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

  // init, authority and done own no field, so leaving them stores nothing.
  std::optional<std::string>* field(State s) {
    switch (s) {
      case State::protocol: return &result_.protocol;
      case State::username: return &result_.username;
      case State::password: return &result_.password;
      case State::hostname: return &result_.hostname;
      case State::port: return &result_.port;
      case State::pathname: return &result_.pathname;
      case State::search: return &result_.search;
      case State::hash: return &result_.hash;
      default: return nullptr;
    }
  }

  // First stores the current component. It then fills components implied empty by the jump, which
  // relies on the enum's declaration order. For example, "mailto:x" goes from protocol straight to
  // pathname, so hostname becomes "". Moving to search or hash before any pathname sets pathname
  // to "/" for special schemes and "" otherwise. Moving to hash before any search sets search to
  // "". None of this runs when leaving init or entering done.
  void change_state(State next, std::size_t skip) {
    if (auto* f = field(state_)) *f = make_component_string();
    const auto before = [&](State limit) { return static_cast<int>(state_) <= static_cast<int>(limit); };
    if (state_ != State::init && next != State::done) {
      const bool early = state_ == State::protocol || state_ == State::authority || state_ == State::username ||
                         state_ == State::password;
      if (early && (next == State::port || next == State::pathname || next == State::search || next == State::hash) &&
          !result_.hostname) {
        result_.hostname = std::string();
      }
      if (before(State::port) && (next == State::search || next == State::hash) && !result_.pathname) {
        result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
      }
      if (before(State::pathname) && next == State::hash && !result_.search) result_.search = std::string();
    }
    state_ = next;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Returns to the start of the current component without changing state; the caller switches
  // state afterwards.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }

  // Out-of-range lookahead yields the last token, which is always the end token, so checks past
  // the input see no special character.
  const Token& safe_token(std::size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }

  // Only literal text tokens count as separators. invalid_character is included because lenient
  // tokenizing can turn text such as a lone ':' into that type.
  bool is_special_char(std::size_t index, std::string_view value) const {
    const Token& t = safe_token(index);
    if (t.value != value) return false;
    return t.type == TokenType::character || t.type == TokenType::escaped_character ||
           t.type == TokenType::invalid_character;
  }

  // A '?' character token is always a search separator. A '?' modifier token counts only when it
  // cannot modify the previous token. "/foo?bar" starts a search at '?', while "/:id?" keeps '?'
  // as the optional modifier of id.
  bool is_search_prefix() const {
    if (is_special_char(token_index_, "?")) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const Token& previous = safe_token(token_index_ - 1);
    return !(previous.type == TokenType::name || previous.type == TokenType::regexp ||
             previous.type == TokenType::close || previous.type == TokenType::asterisk);
  }

  bool is_hash_prefix() const { return is_special_char(token_index_, "#"); }

  // Slices code points from the start token's offset to the current token's offset. Because the
  // end token's index is the input size, the last component runs to the end.
  std::string make_component_string() const {
    const Token& token = safe_token(token_index_);
    const std::size_t start = safe_token(component_start_).index;
    const std::size_t end = token.index;
    if (end <= start) return std::string();
    return to_utf8(std::u32string_view(input_).substr(start, end - start));
  }

  // The protocol text is compiled with the strict tokenizer, so a malformed protocol pattern
  // aborts the whole constructor-string parse.
  Result<void> compute_protocol_matches_special_scheme() {
    auto component = compile_component(make_component_string(), protocol_encoder(), default_options());
    if (!component) return component.error();
    protocol_matches_special_scheme_ = matches_special_scheme(component.value());
    return success();
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::init;
};

// --- Processing a dictionary ---------------------------------------------------------------------

enum class InitType { pattern, url };

// Pattern inits escape base URL text so its literal '+', '*', ':' and similar characters are not
// read as pattern syntax. For example, the base path "/a+b" becomes "/a\+b".
std::string process_base_string(std::string_view input, InitType type) {
  return type == InitType::pattern ? escape_pattern(input) : std::string(input);
}

// A pattern pathname also counts as absolute when it starts with an escaped "\/" or a brace group
// "{/".
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// start supplies the initial values. A base URL component is inherited only when neither it nor
// any earlier component in protocol, hostname, port, pathname, search, hash order was given.
// Username and password inherit only for URL inits. Explicit values then override: URL inits are
// canonicalized here, while pattern inits stay raw for the encoders at compile time.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type, const UrlPatternInit& start) {
  UrlPatternInit result = start;
  std::optional<Url> base;
  const bool url_type = type == InitType::url;
  if (init.base_url) {
    auto parsed = Url::parse(*init.base_url);
    if (!parsed) return Error{"invalid base URL: " + parsed.error().display()};
    base = std::move(parsed.value());
    const Url& b = *base;
    if (!init.protocol) result.protocol = process_base_string(b.scheme(), type);
    if (url_type && !init.protocol && !init.hostname && !init.port && !init.username) {
      result.username = process_base_string(b.username(), type);
    }
    if (url_type && !init.protocol && !init.hostname && !init.port && !init.username && !init.password) {
      result.password = process_base_string(b.password(), type);
    }
    if (!init.protocol && !init.hostname) result.hostname = process_base_string(b.hostname(), type);
    if (!init.protocol && !init.hostname && !init.port) {
      result.port = b.port() ? std::to_string(*b.port()) : std::string();
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname) {
      result.pathname = process_base_string(b.pathname(), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
      result.search = process_base_string(b.query().value_or(std::string()), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash) {
      result.hash = process_base_string(b.fragment().value_or(std::string()), type);
    }
  }
  if (init.protocol) {
    std::string_view v = *init.protocol;
    // Trailing ':' on the protocol, and leading '?' on search and '#' on hash, are dropped so both
    // spellings give the same component.
    if (!v.empty() && v.back() == ':') v.remove_suffix(1);
    if (url_type) {
      auto c = url_detail::canonicalize_protocol(v);
      if (!c) return c.error();
      result.protocol = c.value();
    } else {
      result.protocol = std::string(v);
    }
  }
  if (init.username) {
    if (url_type) {
      auto c = url_detail::canonicalize_username(*init.username);
      if (!c) return c.error();
      result.username = c.value();
    } else {
      result.username = init.username;
    }
  }
  if (init.password) {
    if (url_type) {
      auto c = url_detail::canonicalize_password(*init.password);
      if (!c) return c.error();
      result.password = c.value();
    } else {
      result.password = init.password;
    }
  }
  // Hostname and port are canonicalized against the resolved protocol, which may have come from
  // the base URL.
  const std::optional<std::string_view> protocol =
      result.protocol ? std::optional<std::string_view>(*result.protocol) : std::nullopt;
  if (init.hostname) {
    if (url_type) {
      auto c = url_detail::canonicalize_hostname(*init.hostname, protocol);
      if (!c) return c.error();
      result.hostname = c.value();
    } else {
      result.hostname = init.hostname;
    }
  }
  if (init.port) {
    if (url_type) {
      auto c = url_detail::canonicalize_port(*init.port, protocol);
      if (!c) return c.error();
      result.port = c.value();
    } else {
      result.port = init.port;
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is resolved against the base path's directory. Worked example: "c" with
    // base path "/a/b" becomes "/a/c". A base path with no '/' leaves the pathname unchanged.
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_string(base->pathname(), type);
      const auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (url_type) {
      const bool special = !protocol || protocol->empty() || is_special_scheme(*protocol);
      auto c = special ? url_detail::canonicalize_pathname(pathname) : url_detail::canonicalize_opaque_pathname(pathname);
      if (!c) return c.error();
      result.pathname = c.value();
    } else {
      result.pathname = pathname;
    }
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (!v.empty() && v.front() == '?') v.remove_prefix(1);
    if (url_type) {
      auto c = url_detail::canonicalize_search(v);
      if (!c) return c.error();
      result.search = c.value();
    } else {
      result.search = std::string(v);
    }
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (url_type) {
      auto c = url_detail::canonicalize_hash(v);
      if (!c) return c.error();
      result.hash = c.value();
    } else {
      result.hash = std::string(v);
    }
  }
  return result;
}

// Detects a leading '[', which may follow a '{' or '\'. Text shorter than two characters is never
// treated as IPv6.
bool is_ipv6_hostname_pattern(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

// --- Construction and matching -------------------------------------------------------------------

Result<UrlPattern> UrlPattern::parse(std::string_view constructor_string, std::optional<std::string_view> base,
                                     UrlPatternOptions options) {
  // The string is sanitized and decoded, then split into components. A result with no protocol
  // needs a base. The base is handed to the dictionary overload as base_url.
  auto init = ConstructorStringParser(decode_utf8(url_detail::sanitize_utf8(constructor_string))).run();
  if (!init) return init.error();
  if (!base && !init->protocol) return Error{"relative URL pattern without a base URL"};
  if (base) init->base_url = std::string(*base);
  return parse(init.value(), options);
}

Result<UrlPattern> UrlPattern::parse(const UrlPatternInit& input, UrlPatternOptions options) {
  // Processes in pattern mode from an empty start. The components are raw pattern text here;
  // encoding happens inside compile_component.
  auto processed = process_init(input, InitType::pattern, UrlPatternInit{});
  if (!processed) return processed.error();
  UrlPatternInit& init = processed.value();
  // After this loop every component is engaged, so the dereferences below are all defined. An
  // absent component matches anything.
  for (auto* f : {&init.protocol, &init.username, &init.password, &init.hostname, &init.port, &init.pathname,
                  &init.search, &init.hash}) {
    if (!*f) *f = "*";
  }
  // A port equal to the protocol's default port for a special scheme becomes empty, as URL parsing
  // reports it.
  if (auto def = default_port(*init.protocol); def && is_special_scheme(*init.protocol) && *init.port == std::to_string(*def)) {
    init.port = std::string();
  }

  UrlPattern pattern;
  auto compile = [](Component& into, const std::string& value, const Encoder& encode, const Options& options) -> Result<void> {
    auto c = compile_component(value, encode, options);
    if (!c) return c.error();
    into = std::move(c.value());
    return success();
  };
  const Options defaults = default_options();
  // Components compile in order and stop at the first error. The protocol must come first, since
  // the pathname branch tests the compiled protocol regex.
  Result<void> r = compile(pattern.protocol_, *init.protocol, protocol_encoder(), defaults);
  if (r) r = compile(pattern.username_, *init.username, [](std::string_view v) { return url_detail::canonicalize_username(v); }, defaults);
  if (r) r = compile(pattern.password_, *init.password, [](std::string_view v) { return url_detail::canonicalize_password(v); }, defaults);
  if (r) {
    if (is_ipv6_hostname_pattern(*init.hostname)) {
      r = compile(pattern.hostname_, *init.hostname, [](std::string_view v) { return url_detail::canonicalize_ipv6_hostname(v); },
                  hostname_options());
    } else {
      r = compile(pattern.hostname_, *init.hostname,
                  [](std::string_view v) { return url_detail::canonicalize_hostname(v, std::nullopt); }, hostname_options());
    }
  }
  if (r) r = compile(pattern.port_, *init.port, [](std::string_view v) { return url_detail::canonicalize_port(v, std::nullopt); }, defaults);
  if (!r) return r.error();
  // ignore_case is applied only to pathname, search and hash; the earlier components always
  // compile case-sensitively.
  Options compile_options = defaults;
  compile_options.ignore_case = options.ignore_case;
  if (matches_special_scheme(pattern.protocol_)) {
    Options path_options = pathname_options();
    path_options.ignore_case = options.ignore_case;
    r = compile(pattern.pathname_, *init.pathname, [](std::string_view v) { return url_detail::canonicalize_pathname(v); }, path_options);
  } else {
    r = compile(pattern.pathname_, *init.pathname, [](std::string_view v) { return url_detail::canonicalize_opaque_pathname(v); },
                compile_options);
  }
  if (r) r = compile(pattern.search_, *init.search, [](std::string_view v) { return url_detail::canonicalize_search(v); }, compile_options);
  if (r) r = compile(pattern.hash_, *init.hash, [](std::string_view v) { return url_detail::canonicalize_hash(v); }, compile_options);
  if (!r) return r.error();
  return pattern;
}

// True when any component holds a custom regexp group.
bool UrlPattern::has_regexp_groups() const {
  for (const Component* c : {&protocol_, &username_, &password_, &hostname_, &port_, &pathname_, &search_, &hash_}) {
    if (c->has_regexp_groups) return true;
  }
  return false;
}

// Every component must match, tested in fixed order, and the first failure returns nullopt. A
// component with no compiled regex, as in a default-constructed pattern, never matches. Captures
// are paired with group names by position, up to the shorter of the two lists.
std::optional<UrlPatternResult> UrlPattern::match(const Values& values) const {
  UrlPatternResult result;
  const std::array<std::tuple<const Component*, const std::string*, UrlPatternComponentResult*>, 8> components = {{
      {&protocol_, &values.protocol, &result.protocol},
      {&username_, &values.username, &result.username},
      {&password_, &values.password, &result.password},
      {&hostname_, &values.hostname, &result.hostname},
      {&port_, &values.port, &result.port},
      {&pathname_, &values.pathname, &result.pathname},
      {&search_, &values.search, &result.search},
      {&hash_, &values.hash, &result.hash},
  }};
  for (const auto& [component, value, out] : components) {
    if (!component->regex) return std::nullopt;
    auto groups = component->regex->match(*value);
    if (!groups) return std::nullopt;
    out->input = *value;
    for (std::size_t i = 0; i < component->group_names.size() && i < groups->size(); ++i) {
      out->groups.emplace_back(component->group_names[i], (*groups)[i]);
    }
  }
  return result;
}

// An absent port, query or fragment is matched as an empty string.
std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  Values v;
  v.protocol = url.scheme();
  v.username = url.username();
  v.password = url.password();
  v.hostname = url.hostname();
  v.port = url.port() ? std::to_string(*url.port()) : std::string();
  v.pathname = url.pathname();
  v.search = url.query().value_or(std::string());
  v.hash = url.fragment().value_or(std::string());
  return match(v);
}

// An unparsable base or input gives no match rather than an error.
std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input, std::optional<std::string_view> base) const {
  std::optional<Url> base_url;
  if (base) {
    auto b = Url::parse(*base);
    if (!b) return std::nullopt;
    base_url = std::move(b.value());
  }
  auto url = Url::parse(input, base_url ? &*base_url : nullptr);
  if (!url) return std::nullopt;
  return exec(url.value());
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  // Every component starts as an empty string, so unspecified components are matched against ""
  // and process_init can dereference every field.
  UrlPatternInit start;
  start.protocol = start.username = start.password = start.hostname = start.port = start.pathname = start.search =
      start.hash = std::string();
  // URL mode canonicalizes the given components; any processing failure means no match.
  auto processed = process_init(input, InitType::url, start);
  if (!processed) return std::nullopt;
  const UrlPatternInit& p = processed.value();
  Values v{*p.protocol, *p.username, *p.password, *p.hostname, *p.port, *p.pathname, *p.search, *p.hash};
  return match(v);
}

// Parses an origin-style pattern that must name its protocol, since no base is accepted. A missing
// or empty search or hash, and a missing, empty or "/" pathname, become "*", so the pattern
// matches any path, query and fragment.
Result<UrlPattern> parse_origin_pattern(std::string_view origin_text) {
  auto init = ConstructorStringParser(decode_utf8(url_detail::sanitize_utf8(origin_text))).run();
  if (!init) return init.error();
  if (!init->protocol) return Error{"relative URL pattern without a base URL"};
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  return UrlPattern::parse(init.value());
}

}  // namespace platform
