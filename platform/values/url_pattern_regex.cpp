/*
 * Parses an ECMAScript-style regular expression into a node tree, compiles the tree into a flat
 * instruction program, and runs that program as a lockstep thread simulation over code points.
 * compile drives the steps in order: it decodes the pattern, lets Parser build the tree and count
 * capture groups, then lets Compiler emit instructions and hand out state slots. Capture group g
 * uses slots 2g+2 and 2g+3, and slots above those hold the positions for empty-iteration checks.
 * match starts all threads at position 0 and accepts only a thread that reaches the final match
 * instruction exactly at the end of the input, so every match covers the whole input. The UTF-8
 * helpers convert between bytes and code points in both directions.
 */
#include "platform/values/url_pattern_regex.h"

#include <algorithm>
#include <memory>

#include "platform/values/url_internal.h"

namespace platform::url_detail {

// Decodes leniently: the lead byte alone decides the sequence length, continuation bytes are not
// checked, and malformed input still yields one code point per sequence instead of an error.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      c = b & 0x07;
      n = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      n = 2;
    }
    // A sequence cut short by the end of the input is taken as one byte, keeping only the lead
    // byte's masked payload bits.
    if (i + n > s.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Encodes one code point in 1 to 4 bytes by its size. For example, 0xE9 is below 0x800 and becomes
// 0xC3 0xA9. No range or surrogate check is made.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

using Ranges = PatternRegex::Ranges;
using Instruction = PatternRegex::Instruction;
using Op = Instruction::Op;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Caps on group and class nesting depth, on {n,m} counts and on program length. They bound the
// parser's recursion and the size of the compiled program.
constexpr int kMaxNesting = 200;
constexpr int kMaxRepeat = 1000;
constexpr std::size_t kMaxProgram = 20000;

// Sorts the ranges and merges those that overlap or touch. For example, {('d','f'),('a','c')}
// becomes ('a','f'), because 'd' is at most 'c'+1. The other set operations expect input in this
// form.
Ranges normalize(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& range : r) {
    if (!out.empty() && range.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, range.second);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

// Expects normalized ranges and returns the gaps between them up to kMaxCodePoint. For example,
// {('0','9')} gives (0,'/') and (':',0x10FFFF).
Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& range : r) {
    if (range.first > next) out.emplace_back(next, range.first - 1);
    next = range.second + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

Ranges unite(Ranges a, const Ranges& b) {
  a.insert(a.end(), b.begin(), b.end());
  return normalize(std::move(a));
}

// Computed by De Morgan's law, as the complement of the union of the complements, so it only needs
// unite and complement.
Ranges intersect(const Ranges& a, const Ranges& b) {
  return complement(unite(complement(a), complement(b)));
}

Ranges subtract(const Ranges& a, const Ranges& b) { return intersect(a, complement(b)); }

// Binary search: upper_bound with (c, kMaxCodePoint) finds the first range that starts after c.
// The range before it is the only one that can hold c. This needs sorted, non-overlapping ranges.
bool contains(const Ranges& r, char32_t c) {
  auto it = std::upper_bound(r.begin(), r.end(), std::make_pair(c, kMaxCodePoint));
  if (it == r.begin()) return false;
  --it;
  return c >= it->first && c <= it->second;
}

const Ranges& digit_ranges() {
  static const Ranges r = {{'0', '9'}};
  return r;
}
const Ranges& word_ranges() {
  static const Ranges r = normalize({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  return r;
}
const Ranges& space_ranges() {
  static const Ranges r = normalize({{'\t', '\r'}, {' ', ' '}, {0xA0, 0xA0}, {0x1680, 0x1680},
                                     {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                     {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}});
  return r;
}

bool is_word(char32_t c) { return contains(word_ranges(), c); }
bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
// Case folding covers ASCII letters only; every other code point is compared exactly.
char32_t fold(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// One node of the parsed tree. kind decides which fields count: c for character, ranges for set,
// children for concat, alternation, group and repeat (which have one child), min, max and greedy
// for repeat, and assertion for assertion.
struct Node {
  enum class Kind { empty, character, any, set, concat, alternation, group, repeat, assertion };
  Kind kind = Kind::empty;
  char32_t c = 0;
  Ranges ranges;
  std::vector<std::unique_ptr<Node>> children;
  int capture = -1;  // group: capture index, or -1
  int min = 0, max = 0;  // repeat; max -1 is unbounded
  bool greedy = true;
  Op assertion = Op::line_begin;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

// Recursive-descent parser with one method per grammar level: disjunction, alternative, term,
// quantifier. Depth grows at each group and class, so deep nesting ends in an error instead of
// deep recursion.
class Parser {
 public:
  explicit Parser(std::u32string s) : s_(std::move(s)) {}

  Result<NodePtr> parse() {
    auto node = disjunction(0);
    if (!error_.empty()) return Error{error_};
    // alternative stops at ')', so an unmatched ')' at the top level leaves input unread and is
    // rejected here.
    if (pos_ != s_.size()) return Error{"invalid regular expression"};
    return node;
  }
  int captures() const { return captures_; }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char32_t peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : 0; }
  bool eat(char32_t c) {
    if (!at_end() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Keeps only the first message. Moving pos_ to the end makes every loop stop, because each one
  // checks at_end or failed. The returned empty node is thrown away by parse.
  NodePtr fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    pos_ = s_.size();
    return make(Node::Kind::empty);
  }
  bool failed() const { return !error_.empty(); }

  NodePtr disjunction(int depth) {
    if (depth > kMaxNesting) return fail("regular expression nested too deeply");
    auto first = alternative(depth);
    if (at_end() || peek() != '|') return first;
    auto alt = make(Node::Kind::alternation);
    alt->children.push_back(std::move(first));
    while (!failed() && eat('|')) alt->children.push_back(alternative(depth));
    return alt;
  }

  NodePtr alternative(int depth) {
    auto seq = make(Node::Kind::concat);
    while (!failed() && !at_end() && peek() != '|' && peek() != ')') {
      auto t = term(depth);
      if (failed()) break;
      seq->children.push_back(std::move(t));
    }
    return seq;
  }

  NodePtr term(int depth) {
    const char32_t c = peek();
    NodePtr atom;
    bool quantifiable = true;
    // Anchors and word boundaries take no quantifier. Setting quantifiable to false lets
    // quantifier report "nothing to repeat" for input such as "^*".
    if (c == '^' || c == '$') {
      ++pos_;
      atom = make(Node::Kind::assertion);
      atom->assertion = c == '^' ? Op::line_begin : Op::line_end;
      quantifiable = false;
    } else if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      atom = make(Node::Kind::assertion);
      atom->assertion = peek(1) == 'b' ? Op::word_boundary : Op::not_word_boundary;
      pos_ += 2;
      quantifiable = false;
    } else if (c == '(') {
      ++pos_;
      int capture = -1;
      if (eat('?')) {
        if (eat(':')) {
        } else if (peek() == '<' && peek(1) != '=' && peek(1) != '!') {
          ++pos_;
          std::size_t start = pos_;
          while (!at_end() && peek() != '>') ++pos_;
          if (at_end() || pos_ == start) return fail("invalid group name");
          ++pos_;
        } else if (peek() == '=' || peek() == '!' || peek() == '<') {
          return fail("look-around is not supported");
        } else {
          return fail("invalid group");
        }
      } else {
        // Capturing groups are numbered in the order of their opening parentheses, before their
        // contents are parsed.
        capture = captures_++;
      }
      auto inner = disjunction(depth + 1);
      if (failed()) return inner;
      if (!eat(')')) return fail("unterminated group");
      atom = make(Node::Kind::group);
      atom->capture = capture;
      atom->children.push_back(std::move(inner));
    } else if (c == '.') {
      ++pos_;
      atom = make(Node::Kind::any);
    } else if (c == '[') {
      ++pos_;
      Ranges r = class_body(depth + 1);
      if (failed()) return make(Node::Kind::empty);
      atom = make(Node::Kind::set);
      atom->ranges = std::move(r);
    } else if (c == '\\') {
      ++pos_;
      atom = atom_escape();
    } else if (c == '*' || c == '+' || c == '?' || c == '{' || c == '}' || c == ']' || c == ')') {
      return fail("nothing to repeat or lone syntax character");
    } else {
      ++pos_;
      atom = make(Node::Kind::character);
      atom->c = c;
    }
    if (failed()) return atom;
    return quantifier(std::move(atom), quantifiable);
  }

  // Reads an optional quantifier after an atom. With none, the atom is returned unchanged. "{n}"
  // sets min and max to n, "{n,}" leaves max unbounded (-1), and "{n,m}" must have m >= n.
  NodePtr quantifier(NodePtr atom, bool quantifiable) {
    int min = 0, max = 0;
    const char32_t c = peek();
    if (c == '*') {
      min = 0;
      max = -1;
      ++pos_;
    } else if (c == '+') {
      min = 1;
      max = -1;
      ++pos_;
    } else if (c == '?') {
      min = 0;
      max = 1;
      ++pos_;
    } else if (c == '{') {
      ++pos_;
      auto a = number();
      if (!a) return fail("invalid quantifier");
      min = max = *a;
      if (eat(',')) {
        max = -1;
        if (peek() != '}') {
          auto b = number();
          if (!b) return fail("invalid quantifier");
          max = *b;
        }
      }
      if (!eat('}')) return fail("invalid quantifier");
      if (max != -1 && max < min) return fail("numbers out of order in quantifier");
    } else {
      return atom;
    }
    // The quantifier is read in full before this check, so "\b{2}" fails as "nothing to repeat"
    // and not as a bad count.
    if (!quantifiable) return fail("nothing to repeat");
    auto rep = make(Node::Kind::repeat);
    rep->min = min;
    rep->max = max;
    // A trailing '?' makes the repeat lazy: set_split then puts the exit ahead of the body.
    rep->greedy = !eat('?');
    rep->children.push_back(std::move(atom));
    return rep;
  }

  // The value saturates at kMaxRepeat+1, so a long digit run cannot overflow. For example,
  // "{5000}" reaches 1001 and fails. The caller's later "invalid quantifier" message is dropped
  // because fail keeps the first one.
  std::optional<int> number() {
    if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
    long value = 0;
    while (peek() >= '0' && peek() <= '9') {
      value = std::min<long>(value * 10 + (peek() - '0'), kMaxRepeat + 1);
      ++pos_;
    }
    if (value > kMaxRepeat) {
      fail("repetition count too large");
      return std::nullopt;
    }
    return static_cast<int>(value);
  }

  // Reads exactly digits hex digits. On a non-hex digit it returns nullopt and keeps the digits
  // already read; every caller then fails or resets pos_.
  std::optional<int> hex(std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char32_t c = peek();
      int d = (c >= '0' && c <= '9') ? int(c - '0') : (c >= 'a' && c <= 'f') ? int(c - 'a' + 10)
            : (c >= 'A' && c <= 'F') ? int(c - 'A' + 10) : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
      ++pos_;
    }
    return value;
  }

  // A CharacterEscape after "\": the escaped code point, or nullopt after an error.
  std::optional<char32_t> character_escape(bool in_class) {
    const char32_t c = peek();
    if (at_end()) {
      fail("\\ at end of pattern");
      return std::nullopt;
    }
    ++pos_;
    switch (c) {
      case 'f': return U'\f';
      case 'n': return U'\n';
      case 'r': return U'\r';
      case 't': return U'\t';
      case 'v': return U'\v';
      case 'c': {
        const char32_t l = peek();
        if ((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')) {
          ++pos_;
          // A control escape keeps the letter's low five bits. For example, "\cJ" is 74 % 32 = 10,
          // a line feed. Without a letter after it, "\c" is an invalid escape.
          return l % 32;
        }
        break;
      }
      case '0':
        // "\0" is NUL only when no digit follows. "\01" is rejected.
        if (!(peek() >= '0' && peek() <= '9')) return U'\0';
        break;
      case 'x': {
        auto h = hex(2);
        if (h) return static_cast<char32_t>(*h);
        break;
      }
      case 'u': {
        if (eat('{')) {
          long value = 0;
          std::size_t start = pos_;
          while (!at_end() && peek() != '}') {
            auto h = hex(1);
            if (!h) break;
            // Clamping to 0x110000 stops long digit runs from overflowing and still fails the
            // check against 0x10FFFF below.
            value = std::min<long>(value * 16 + *h, 0x110000);
          }
          if (pos_ > start && eat('}') && value <= 0x10FFFF) return static_cast<char32_t>(value);
          break;
        }
        auto h = hex(4);
        if (!h) break;
        char32_t unit = static_cast<char32_t>(*h);
        if (unit >= 0xD800 && unit <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
          const std::size_t save = pos_;
          pos_ += 2;
          auto low = hex(4);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(*low) - 0xDC00);
          }
          pos_ = save;
        }
        return unit;
      }
      default: {
        static constexpr std::u32string_view kSyntax = U"^$\\.*+?()[]{}|/";
        if (kSyntax.find(c) != std::u32string_view::npos) return c;
        static constexpr std::u32string_view kClassPunctuators = U"&-!#%,:;<=>@`~";
        if (in_class && kClassPunctuators.find(c) != std::u32string_view::npos) return c;
        // Only inside a class, "\b" means backspace (U+0008). Outside a class, term has already
        // read it as a word-boundary assertion.
        if (in_class && c == 'b') return U'\b';
        break;
      }
    }
    fail("invalid escape");
    return std::nullopt;
  }

  std::optional<Ranges> class_escape(char32_t c) {
    switch (c) {
      case 'd': return digit_ranges();
      case 'D': return complement(digit_ranges());
      case 'w': return word_ranges();
      case 'W': return complement(word_ranges());
      case 's': return space_ranges();
      case 'S': return complement(space_ranges());
      default: return std::nullopt;
    }
  }

  NodePtr atom_escape() {
    const char32_t c = peek();
    if (auto r = class_escape(c)) {
      ++pos_;
      auto n = make(Node::Kind::set);
      n->ranges = *r;
      return n;
    }
    // "\1" to "\9" and "\k" are rejected here before character_escape can see them.
    if ((c >= '1' && c <= '9') || c == 'k') return fail("back-references are not supported");
    if (c == 'p' || c == 'P') return fail("property escapes are not supported");
    auto e = character_escape(false);
    if (!e) return make(Node::Kind::empty);
    auto n = make(Node::Kind::character);
    n->c = *e;
    return n;
  }

  // After "[": the class contents up to and including "]", with the "v" flag's nesting,
  // intersection ("&&") and subtraction ("--").
  Ranges class_body(int depth) {
    // The class grammar follows the "v" flag: either a union of operands, or one chain that is
    // only intersection or only subtraction. Mixing the two kinds, or using a range inside a
    // chain, fails.
    if (depth > kMaxNesting) {
      fail("regular expression nested too deeply");
      return {};
    }
    const bool negated = eat('^');
    Ranges result;
    // "[]" gives no ranges and matches nothing. "[^]" is its complement and matches any code
    // point.
    if (eat(']')) return negated ? complement(result) : result;
    bool single = false;
    result = class_operand_or_range(depth, single);
    if (failed()) return {};
    if (peek() == '&' && peek(1) == '&') {
      // Intersection and subtraction accept only single operands, so "[a-z&&b]" fails while
      // "[[a-z]&&b]" is accepted.
      if (!single) return fail_ranges();
      while (peek() == '&' && peek(1) == '&') {
        pos_ += 2;
        Ranges r = class_operand_or_range(depth, single);
        if (failed() || !single) return fail_ranges();
        result = intersect(result, r);
      }
    } else if (peek() == '-' && peek(1) == '-') {
      if (!single) return fail_ranges();
      while (peek() == '-' && peek(1) == '-') {
        pos_ += 2;
        Ranges r = class_operand_or_range(depth, single);
        if (failed() || !single) return fail_ranges();
        result = subtract(result, r);
      }
    } else {
      while (!failed() && !at_end() && peek() != ']') {
        // A chain operator in the middle of a union, as in "[ab&&c]", is an error.
        if ((peek() == '&' && peek(1) == '&') || (peek() == '-' && peek(1) == '-')) return fail_ranges();
        result = unite(std::move(result), class_operand_or_range(depth, single));
      }
    }
    if (failed()) return {};
    // A chain must end at ']'. "[a&&b c]" fails here, since the loop stops after the last "&&"
    // operand.
    if (!eat(']')) return fail_ranges();
    return negated ? complement(result) : result;
  }

  Ranges fail_ranges() {
    fail("invalid character class");
    return {};
  }

  // single is set when the operand is a nested class, a class escape or one character (the
  // operands that intersection and subtraction take).
  Ranges class_operand_or_range(int depth, bool& single) {
    // Every operand counts as single unless it turns out to be a range "x-y".
    single = true;
    if (eat('[')) return class_body(depth + 1);
    if (peek() == '\\') {
      if (auto r = class_escape(peek(1))) {
        pos_ += 2;
        return *r;
      }
      if (peek(1) == 'p' || peek(1) == 'P' || peek(1) == 'q') {
        fail("property escapes are not supported");
        return {};
      }
    }
    auto first = class_character();
    if (!first) return {};
    // "a-z" forms a range, but "a--b" is left for class_body to read as subtraction.
    if (peek() == '-' && peek(1) != '-') {
      ++pos_;
      auto last = class_character();
      if (!last) return {};
      // A reversed range such as "z-a" is an error.
      if (*last < *first) return fail_ranges();
      single = false;
      return {{*first, *last}};
    }
    return {{*first, *first}};
  }

  std::optional<char32_t> class_character() {
    if (at_end()) {
      fail_ranges();
      return std::nullopt;
    }
    const char32_t c = peek();
    if (c == '\\') {
      ++pos_;
      return character_escape(true);
    }
    // Unescaped syntax characters are not allowed inside a class. A literal '-' or ']' needs a
    // backslash.
    static constexpr std::u32string_view kSyntax = U"()[]{}/-|";
    if (kSyntax.find(c) != std::u32string_view::npos) {
      fail_ranges();
      return std::nullopt;
    }
    static constexpr std::u32string_view kDouble = U"&!#$%*+,.:;<=>?@^`~";
    // A doubled punctuator such as "!!" or "&&" is rejected as a literal pair. class_body handles
    // "&&" before it reaches this method.
    if (kDouble.find(c) != std::u32string_view::npos && peek(1) == c) {
      fail_ranges();
      return std::nullopt;
    }
    ++pos_;
    return c;
  }

  std::u32string s_;
  std::size_t pos_ = 0;
  int captures_ = 0;
  // Empty while parsing is working. The first failure message fills it, and failed() tests it.
  std::string error_;
};

// Appends instructions for a node tree to the program and ranges to the shared set table. Each
// instruction is {op, c, x, y}: x and y are jump targets or slot or set indexes, and c is a code
// point or a temporary value.
class Compiler {
 public:
  // Slots below first_free_slot belong to captures. Each nullable optional body takes one more
  // slot from next_slot_, and slots() returns the total.
  Compiler(std::vector<Instruction>& program, std::vector<Ranges>& sets, int first_free_slot)
      : program_(program), sets_(sets), next_slot_(first_free_slot) {}
  int slots() const { return next_slot_; }

  bool emit(const Node& n, int depth) {
    // Returns false after the program passes kMaxProgram or when recursion gets too deep. compile
    // turns this into a "too large" error.
    if (program_.size() > kMaxProgram || depth > 4 * kMaxNesting) return false;
    switch (n.kind) {
      case Node::Kind::empty:
        return true;
      case Node::Kind::character:
        program_.push_back({Op::character, n.c, 0, 0});
        return true;
      case Node::Kind::any:
        program_.push_back({Op::any, 0, 0, 0});
        return true;
      case Node::Kind::set:
        sets_.push_back(n.ranges);
        // A set instruction holds its class as an index into sets_ in x.
        program_.push_back({Op::set, 0, static_cast<int>(sets_.size() - 1), 0});
        return true;
      case Node::Kind::assertion:
        program_.push_back({n.assertion, 0, 0, 0});
        return true;
      case Node::Kind::concat:
        for (const auto& child : n.children) {
          if (!emit(*child, depth + 1)) return false;
        }
        return true;
      // For "a|b|c" the layout is: split(A, L2) A: a jump END; L2: split(B, L3) B: b jump END; L3:
      // c; END. Each split tries x first, so earlier alternatives take priority.
      case Node::Kind::alternation: {
        std::vector<std::size_t> jumps;
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          std::size_t split = 0;
          const bool last = i + 1 == n.children.size();
          if (!last) {
            split = program_.size();
            program_.push_back({Op::split, 0, 0, 0});
            program_[split].x = static_cast<int>(program_.size());
          }
          if (!emit(*n.children[i], depth + 1)) return false;
          if (!last) {
            jumps.push_back(program_.size());
            program_.push_back({Op::jump, 0, 0, 0});
            program_[split].y = static_cast<int>(program_.size());
          }
        }
        for (auto j : jumps) program_[j].x = static_cast<int>(program_.size());
        return true;
      }
      case Node::Kind::group:
        // Capture g saves the start position into slot 2g+2 before its body and the end position
        // into 2g+3 after it. A non-capturing group emits only its body.
        if (n.capture >= 0) program_.push_back({Op::save, 0, 2 * n.capture + 2, 0});
        if (!emit(*n.children[0], depth + 1)) return false;
        if (n.capture >= 0) program_.push_back({Op::save, 0, 2 * n.capture + 3, 0});
        return true;
      case Node::Kind::repeat: {
        const Node& body = *n.children[0];
        // The required iterations are separate copies of the body. A large min or max multiplies
        // the program size, which the kMaxProgram check limits.
        for (int i = 0; i < n.min; ++i) {
          if (!emit(body, depth + 1)) return false;
        }
        if (n.max == -1) {
          // L: split body, out; body; jump L
          const auto loop = program_.size();
          program_.push_back({Op::split, 0, 0, 0});
          const auto body_start = program_.size();
          if (!emit_optional_body(body, depth)) return false;
          program_.push_back({Op::jump, 0, static_cast<int>(loop), 0});
          // The loop split's x is the branch tried first: the body when greedy, the exit when
          // lazy.
          set_split(loop, static_cast<int>(body_start), static_cast<int>(program_.size()), n.greedy);
          return true;
        }
        // For "a{1,3}" the layout is: a; S1 a; S2 a; END. Both S1 and S2 exit to END, because
        // skipping one optional iteration skips all later ones.
        std::vector<std::size_t> splits;
        for (int i = n.min; i < n.max; ++i) {
          splits.push_back(program_.size());
          program_.push_back({Op::split, 0, 0, 0});
          const auto body_start = program_.size();
          if (!emit_optional_body(body, depth)) return false;
          // c holds the body start until set_split writes the split's targets and sets c back to
          // 0.
          program_[splits.back()].c = static_cast<char32_t>(body_start);
        }
        for (auto s : splits) {
          set_split(s, static_cast<int>(program_[s].c), static_cast<int>(program_.size()), n.greedy);
        }
        return true;
      }
    }
    return false;
  }

 private:
  // Priority comes from order alone: x is followed before y.
  void set_split(std::size_t at, int body, int out, bool greedy) {
    program_[at].c = 0;
    program_[at].x = greedy ? body : out;
    program_[at].y = greedy ? out : body;
  }

  // An optional iteration that consumes nothing fails, as ECMAScript's RepeatMatcher says;
  // this keeps "(.*)?" at the end of the input from capturing an empty string.
  static bool nullable(const Node& n) {
    // True when the node can match without consuming input. It decides whether an optional
    // iteration needs a progress check.
    switch (n.kind) {
      case Node::Kind::empty:
      case Node::Kind::assertion:
        return true;
      case Node::Kind::concat:
        for (const auto& child : n.children) {
          if (!nullable(*child)) return false;
        }
        return true;
      case Node::Kind::alternation:
        for (const auto& child : n.children) {
          if (nullable(*child)) return true;
        }
        return false;
      case Node::Kind::group:
        return nullable(*n.children[0]);
      case Node::Kind::repeat:
        return n.min == 0 || nullable(*n.children[0]);
      default:
        return false;
    }
  }

  // A nullable body is wrapped by progress_mark and progress_check. A thread that finishes an
  // optional iteration at the position where it began is dropped, so an empty iteration cannot
  // loop forever.
  bool emit_optional_body(const Node& body, int depth) {
    if (!nullable(body)) return emit(body, depth + 1);  // it always consumes: no check needed
    // Each wrapped body gets its own slot, so nested or repeated optional bodies do not overwrite
    // each other's start position.
    const int slot = next_slot_++;
    program_.push_back({Op::progress_mark, 0, slot, 0});
    if (!emit(body, depth + 1)) return false;
    program_.push_back({Op::progress_check, 0, slot, 0});
    return true;
  }

  std::vector<Instruction>& program_;
  std::vector<Ranges>& sets_;
  int next_slot_;
};

}  // namespace

Result<PatternRegex> PatternRegex::compile(std::string_view pattern, bool ignore_case) {
  // The pattern passes through sanitize_utf8 and is then decoded, so the parser works on code
  // points, not bytes.
  Parser parser(decode_utf8(sanitize_utf8(pattern)));
  auto tree = parser.parse();
  if (!tree) return tree.error();
  PatternRegex regex;
  regex.ignore_case_ = ignore_case;
  regex.captures_ = static_cast<std::size_t>(parser.captures());
  // Capture slots 2g+2 and 2g+3 for g below captures_ fix the first free slot at 2 * captures + 2.
  Compiler compiler(regex.program_, regex.sets_, static_cast<int>(2 * regex.captures_ + 2));
  if (!compiler.emit(*tree.value(), 0) || regex.program_.size() > kMaxProgram) {
    return Error{"regular expression too large"};
  }
  regex.slots_ = static_cast<std::size_t>(compiler.slots());
  // The match instruction ends the program; threads that reach it are accepted in match.
  regex.program_.push_back({Op::match, 0, 0, 0});
  return regex;
}

// Runs all threads in lockstep, one input position per step, in priority order. This gives the
// same capture choice as a backtracking matcher with no exponential cost. Returns one entry per
// capture, or nullopt if the whole input does not match.
std::optional<std::vector<std::optional<std::string>>> PatternRegex::match(std::string_view input) const {
  const std::u32string text = decode_utf8(input);
  const std::size_t n = text.size();
  const std::size_t slots = slots_;

  struct Thread {
    int pc;
    std::vector<int> caps;
  };
  std::vector<Thread> current, next;
  // mark[pc] holds the generation that last visited pc. Only the first, highest-priority thread to
  // reach an instruction in a step is kept.
  std::vector<std::size_t> mark(program_.size(), static_cast<std::size_t>(-1));
  std::vector<Thread> stack;
  std::optional<std::vector<int>> matched;

  auto char_at = [&](std::size_t i) -> char32_t { return text[i]; };
  auto word_at = [&](std::size_t i) { return i < n && is_word(char_at(i)); };

  // Follows the non-consuming instructions from pc in priority order.
  auto add = [&](std::vector<Thread>& list, int pc, std::vector<int> caps, std::size_t pos, std::size_t generation) {
    stack.clear();
    stack.push_back({pc, std::move(caps)});
    while (!stack.empty()) {
      Thread t = std::move(stack.back());
      stack.pop_back();
      // Threads are deduplicated by pc alone, whatever their captures. A later thread at the same
      // pc would always lose on priority.
      auto& seen = mark[static_cast<std::size_t>(t.pc)];
      if (seen == generation) continue;
      seen = generation;
      const Instruction& in = program_[static_cast<std::size_t>(t.pc)];
      switch (in.op) {
        case Op::jump:
          stack.push_back({in.x, std::move(t.caps)});
          break;
        case Op::split:
          // y is pushed before x, so x is popped and followed fully first. This keeps the split's
          // priority order on the explicit stack.
          stack.push_back({in.y, t.caps});
          stack.push_back({in.x, std::move(t.caps)});
          break;
        case Op::save:
          t.caps[static_cast<std::size_t>(in.x)] = static_cast<int>(pos);
          stack.push_back({t.pc + 1, std::move(t.caps)});
          break;
        case Op::progress_mark:
          t.caps[static_cast<std::size_t>(in.x)] = static_cast<int>(pos);
          stack.push_back({t.pc + 1, std::move(t.caps)});
          break;
        case Op::progress_check:
          // The thread goes on only if the body consumed input since the matching progress_mark.
          if (t.caps[static_cast<std::size_t>(in.x)] != static_cast<int>(pos)) stack.push_back({t.pc + 1, std::move(t.caps)});
          break;
        case Op::line_begin:
          // No multiline mode: '^' holds only at the start of the input and '$' only at its end.
          if (pos == 0) stack.push_back({t.pc + 1, std::move(t.caps)});
          break;
        case Op::line_end:
          if (pos == n) stack.push_back({t.pc + 1, std::move(t.caps)});
          break;
        case Op::word_boundary:
        case Op::not_word_boundary: {
          const bool boundary = (pos > 0 && word_at(pos - 1)) != word_at(pos);
          if (boundary == (in.op == Op::word_boundary)) stack.push_back({t.pc + 1, std::move(t.caps)});
          break;
        }
        default:
          // Consuming instructions and match wait in the list for the next step, in the order they
          // were reached.
          list.push_back(std::move(t));
          break;
      }
    }
  };

  std::size_t generation = 0;
  // Threads start only at position 0, so a match is anchored at the start as well as at the end.
  add(current, 0, std::vector<int>(slots, -1), 0, generation);
  for (std::size_t pos = 0;; ++pos) {
    // A fresh generation each step lets add tell this step's visits from earlier ones. The first
    // add uses generation 0, which differs from the initial mark value.
    ++generation;
    next.clear();
    for (auto& t : current) {
      const Instruction& in = program_[static_cast<std::size_t>(t.pc)];
      if (in.op == Op::match) {
        // match is accepted only with the whole input read. Threads after this one in the list
        // have lower priority and are dropped.
        if (pos == n) {
          matched = std::move(t.caps);
          break;  // lower-priority threads lose
        }
        continue;
      }
      if (pos >= n) continue;
      const char32_t c = char_at(pos);
      bool ok = false;
      switch (in.op) {
        case Op::character:
          ok = ignore_case_ ? fold(c) == fold(in.c) : c == in.c;
          break;
        case Op::any:
          ok = !is_line_terminator(c);
          break;
        case Op::set: {
          const auto& set = sets_[static_cast<std::size_t>(in.x)];
          ok = contains(set, c);
          // Under ignore_case a set also accepts the ASCII lower- or uppercase form of the
          // character.
          if (!ok && ignore_case_) {
            const char32_t lower = fold(c);
            const char32_t upper = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
            ok = contains(set, lower) || contains(set, upper);
          }
          break;
        }
        default:
          break;
      }
      // A thread that consumed a character goes on at the next instruction, one position later.
      if (ok) add(next, t.pc + 1, std::move(t.caps), pos + 1, generation);
    }
    // Stops at the end of the input, or once no thread is left, which means no match.
    if (pos >= n || next.empty()) break;
    std::swap(current, next);
  }
  if (!matched) return std::nullopt;

  std::vector<std::optional<std::string>> groups(captures_);
  for (std::size_t g = 0; g < captures_; ++g) {
    const int start = (*matched)[2 * g + 2];
    const int end = (*matched)[2 * g + 3];
    // A slot still at -1 means the group took no part in the match, and its entry stays absent.
    // Positions count code points and are encoded back to UTF-8.
    if (start < 0 || end < 0 || end < start) continue;
    std::string value;
    for (int i = start; i < end; ++i) append_utf8(value, text[static_cast<std::size_t>(i)]);
    groups[g] = std::move(value);
  }
  return groups;
}

}  // namespace platform::url_detail
