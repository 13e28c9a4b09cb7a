#include <gtest/gtest.h>

#include "platform/values/label_pattern.h"

namespace {

using platform::parse_label_pattern;

TEST(LabelPattern, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"", "main", false},
      {"*", "", true},
      {"*", "anything-at-all", true},
      {"main-*", "main-", true},
      {"main-*", "main-settings", true},
      {"main-*", "main", false},
      {"*-child", "a-child", true},
      {"*-child", "a-child-2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"win?", "win1", true},
      {"win?", "win", false},
      {"win?", "win12", false},
      {"win[12]", "win2", true},
      {"win[12]", "win3", false},
      {"win[!12]", "win3", true},
      {"win[^12]", "win1", false},
      {"win[a-c]", "winb", true},
      {"win[a-c]", "wind", false},
      {"win[]]", "win]", true},
      {"**", "x", true},
  };
  for (const auto& c : cases) {
    auto p = parse_label_pattern(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " on " << c.label;
    EXPECT_EQ(p->text(), c.pattern);
  }
}

TEST(LabelPattern, RefusesBrokenSets) {
  for (const char* text : {"win[", "win[12", "win[z-a]", "[!"}) {
    EXPECT_FALSE(parse_label_pattern(text).ok()) << text;
  }
}

TEST(LabelPattern, ManyWildcardsOnALongLabelStayLinear) {
  auto p = parse_label_pattern("*a*a*a*a*a*a*a*a*b").value();
  EXPECT_FALSE(p.matches(std::string(50000, 'a')));
  EXPECT_TRUE(p.matches(std::string(50000, 'a') + "b"));
}

}  // namespace
