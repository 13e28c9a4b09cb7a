/*
 * Exercises the updater's package detection and installer preparation. detect_package_kind runs
 * over a table of leading-byte prefixes, and each prefix is either mapped to a kind or refused
 * with one fixed message. prepare_installer must copy a recognized package into a new owner-only
 * subfolder of the given temporary folder and name the file from the app name and version. It
 * returns the program and parameters that start the installer, quoting the start arguments so
 * split_command_line gives them back unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "install/test_support.h"
#include "platform/updater/install.h"
#include "support/environment.h"

namespace {

using namespace install_test;
using platform::updater::detect_package_kind;
using platform::updater::PackageKind;
using platform::updater::prepare_installer;
using platform::updater::split_command_line;

// Every refusal check in this file compares against this text whole, so rewording the library's
// message fails them.
const std::string kInvalid = "invalid updater binary format";
// Built with an explicit length of 8; the MsiSevenBytes and MsiLastByteWrong rows are made by
// cutting or altering this string.
const std::string kMsiMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

struct KindCase {
  std::string name;
  std::string bytes;
  std::optional<PackageKind> expected;  // empty: refused
};

// gtest finds this through argument-dependent lookup, so a failing row is shown by its name
// instead of as a byte dump.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class PackageKindTable : public testing::TestWithParam<KindCase> {};

TEST_P(PackageKindTable, DecidesFromTheLeadingBytes) {
  const auto data = bytes(GetParam().bytes);
  const auto kind = detect_package_kind(data);
  if (GetParam().expected) {
    ASSERT_TRUE(kind.ok()) << kind.error().message;
    EXPECT_EQ(*kind, *GetParam().expected);
  } else {
    ASSERT_FALSE(kind.ok());
    EXPECT_EQ(kind.error().message, kInvalid);
  }
}

// The rows pin the boundaries. MZ alone gives Nsis, but M and ZM do not. Zip needs PK plus one of
// three two-byte pairs, so shorter input and the central-header pair are refused. A PK00 prefix
// counts only before a complete local header. The ELF row is two literals so the hex escape stops
// after 7F. The MZ header gets an explicit length of 5 because it holds a NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageKindTable,
    testing::Values(KindCase{"Empty", "", std::nullopt}, KindCase{"OneByte", "M", std::nullopt},
                    KindCase{"MzOnly", "MZ", PackageKind::Nsis},
                    KindCase{"MzHeader", std::string("MZ\x90\x00\x03", 5), PackageKind::Nsis},
                    KindCase{"ZmReversed", "ZM", std::nullopt}, KindCase{"Elf", "\x7F" "ELF", std::nullopt},
                    KindCase{"ZipLocal", "PK\x03\x04", PackageKind::Zip},
                    KindCase{"ZipEmpty", "PK\x05\x06", PackageKind::Zip},
                    KindCase{"ZipSpanned", "PK\x07\x08", PackageKind::Zip},
                    KindCase{"ZipLocalMore", "PK\x03\x04\x14\x00", PackageKind::Zip},
                    KindCase{"PkOnly", "PK", std::nullopt}, KindCase{"PkThreeBytes", "PK\x03", std::nullopt},
                    KindCase{"ZipCentralHeader", "PK\x01\x02", std::nullopt},
                    KindCase{"SpannedMarker", "PK00PK\x03\x04", PackageKind::Zip},
                    KindCase{"SpannedMarkerShort", "PK00PK\x03", std::nullopt},
                    KindCase{"SpannedMarkerOther", "PK00PK\x05\x06", std::nullopt},
                    KindCase{"Pk00Only", "PK00", std::nullopt}, KindCase{"Msi", kMsiMagic, PackageKind::Msi},
                    KindCase{"MsiMore", kMsiMagic + "rest", PackageKind::Msi},
                    KindCase{"MsiSevenBytes", kMsiMagic.substr(0, 7), std::nullopt},
                    KindCase{"MsiLastByteWrong", kMsiMagic.substr(0, 7) + "\xE0", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// lstat reports a link's own mode rather than its target's. A failed call yields 0, so a missing
// path fails the comparison instead of throwing. Callers mask with 07777 to drop the type bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class PrepareInstaller : public testing::Test {
 protected:
  PrivateFolder temp;
  const std::vector<std::uint8_t> nsis = bytes("MZ\x90 an installer");
  const std::vector<std::uint8_t> msi = bytes(kMsiMagic + " a package");
};

TEST_F(PrepareInstaller, WritesTheNsisInstallerIntoAFreshFolder) {
  for (const std::string& version : std::vector<std::string>{"0.2.0", "1.0.0-rc.1"}) {
    SCOPED_TRACE(version);
    const auto launch = prepare_installer("Casewarden", version, nsis, {}, temp.path());
    ASSERT_TRUE(launch.ok()) << launch.error().message;

    EXPECT_EQ(launch->folder.parent_path(), temp.path());
    // Dots in the version are escaped first, so they match only literal dots; for example 0.2.0
    // becomes 0\.2\.0.
    EXPECT_TRUE(std::regex_match(launch->folder.filename().string(),
                                 std::regex("Casewarden-" + std::regex_replace(version, std::regex("\\."), "\\.") +
                                            "-updater-[A-Za-z0-9]{6}")))
        << launch->folder;
    EXPECT_EQ(mode_of(launch->folder) & 07777, 0700u);

    const fs::path expected_file = launch->folder / ("Casewarden-" + version + "-installer.exe");
    EXPECT_EQ(launch->installer, expected_file);
    EXPECT_EQ(list_tree(launch->folder), std::vector<fs::path>{expected_file.filename()});
    EXPECT_EQ(bytes(read_file(expected_file)), nsis);
    EXPECT_TRUE(S_ISREG(mode_of(expected_file)));
    // An NSIS installer is run directly, so the owner needs the execute bit; the MSI file below
    // gets 0600 instead.
    EXPECT_EQ(mode_of(expected_file) & 07777, 0700u);

    EXPECT_EQ(launch->kind, PackageKind::Nsis);
    EXPECT_EQ(launch->program, expected_file.string());
    EXPECT_EQ(launch->parameters, "/P /R /UPDATE /ARGS");
  }
}

TEST_F(PrepareInstaller, EachCallGetsItsOwnFolder) {
  std::set<fs::path> folders;
  for (int i = 0; i < 20; ++i) {
    const auto launch = prepare_installer("Casewarden", "0.2.0", nsis, {}, temp.path());
    ASSERT_TRUE(launch.ok()) << launch.error().message;
    folders.insert(launch->folder);
  }
  // Twenty identical calls must give twenty distinct folders, each still holding its own copy, so
  // no call reuses an earlier folder.
  EXPECT_EQ(folders.size(), 20u);
  for (const auto& folder : folders) EXPECT_EQ(bytes(read_file(folder / "Casewarden-0.2.0-installer.exe")), nsis);
}

TEST_F(PrepareInstaller, PassesStartArgumentsToTheNsisInstaller) {
  const auto one = prepare_installer("Casewarden", "0.2.0", nsis, {"a b"}, temp.path());
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ(one->parameters, R"(/P /R /UPDATE /ARGS "a b")");

  const std::vector<std::string> arguments = {"casewarden://open?x=1", "", "/tmp/a file", "say \"hi\"", "end\\",
                                              "a b\\", "-x=y z"};
  const auto many = prepare_installer("Casewarden", "0.2.0", nsis, arguments, temp.path());
  ASSERT_TRUE(many.ok()) << many.error().message;
  EXPECT_EQ(many->parameters,
            R"(/P /R /UPDATE /ARGS "casewarden://open?x=1" "" "/tmp/a file" "say \"hi\"" end\ "a b\\" "-x=y z")");
  std::vector<std::string> expected_argv = {"/P", "/R", "/UPDATE", "/ARGS"};
  expected_argv.insert(expected_argv.end(), arguments.begin(), arguments.end());
  // The round trip is what matters: the four fixed switches, then every argument exactly as
  // passed.
  EXPECT_EQ(split_command_line(many->parameters), expected_argv);
}

TEST_F(PrepareInstaller, RunsTheMsiPackageThroughTheInstallerTool) {
  struct Case {
    const char* system_root;
    std::string program;
  };
  // Without SYSTEMROOT the bare tool name is used. With it, the name is joined under System32, so
  // /opt/windows gives /opt/windows/System32/msiexec.exe.
  for (const auto& [system_root, program] :
       {Case{nullptr, "msiexec.exe"}, Case{"/opt/windows", "/opt/windows/System32/msiexec.exe"}}) {
    SCOPED_TRACE(system_root != nullptr ? system_root : "(unset)");
    testsupport::ScopedEnvironment root("SYSTEMROOT", system_root ? std::optional<std::string>(system_root) : std::nullopt);
    const auto launch = prepare_installer("Casewarden", "0.2.0", msi, {}, temp.path());
    ASSERT_TRUE(launch.ok()) << launch.error().message;
    const fs::path expected_file = launch->folder / "Casewarden-0.2.0-installer.msi";
    EXPECT_EQ(launch->installer, expected_file);
    EXPECT_EQ(bytes(read_file(expected_file)), msi);
    EXPECT_EQ(mode_of(expected_file) & 07777, 0600u);
    EXPECT_EQ(launch->kind, PackageKind::Msi);
    EXPECT_EQ(launch->program, program);
    EXPECT_EQ(launch->parameters,
              "/i " + expected_file.string() + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");
  }
}

TEST_F(PrepareInstaller, PutsMsiStartArgumentsIntoTheLaunchProperty) {
  testsupport::ScopedEnvironment root("SYSTEMROOT", std::nullopt);
  const auto launch = prepare_installer("Casewarden", "0.2.0", msi, {"plain", "a b", "-x=y z", ""}, temp.path());
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  // All arguments share one quoted property, with inner quotes doubled: a b becomes ""a b"". The
  // empty argument becomes four quotes, and with the closing quote the string ends in five.
  EXPECT_EQ(launch->parameters, "/i " + launch->installer.string() +
                                    R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="plain ""a b"" -x=""y z"" """"")");
}

TEST_F(PrepareInstaller, KeepsAnMsiPathWithABlankInOneArgument) {
  const fs::path spaced = temp.path() / "with blank";
  fs::create_directory(spaced);
  const auto launch = prepare_installer("Casewarden", "0.2.0", msi, {}, spaced);
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  // A blank in the folder path must not split the package path; the path must come back whole as
  // the argument after /i.
  const auto argv = split_command_line(launch->parameters);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "/i");
  EXPECT_EQ(argv[1], launch->installer.string());
}

TEST_F(PrepareInstaller, RefusesAnUnknownPackageWithoutMakingAFolder) {
  for (const std::string& package : {std::string(), std::string("M"), std::string("#!/bin/sh\n"), kMsiMagic.substr(0, 7)}) {
    const auto launch = prepare_installer("Casewarden", "0.2.0", bytes(package), {"x"}, temp.path());
    ASSERT_FALSE(launch.ok());
    EXPECT_EQ(launch.error().message, kInvalid);
  }
  // Checked after all four calls: refusal comes before any folder is made.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST_F(PrepareInstaller, ReportsATemporaryFolderThatCannotBeWritten) {
  // The parent does not exist, so the message must name the path and carry the system's text for a
  // missing file.
  const fs::path missing = temp.path() / "missing";
  const auto launch = prepare_installer("Casewarden", "0.2.0", nsis, {}, missing);
  ASSERT_FALSE(launch.ok());
  EXPECT_THAT(launch.error().message, testing::HasSubstr(missing.string()));
  EXPECT_THAT(launch.error().message, testing::HasSubstr("No such file or directory"));
}

}  // namespace
