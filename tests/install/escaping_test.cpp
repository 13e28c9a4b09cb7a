/*
 * Table tests for the updater's argument writers and its command-line splitter.
 * escape_nsis_argument and escape_msi_argument each get a table of input-to-output cases.
 * split_command_line gets a table of parameter strings and the argument lists they yield. A final
 * test ties the two sides together: splitting the NSIS-escaped form of each argument must give
 * back exactly that one argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/updater/install.h"

namespace {

using platform::updater::escape_msi_argument;
using platform::updater::escape_nsis_argument;
using platform::updater::split_command_line;

struct EscapeCase {
  std::string argument;
  std::string expected;
};

// Lets gtest print a failing case as "[argument] -> [expected]" instead of raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << "[" << c.argument << "] -> [" << c.expected << "]"; }

class NsisEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(NsisEscaping, WritesTheArgumentForTheInstallersParser) {
  EXPECT_EQ(escape_nsis_argument(GetParam().argument), GetParam().expected);
}

// From the table: quoting happens for empty input, space, tab, or a leading '/'. Quotes get a
// backslash, and backslashes before a quote are doubled: a\"b becomes a\\\"b. Trailing backslashes
// are doubled only inside quotes: "ab\" stays, "a b\" becomes "a b\\".
INSTANTIATE_TEST_SUITE_P(
    Table, NsisEscaping,
    testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"plain", "plain"}, EscapeCase{"a b", R"("a b")"},
                    EscapeCase{"a\tb", "\"a\tb\""}, EscapeCase{"/x", R"("/x")"},
                    EscapeCase{"--url=https://host/p", R"("--url=https://host/p")"},
                    EscapeCase{R"(C:\dir\file)", R"(C:\dir\file)"}, EscapeCase{R"(a\b c)", R"("a\b c")"},
                    EscapeCase{R"(a"b)", R"(a\"b)"}, EscapeCase{R"(")", R"(\")"},
                    EscapeCase{R"(a\"b)", R"(a\\\"b)"}, EscapeCase{R"(a\\"b)", R"(a\\\\\"b)"},
                    EscapeCase{R"(a b")", R"("a b\"")"}, EscapeCase{R"(ab\)", R"(ab\)"},
                    EscapeCase{R"(a b\)", R"("a b\\")"}, EscapeCase{R"(a b\\)", R"("a b\\\\")"},
                    EscapeCase{R"(/\)", R"("/\\")"}, EscapeCase{"-x=y", "-x=y"},
                    EscapeCase{"-x=a b", R"("-x=a b")"}, EscapeCase{R"(-x="y")", R"(-x=\"y\")"},
                    // Bytes that are not UTF-8 become U+FFFD, one per broken sequence.
                    EscapeCase{"a\xFF" "b", "a\xEF\xBF\xBD" "b"}, EscapeCase{"\xE2\x82", "\xEF\xBF\xBD"},
                    EscapeCase{"\xE2\x82 x", "\"\xEF\xBF\xBD x\""},
                    EscapeCase{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    EscapeCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, EscapeCase{"caf\xC3\xA9", "caf\xC3\xA9"}));

class MsiEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(MsiEscaping, WritesTheArgumentForTheQuotedProperty) {
  EXPECT_EQ(escape_msi_argument(GetParam().argument), GetParam().expected);
}

// From the table: each quote is doubled and a value with a space is wrapped in doubled quotes. For
// "-x=a b", the part up to the first '=' stays outside: -x=""a b"". Without a leading dash ("x=a
// b") or without '=' ("-a b"), the whole value is wrapped. Backslashes are never doubled.
INSTANTIATE_TEST_SUITE_P(
    Table, MsiEscaping,
    testing::Values(EscapeCase{"", R"("""")"}, EscapeCase{"plain", "plain"}, EscapeCase{R"(C:\a\b)", R"(C:\a\b)"},
                    EscapeCase{"a\tb", "a\tb"}, EscapeCase{"/x", "/x"}, EscapeCase{"-x=y", "-x=y"},
                    EscapeCase{"a b", R"(""a b"")"}, EscapeCase{R"(a"b)", R"(""a""""b"")"},
                    EscapeCase{R"(")", R"("""""""")"}, EscapeCase{"-x=a b", R"(-x=""a b"")"},
                    EscapeCase{"--a=b=c d", R"(--a=""b=c d"")"}, EscapeCase{R"(-x="y")", R"(-x=""""""y"""""")"},
                    EscapeCase{"x=a b", R"(""x=a b"")"}, EscapeCase{"-a b", R"(""-a b"")"},
                    EscapeCase{"a b\\", R"(""a b\"")"}));

struct SplitCase {
  std::string parameters;
  std::vector<std::string> expected;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << "[" << c.parameters << "]"; }

class CommandLineSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplitting, FollowsTheWindowsRuntimeRules) {
  EXPECT_EQ(split_command_line(GetParam().parameters), GetParam().expected);
}

// From the table: runs of spaces and tabs separate arguments, and "" yields an empty argument. 2n
// backslashes before a quote give n backslashes, and the quote groups; 2n+1 give n and a literal
// quote. "" inside quotes is a literal quote. An unclosed quote ends at the end, and backslashes
// not before a quote stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSplitting,
    testing::Values(SplitCase{"", {}}, SplitCase{" \t ", {}}, SplitCase{"a b", {"a", "b"}},
                    SplitCase{"  a\t\tb  ", {"a", "b"}}, SplitCase{R"("a b" c)", {"a b", "c"}},
                    SplitCase{R"("")", {""}}, SplitCase{R"(x "" y)", {"x", "", "y"}},
                    SplitCase{R"(a\\b)", {R"(a\\b)"}}, SplitCase{R"(a\")", {R"(a")"}},
                    SplitCase{R"(a\\"b c")", {R"(a\b c)"}}, SplitCase{R"(a\\\"b)", {R"(a\"b)"}},
                    SplitCase{R"("a""b")", {R"(a"b)"}}, SplitCase{R"("abc)", {"abc"}},
                    SplitCase{R"(a"b c"d)", {"ab cd"}}, SplitCase{"tail\\", {"tail\\"}}));

// Splitting what escape_nsis_argument writes must yield the argument unchanged, including empty,
// blank, quoted, trailing-backslash and UTF-8 inputs. The message shows the escaped form on
// failure.
TEST(CommandLineSplitting, ReadsBackEveryNsisEscapedArgument) {
  const std::vector<std::string> arguments = {"",      " ",         "a b",      "a\tb",       "/P",
                                              "x\\",   "x\\\\",     "a b\\",    "a b\\\\",    "\"",
                                              "\\\"",  "a\\\"b c",  "-x=y z",   "\"\"",       "ab\"\" c",
                                              "e\\\\\\", "\\\\\"\\", "caf\xC3\xA9 x", "--k=\"v w\"", "'single'"};
  for (const auto& argument : arguments) {
    EXPECT_EQ(split_command_line(escape_nsis_argument(argument)), std::vector<std::string>{argument})
        << "argument: [" << argument << "] escaped: [" << escape_nsis_argument(argument) << "]";
  }
}

}  // namespace
