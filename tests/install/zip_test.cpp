/*
 * Runs prepare_installer on zip packages that make_zip builds in memory. A package is extracted
 * into a fresh folder and a top-level installer is chosen. Modes are narrowed to the owner, and
 * links are followed only while they stay inside; a refused package must leave no folder behind.
 * reader_error produces the archive library's own message for the same bytes, and
 * prepare_installer must pass that message on unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "install/test_support.h"
#include "platform/updater/install.h"

namespace {

using namespace install_test;
using platform::updater::PackageKind;
using platform::updater::prepare_installer;

const std::string kNotFound = "binary for the current target not found in the archive";

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// The first error the archive reader itself gives for these bytes.
std::string reader_error(const std::vector<std::uint8_t>& package) {
  // Reads every header and skips each body, so a truncated body is noticed; only statuses below
  // ARCHIVE_WARN count as errors. An archive that reads cleanly gives an empty string.
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::string text;
  if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
    text = archive_error_string(a);
  } else {
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN || archive_read_data_skip(a) < ARCHIVE_WARN) {
        text = archive_error_string(a);
        break;
      }
    }
  }
  archive_read_free(a);
  return text;
}

fs::path only_folder(const fs::path& temp) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(temp)) entries.push_back(entry.path());
  // This check is non-fatal, so an empty folder returns an empty path and the caller's comparison
  // fails instead.
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? fs::path() : entries.front();
}

class ZipPackage : public testing::Test {
 protected:
  PrivateFolder temp;
};

TEST_F(ZipPackage, PicksTheInstallerInside) {
  const auto package =
      make_zip({file_entry("readme.txt", "read me"), dir_entry("docs/"), file_entry("docs/guide.txt", "guide"),
                file_entry("Casewarden_0.2.0_x64-setup.exe", "MZ setup")});
  const auto launch = prepare_installer("Casewarden", "0.2.0", package, {"a b"}, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  EXPECT_EQ(launch->folder, only_folder(temp.path()));
  EXPECT_THAT(launch->folder.filename().string(), testing::MatchesRegex("Casewarden-0\\.2\\.0-updater-[A-Za-z0-9]{6}"));
  EXPECT_EQ(launch->installer, launch->folder / "Casewarden_0.2.0_x64-setup.exe");
  EXPECT_EQ(launch->kind, PackageKind::Nsis);
  EXPECT_EQ(launch->program, launch->installer.string());
  // Start arguments are passed the same way as for a bare NSIS package.
  EXPECT_EQ(launch->parameters, R"(/P /R /UPDATE /ARGS "a b")");
  EXPECT_EQ(read_file(launch->installer), "MZ setup");
  EXPECT_EQ(read_file(launch->folder / "docs/guide.txt"), "guide");
  // Archives made on Windows carry no execute bit, yet the installer must start.
  EXPECT_NE(mode_of(launch->installer) & S_IXUSR, 0u);
}

TEST_F(ZipPackage, PicksAnMsiInside) {
  const auto launch =
      prepare_installer("Casewarden", "0.2.0", make_zip({file_entry("Casewarden.msi", "msi")}), {}, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  // The entry's content holds no MSI marker, yet the kind is Msi, so inside an archive the kind
  // follows the chosen file's name.
  EXPECT_EQ(launch->kind, PackageKind::Msi);
  EXPECT_EQ(launch->installer, launch->folder / "Casewarden.msi");
  EXPECT_THAT(launch->parameters, testing::StartsWith("/i " + launch->installer.string() + " /passive"));
}

TEST_F(ZipPackage, ReadsTheSpannedMarkerForm) {
  // A PK00 prefix placed before an ordinary archive is still read as a zip.
  auto package = bytes("PK00");
  const auto zip = make_zip({file_entry("setup.exe", "MZ")});
  package.insert(package.end(), zip.begin(), zip.end());
  const auto launch = prepare_installer("Casewarden", "0.2.0", package, {}, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  EXPECT_EQ(launch->installer.filename(), "setup.exe");
}

TEST_F(ZipPackage, FollowsALinkThatStaysInside) {
  const auto package = make_zip({dir_entry("bin/"), file_entry("bin/real.exe", "MZ real"), dir_entry("sub/"),
                                 link_entry("sub/up.txt", "../bin/real.exe"), link_entry("setup.exe", "bin/real.exe")});
  const auto launch = prepare_installer("Casewarden", "0.2.0", package, {}, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  EXPECT_EQ(launch->installer, launch->folder / "setup.exe");
  // sub/up.txt goes up one level and back into bin, so it stays inside and reads the real content.
  // A link may itself be chosen as the installer.
  EXPECT_EQ(read_file(launch->folder / "sub/up.txt"), "MZ real");
}

TEST_F(ZipPackage, WithoutInstallerFailsAndLeavesNothing) {
  // Near misses: an upper-case extension, an extra suffix, a bare .exe and an .exe one folder
  // down; none of them counts as the installer.
  const auto package = make_zip({file_entry("readme.txt", "r"), file_entry("SETUP.EXE", "MZ"),
                                 file_entry("setup.exe.txt", "t"), file_entry(".exe", "dot"), dir_entry("sub/"),
                                 file_entry("sub/nested.exe", "MZ")});
  const auto launch = prepare_installer("Casewarden", "0.2.0", package, {}, temp.path());
  ASSERT_FALSE(launch.ok());
  EXPECT_EQ(launch.error().message, kNotFound);
  // The extracted folder is removed again when no installer is found.
  EXPECT_EQ(list_tree(temp.path()), std::vector<fs::path>{});
}

TEST_F(ZipPackage, EmptyArchiveHasNoInstaller) {
  const auto launch = prepare_installer("Casewarden", "0.2.0", make_zip({}), {}, temp.path());
  ASSERT_FALSE(launch.ok());
  EXPECT_EQ(launch.error().message, kNotFound);
}

TEST_F(ZipPackage, BrokenArchiveReportsTheReadersText) {
  auto truncated = make_zip({file_entry("setup.exe", std::string(4000, 'M'))});
  truncated.resize(truncated.size() / 2);
  // Two broken forms: a valid leading marker followed by plain text, and a real archive cut to
  // half its length.
  for (const auto& package : {bytes("PK\x03\x04 this is not a zip archive at all, only text"), truncated}) {
    const auto launch = prepare_installer("Casewarden", "0.2.0", package, {}, temp.path());
    ASSERT_FALSE(launch.ok());
    const std::string expected = reader_error(package);
    // Guards against both messages being empty and matching trivially.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(launch.error().message, expected);
  }
}

TEST_F(ZipPackage, ExtractedModesAreTheOwnersOnly) {
  const auto package = make_zip({file_entry("tool.bin", "x", 04777), file_entry("data.txt", "y", 0000),
                                 dir_entry("open/"), file_entry("open/f", "z", 0666), file_entry("setup.exe", "MZ")});
  const auto launch = prepare_installer("Casewarden", "0.2.0", package, {}, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  // Setuid, group and other bits are dropped: 04777 becomes 0700, 0000 becomes 0600, and a 0755
  // directory becomes 0700. Other files get 0700 or 0600 by whether they had an execute bit.
  EXPECT_EQ(mode_of(launch->folder / "tool.bin") & 07777, 0700u);
  EXPECT_EQ(mode_of(launch->folder / "data.txt") & 07777, 0600u);
  EXPECT_EQ(mode_of(launch->folder / "open") & 07777, 0700u);
  EXPECT_EQ(mode_of(launch->folder / "open/f") & 07777, 0600u);
}

struct EscapeCase {
  std::string name;
  std::vector<ZipEntry> entries;  // "@" in a name or target stands for the private temporary folder
  std::string error_part;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapingEntry : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapingEntry, IsRefusedAndNothingIsWrittenOutside) {
  PrivateFolder temp;
  // The package is extracted under tmp, so an entry escaping one or two levels lands in the
  // private folder, where the final listing sees it.
  const fs::path temp_dir = temp.path() / "tmp";
  fs::create_directory(temp_dir);
  std::vector<ZipEntry> entries = GetParam().entries;
  for (auto& entry : entries) {
    for (std::string* text : {&entry.name, &entry.content}) {
      // Only the first @ in each string is replaced.
      if (const auto at = text->find('@'); at != std::string::npos) text->replace(at, 1, temp.path().string());
    }
  }

  const auto launch = prepare_installer("Casewarden", "0.2.0", make_zip(entries), {}, temp_dir);
  ASSERT_FALSE(launch.ok());
  EXPECT_THAT(launch.error().message, testing::HasSubstr(GetParam().error_part));
  // Nothing written outside, and nothing of the refused package left inside.
  EXPECT_EQ(list_tree(temp.path()), std::vector<fs::path>{"tmp"});
}

// Names with a .. component or an absolute path are refused by name. Links whose target resolves
// outside are refused. Writing through any link is refused: with "outside" when the link leaves
// the folder, and with "symlink" even when it stays in. In LinksCombined, d is ".", so
// d/../escaped-target becomes ../escaped-target.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapingEntry,
    testing::Values(
        EscapeCase{"ParentPath", {file_entry("../escaped.exe", "MZ")}, "\"..\""},
        EscapeCase{"ParentInside", {dir_entry("sub/"), file_entry("sub/../../escaped.exe", "MZ")}, "\"..\""},
        EscapeCase{"AbsolutePath", {file_entry("@/escaped.exe", "MZ")}, "absolute"},
        EscapeCase{"LinkUp", {link_entry("escaped.exe", "../../escaped-target")}, "outside"},
        EscapeCase{"LinkAbsolute", {link_entry("escaped.exe", "@/escaped-target")}, "outside"},
        EscapeCase{"WriteThroughLinkUp", {link_entry("l", ".."), file_entry("l/escaped.exe", "MZ")}, "outside"},
        EscapeCase{"WriteThroughLinkInside",
                   {dir_entry("sub/"), link_entry("l", "sub"), file_entry("l/escaped.exe", "MZ")},
                   "symlink"},
        // Each link alone stays inside; together the first one leaves the folder.
        EscapeCase{"LinksCombined", {link_entry("escaped.exe", "d/../escaped-target"), link_entry("d", ".")},
                   "outside"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
