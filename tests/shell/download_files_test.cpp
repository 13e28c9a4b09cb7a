// Where a download lands: the name it is saved under, and the move out of the engine's folder
// that replaces nothing of the user's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "abilities_harness.h"
#include "platform/plugins/download_files.h"

namespace abilities_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(DownloadFileName, KeepsOnlyASafeLastPart) {
  const std::string a200(200, 'a');
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += e_acute;
  std::string accents_cut;
  for (int i = 0; i < 98; ++i) accents_cut += e_acute;
  struct Case {
    std::string name;
    std::string suggested;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"a plain name", "Rapport 2024.pdf", "Rapport 2024.pdf"},
      {"a leading dot", ".bash_login", "bash_login"},
      {"a parent path", "../escape.txt", "escape.txt"},
      {"an absolute path", "/etc/cron.d/job", "job"},
      {"backslashes", "..\\..\\Windows\\win.ini", "win.ini"},
      {"dots and blanks around it", " . .. verslag.pdf  ", "verslag.pdf"},
      {"control characters", std::string("rap\x07port\n\t.txt\x7f", 15), "rapport.txt"},
      {"a NUL", std::string("a\0b.txt", 7), "ab.txt"},
      {"a C1 control", "x\xC2\x85y.txt", "xy.txt"},
      {"a direction override that hides the extension", "factuur\xE2\x80\xAE" "fdp.exe", "factuurfdp.exe"},
      {"a direction isolate", "a\xE2\x81\xA6" "b.txt", "ab.txt"},
      {"letters beyond ASCII stay", "caf" + e_acute + " \xE2\x82\xAC.txt", "caf" + e_acute + " \xE2\x82\xAC.txt"},
      {"a byte that is not UTF-8", "bad\xFF.txt", "bad_.txt"},
      {"an overlong slash", "x\xC0\xAFy.txt", "x__y.txt"},
      {"a lead byte past the last character", "z\xF8\x88\x80\x80\x80.txt", "z_____.txt"},
      {"a cut-off sequence", "end\xE2\x82", "end__"},
      {"a surrogate", "s\xED\xA0\x80.txt", "s___.txt"},
      {"nothing", "", "download"},
      {"only dots", "...", "download"},
      {"a folder path", "a/b/", "download"},
      {"only control characters", "\x01\x02", "download"},
      {"a long name keeps its extension", std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
      {"a long name keeps a compressed archive's extension", std::string(300, 'a') + ".tar.gz",
       std::string(193, 'a') + ".tar.gz"},
      {"a long name is cut between characters", accents + ".txt", accents_cut + ".txt"},
      {"a long tail after the dot is no extension", std::string(190, 'a') + "." + std::string(30, 'b'),
       std::string(190, 'a') + "." + std::string(9, 'b')},
      {"a name of exactly the most bytes", a200, a200},
  };
  for (const auto& c : cases) {
    const std::string saved = download_file_name(c.suggested);
    EXPECT_EQ(saved, c.saved) << c.name;
    EXPECT_LE(saved.size(), kMaxDownloadNameBytes) << c.name;
  }
}

TEST(DownloadFileName, ATakenNameGetsANumberBeforeItsExtension) {
  struct Case {
    std::string name;
    unsigned n;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      {"Rapport.txt", 1, "Rapport (1).txt"},
      {"archief.tar.gz", 2, "archief (2).tar.gz"},
      {"x.tar", 3, "x (3).tar"},
      {"README", 4, "README (4)"},
      {"v1.2 notities.md", 12, "v1.2 notities (12).md"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.n), c.numbered) << c.name;
}

class PlaceDownload : public ::testing::Test {
 protected:
  // The engine's finished file in a staging folder of the download folder.
  std::string staged(std::string_view content) {
    auto staging = make_download_staging(dir_.path());
    EXPECT_TRUE(staging.ok()) << staging.error().display();
    const std::string file = *staging + "/download";
    write_text(file, content);
    return file;
  }
  TempDir dir_;
};

