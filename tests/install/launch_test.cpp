/*
 * Tests prepare_installer and launch_detached on a POSIX system. Each test writes a small shell
 * script as the program to start. The script reports what it got into a file, written as ".part"
 * and then renamed, so polling never reads a half-written report. Checks cover the arguments
 * received, the detached process's parent, session and standard streams, an execvp-like PATH
 * search, and the "cannot start <program>: <reason>" error for starts that fail. After every
 * launch, the test process must have no child left.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/test_support.h"
#include "platform/updater/install.h"
#include "support/environment.h"

namespace {

using namespace install_test;
using platform::updater::InstallerLaunch;
using platform::updater::launch_detached;
using platform::updater::prepare_installer;

// Wraps text in single quotes; each ' becomes '\'' (close, escaped quote, reopen). For example,
// it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// PATH for the test's duration.
class ScopedPath : public testsupport::ScopedEnvironment {
 public:
  explicit ScopedPath(const std::string& value) : ScopedEnvironment("PATH", value) {}
};

// Polls every 20 ms, 500 times, i.e. about 10 s, before giving up.
bool wait_for(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Splits at each NUL, and text after the last NUL is dropped: "a\0\0b\0" gives {"a", "", "b"}.
// printf '%s\0' ends every argument with NUL, so empty arguments survive.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// No child is left behind to be reaped: the launcher waited for its own and the program is not ours.
void expect_no_children() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LaunchDetached, StartsTheInstallerWithTheEscapedArguments) {
  PrivateFolder temp;
  const fs::path report = temp.path() / "argv";
  const fs::path details = temp.path() / "details";
  // Begins with "MZ" like a Windows program; the shell runs it since the kernel does not know the format.
  const std::string script = "MZ=1\n"
                             "printf '%s\\0' \"$@\" > " + shell_quote(report.string() + ".part") + "\n"
                             "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                             "{ cat /proc/$$/stat; echo \"$in\"; echo \"$out\"; } > " +
                             shell_quote(details.string() + ".part") + "\n"
                             "mv " + shell_quote(details.string() + ".part") + " " + shell_quote(details.string()) + "\n"
                             "mv " + shell_quote(report.string() + ".part") + " " + shell_quote(report.string()) + "\n";
  const std::vector<std::string> arguments = {"casewarden://open?id=7", "", "a b", "say \"hi\"", "back\\slash\\",
                                              "a b\\\\", "-x=y z", "tab\there", "'quoted'"};

  // The expected argv below shows that prepare_installer puts /P /R /UPDATE /ARGS in front of the
  // caller's arguments.
  const auto launch = prepare_installer("Casewarden", "0.2.0", bytes(script), arguments, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  const auto started = launch_detached(*launch);
  ASSERT_TRUE(started.ok()) << started.error().message;
  expect_no_children();

  ASSERT_TRUE(wait_for(report)) << "the installer did not run";
  std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split_nul(read_file(report)), expected);

  std::istringstream lines(read_file(details));
  std::string stat_line, stdin_target, stdout_target;
  std::getline(lines, stat_line);
  std::getline(lines, stdin_target);
  std::getline(lines, stdout_target);
  // The name field in /proc/<pid>/stat is in parentheses and may contain spaces, so parsing starts
  // 2 characters past the last ')'. Then come state, parent pid, process group and session.
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  // The program's parent is not this test process, and it runs in a session other than the test's.
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(stdout_target, "/dev/null");
}

// A tool named without a folder is found through PATH, like the installer tool of an MSI package.
TEST(LaunchDetached, FindsAToolNamedWithoutAFolderInThePath) {
  PrivateFolder temp;
  const fs::path bin = temp.path() / "bin";
  fs::create_directory(bin);
  const fs::path report = temp.path() / "argv";
  write_text(bin / "msiexec.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quote(report.string() + ".part") +
                                            " && mv " + shell_quote(report.string() + ".part") + " " +
                                            shell_quote(report.string()) + "\n");
  fs::permissions(bin / "msiexec.exe", fs::perms::owner_all);
  // The PATH starts with a folder that does not exist, which the search must pass over before
  // reaching bin.
  ScopedPath path("/nonexistent:" + bin.string() + ":/usr/bin:/bin");
  // The parameter string "/i pkg.msi /passive" arrives as three separate arguments, one per line
  // in the report.
  const auto started =
      launch_detached(InstallerLaunch{temp.path(), "msiexec.exe", "/i pkg.msi /passive", {}, {}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  expect_no_children();
  ASSERT_TRUE(wait_for(report)) << "the tool did not run";
  EXPECT_EQ(read_file(report), "/i\npkg.msi\n/passive\n");
}

// The current folder for the test's duration.
class ScopedCurrentFolder {
 public:
  // Remembers the old folder before changing; the destructor goes back to it and ignores errors,
  // so it never throws.
  explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCurrentFolder() {
    std::error_code ignored;
    fs::current_path(old_, ignored);
  }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  fs::path old_;
};

// One PATH search case. `name` also becomes the test name suffix. Exactly one of `ran` and
// `reason` is set.
struct Lookup {
  const char* name;
  // Lays out folders under the root (the current folder is root/here) and returns PATH and
  // the name the launch gives; tool() puts a program there that reports its own name.
  std::function<std::pair<std::string, std::string>(const fs::path& root)> arrange;
  const char* ran;     // the tool that started, or nullptr
  const char* reason;  // else why nothing started
};

void PrintTo(const Lookup& c, std::ostream* out) { *out << c.name; }

// A program named "setup" in root/folder that writes `name` to root/ran when it runs (with no
// help from PATH, which the test sets); not executable when `mode` says so. Returns the folder.
std::string tool(const fs::path& root, const std::string& folder, const std::string& name,
                 fs::perms mode = fs::perms::owner_all) {
  // The script calls /bin/mv by full path because the test replaces PATH; echo is a shell builtin
  // and needs no search. The returned folder is joined into PATH by the cases.
  fs::create_directories(root / folder);
  const std::string ran = (root / "ran").string();
  write_text(root / folder / "setup", "#!/bin/sh\necho " + name + " > " + shell_quote(ran + ".part") + " && /bin/mv " +
                                          shell_quote(ran + ".part") + " " + shell_quote(ran) + "\n");
  fs::permissions(root / folder / "setup", mode);
  return (root / folder).string();
}

// No execute bit, so the file cannot be started.
constexpr auto kReadWrite = fs::perms::owner_read | fs::perms::owner_write;

class PathLookup : public ::testing::TestWithParam<Lookup> {};

// A name without a folder is searched for in PATH the way execvp searches.
TEST_P(PathLookup, FollowsTheSystemsSearch) {
  PrivateFolder temp;
  const fs::path root = temp.path();
  fs::create_directory(root / "here");
  ScopedCurrentFolder here(root / "here");
  const auto [path, program] = GetParam().arrange(root);
  ScopedPath scoped_path(path);
  const auto started = launch_detached(InstallerLaunch{root, program, "", {}, {}});
  if (GetParam().ran) {
    ASSERT_TRUE(started.ok()) << started.error().message;
    ASSERT_TRUE(wait_for(root / "ran")) << "nothing ran";
    EXPECT_EQ(read_file(root / "ran"), std::string(GetParam().ran) + "\n");
  } else {
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "cannot start " + program + ": " + GetParam().reason);
    // Gives a program that started anyway time to leave its mark before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(root / "ran"));
  }
  expect_no_children();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathLookup,
    ::testing::Values(
        Lookup{"PassesOverAFileThatIsNotExecutable",
               [](const fs::path& r) {
                 // a's setup is not executable, so the search goes on to b.
                 return std::pair(tool(r, "a", "a", kReadWrite) + ":" + tool(r, "b", "b"), std::string("setup"));
               },
               "b", nullptr},
        Lookup{"PassesOverAFolderOfTheName",
               [](const fs::path& r) {
                 // a/setup is a folder, not a program, so b's is taken.
                 fs::create_directories(r / "a/setup");
                 return std::pair((r / "a").string() + ":" + tool(r, "b", "b"), std::string("setup"));
               },
               "b", nullptr},
        Lookup{"PassesOverEntriesThatAreNoFolders",
               [](const fs::path& r) {
                 // Passes over a missing folder and then a plain file given as a PATH entry.
                 write_text(r / "file", "");
                 return std::pair((r / "missing").string() + ":" + (r / "file").string() + ":" + tool(r, "b", "b"),
                                  std::string("setup"));
               },
               "b", nullptr},
        Lookup{"TakesTheFirstThatCanStart",
               [](const fs::path& r) {
                 return std::pair(tool(r, "a", "a") + ":" + tool(r, "b", "b"), std::string("setup"));
               },
               "a", nullptr},
        Lookup{"AnEmptyEntryIsTheCurrentFolder",
               [](const fs::path& r) {
                 tool(r, "here", "here");
                 // The empty entry between "::" is the current folder, root/here, whose tool is
                 // found before b's.
                 return std::pair((r / "missing").string() + "::" + tool(r, "b", "b"), std::string("setup"));
               },
               "here", nullptr},
        Lookup{"AnEmptyPathIsTheCurrentFolder",
               [](const fs::path& r) {
                 tool(r, "here", "here");
                 return std::pair(std::string(), std::string("setup"));
               },
               "here", nullptr},
        Lookup{"ANameWithASlashIsNotSearched",
               [](const fs::path& r) {
                 // A name with a slash is taken relative to the current folder, root/here, where
                 // no sub/setup exists; root/b/sub/setup on PATH is not used.
                 tool(r, "b/sub", "b");
                 return std::pair((r / "b").string(), std::string("sub/setup"));
               },
               nullptr, "No such file or directory"},
        Lookup{"OnlyNamesThatCannotStartMeansPermissionDenied",
               [](const fs::path& r) {
                 fs::create_directories(r / "b/setup");
                 // Once some candidate existed but could not start, the reason is "Permission
                 // denied", even though later entries are missing or empty.
                 return std::pair((r / "missing").string() + ":" + tool(r, "a", "a", kReadWrite) + ":" +
                                      (r / "b").string() + ":" + (r / "empty").string(),
                                  std::string("setup"));
               },
               nullptr, "Permission denied"},
        Lookup{"OnlyAFolderOfTheNameMeansPermissionDenied",
               [](const fs::path& r) {
                 fs::create_directories(r / "b/setup");
                 return std::pair((r / "missing").string() + ":" + (r / "b").string(), std::string("setup"));
               },
               nullptr, "Permission denied"},
        Lookup{"NowhereMeansNoSuchFile",
               [](const fs::path& r) {
                 fs::create_directories(r / "empty");
                 // Only when no entry holds the name at all is the reason "No such file or
                 // directory".
                 return std::pair((r / "missing").string() + ":" + (r / "empty").string(), std::string("setup"));
               },
               nullptr, "No such file or directory"}),
    [](const ::testing::TestParamInfo<Lookup>& info) { return std::string(info.param.name); });

// A program that must fail to start, with the expected reason text.
struct StartFailure {
  const char* name;
  // Puts the program in place under the folder and gives its name as the launch names it.
  std::function<std::string(const fs::path& folder)> arrange;
  const char* reason;
};

void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }

class LaunchFailure : public ::testing::TestWithParam<StartFailure> {};

// The start fails in the started process: the reason comes back, nothing runs, no child is left.
TEST_P(LaunchFailure, ComesBackWithTheReason) {
  PrivateFolder temp;
  const fs::path ran = temp.path() / "ran";
  const std::string program = GetParam().arrange(temp.path());
  ScopedPath path(temp.path().string() + "/empty-bin");
  const auto started = launch_detached(InstallerLaunch{temp.path(), program, "/P " + ran.string(), {}, {}});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "cannot start " + program + ": " + GetParam().reason);
  // The failed start leaves no child to reap either.
  expect_no_children();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(ran));
}

// Writes the file with the mode; a script that would leave a mark if it ever ran.
std::string put(const fs::path& file, const std::string& content, fs::perms mode) {
  write_text(file, content);
  fs::permissions(file, mode);
  return file.string();
}

// Touches its second argument ($2), the marker path that LaunchFailure passes after "/P".
const std::string kMarkingScript = "#!/bin/sh\ntouch \"$2\"\n";
// The start of a Windows program: "MZ", then binary header bytes this system has no loader for.
const std::string kWindowsProgram = std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16) + "touch \"$2\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailure,
    ::testing::Values(
        StartFailure{"Missing", [](const fs::path& f) { return (f / "missing.exe").string(); },
                     "No such file or directory"},
        StartFailure{"NotExecutable",
                     [](const fs::path& f) {
                       return put(f / "setup.exe", kMarkingScript, fs::perms::owner_read | fs::perms::owner_write);
                     },
                     "Permission denied"},
        StartFailure{"AFolder",
                     [](const fs::path& f) {
                       fs::create_directory(f / "setup.exe");
                       return (f / "setup.exe").string();
                     },
                     "Permission denied"},
        StartFailure{"BinaryOfAnotherSystem",
                     [](const fs::path& f) { return put(f / "setup.exe", kWindowsProgram, fs::perms::owner_all); },
                     "Exec format error"},
        StartFailure{"ToolNotInThePath", [](const fs::path&) { return std::string("msiexec.exe"); },
                     "No such file or directory"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

}  // namespace