TEST_F(PlaceDownload, AStagingFolderIsPrivateAndHidden) {
  auto staging = make_download_staging(dir_.path());
  ASSERT_TRUE(staging.ok()) << staging.error().display();
  EXPECT_TRUE(fs::path(*staging).filename().string().starts_with(".casewarden-download-"));
  EXPECT_EQ(fs::path(*staging).parent_path(), fs::path(dir_.path()));
  struct stat st {};
  ASSERT_EQ(::stat(staging->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  write_text(*staging + "/download.wkdownload", "half");
  remove_download_staging(*staging);
  EXPECT_FALSE(fs::exists(*staging));

  auto none = make_download_staging(dir_ / "missing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display().rfind("cannot make a folder in " + (dir_ / "missing"), 0), 0u) << none.error().display();
}

// Taken names, a link that leads nowhere among them, get the next free number; nothing that was
// there is replaced, followed or changed.
TEST_F(PlaceDownload, ReplacesNothingThatIsThere) {
  write_text(dir_ / "Rapport.txt", "oud");
  write_text(dir_ / "Rapport (1).txt", "ouder");
  fs::create_symlink(dir_ / "nergens", dir_ / "Rapport (2).txt");
  fs::create_directory(dir_ / "Rapport (3).txt");

  auto placed = place_download(staged("nieuw"), dir_.path(), "Rapport.txt");
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  EXPECT_EQ(*placed, dir_ / "Rapport (4).txt");
  EXPECT_EQ(read_file(*placed), "nieuw");
  EXPECT_EQ(read_file(dir_ / "Rapport.txt"), "oud");
  EXPECT_EQ(read_file(dir_ / "Rapport (1).txt"), "ouder");
  EXPECT_FALSE(fs::exists(dir_ / "nergens"));

  auto free = place_download(staged("vrij"), dir_.path(), "Vrij.txt");
  ASSERT_TRUE(free.ok()) << free.error().display();
  EXPECT_EQ(*free, dir_ / "Vrij.txt");
  EXPECT_EQ(read_file(*free), "vrij");
}

// A move that cannot be made leaves no claimed name behind, and the engine's file where it was.
TEST_F(PlaceDownload, AFailedMoveLeavesNothingBehind) {
  const std::string file = staged("nieuw");
  fs::create_directory(dir_ / "elders");
  const auto before = names_in(dir_ / "elders");
  auto placed = place_download(dir_ / "elders/none", dir_ / "elders", "Rapport.txt");
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().display(), "cannot save " + (dir_ / "elders/Rapport.txt") + ": No such file or directory");
  EXPECT_EQ(names_in(dir_ / "elders"), before);

  auto missing = place_download(file, dir_ / "missing", "Rapport.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(read_file(file), "nieuw");
}

// The user agreed in the save dialog to replace the file.
TEST_F(PlaceDownload, AChosenPathIsReplaced) {
  write_text(dir_ / "Verslag.txt", "oud");
  const std::string file = staged("nieuw");
  ASSERT_TRUE(replace_with_download(file, dir_ / "Verslag.txt").ok());
  EXPECT_EQ(read_file(dir_ / "Verslag.txt"), "nieuw");
  EXPECT_FALSE(fs::exists(file));
  auto failed = replace_with_download(file, dir_ / "Verslag.txt");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_file(dir_ / "Verslag.txt"), "nieuw");
}

}  // namespace
}  // namespace abilities_test

namespace abilities_test {
namespace {

// A process number that no process has now: a child's that was waited for.
pid_t ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Staging folders of ended runs go, with the engine's files in them; everything else in the
// download folder stays: a running process's staging, the user's own files and folders, anything
// in a staging folder that the engine does not put there.
TEST(LeftDownloadStagings, OnlyThoseOfEndedRunsHoldingTheEnginesFilesGo) {
  TempDir dir;
  const std::string ended = std::string(kStagingPrefix) + std::to_string(ended_process());
  struct Entry {
    std::string name;
    std::vector<std::string> files;  // a name ending in "/" is a folder
    bool stays;
  };
  const std::vector<Entry> entries = {
      {ended + "-aaaaaa", {}, false},
      {ended + "-bbbbbb", {"rapport.pdf.wkdownload"}, false},
      {ended + "-cccccc", {"rapport.pdf.wkdownload", "rapport.pdf"}, false},
      {std::string(kStagingPrefix) + "XyZ123", {"oud.txt"}, false},  // made before names carried a process
      {std::string(kStagingPrefix) + std::to_string(::getpid()) + "-dddddd", {"loopt.wkdownload"}, true},
      {std::string(kStagingPrefix) + "1-eeeeee", {}, true},  // a process that runs
      {ended + "-ffffff", {"a", "b", "c"}, true},
      {ended + "-gggggg", {"map/"}, true},
      {".casewarden-downloads", {}, true},
      {"casewarden-download-" + std::to_string(ended_process()) + "-hhhhhh", {}, true},
      {"Foto's", {"vakantie.jpg"}, true},
  };
  for (const auto& entry : entries) {
    fs::create_directory(dir / entry.name);
    for (const auto& file : entry.files) {
      if (file.ends_with("/")) {
        fs::create_directory(fs::path(dir / entry.name) / file);
      } else {
        write_text(fs::path(dir / entry.name) / file, "x");
      }
    }
  }
  // A link named as a staging folder, to a folder of the user's, is not followed.
  fs::create_directory(dir / "bewaard");
  write_text(dir / "bewaard/brief.txt", "x");
  fs::create_directory_symlink(dir / "bewaard", dir / (ended + "-iiiiii"));
  write_text(dir / (ended + "-jjjjjj"), "a file, not a folder");

  remove_left_download_stagings(dir.path());

  std::set<std::string> expected = {"bewaard", ended + "-iiiiii", ended + "-jjjjjj"};
  for (const auto& entry : entries) {
    if (entry.stays) expected.insert(entry.name);
  }
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_TRUE(fs::exists(dir / "bewaard/brief.txt"));
  EXPECT_TRUE(fs::exists(dir / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-dddddd/loopt.wkdownload")));
}

}  // namespace
}  // namespace abilities_test
