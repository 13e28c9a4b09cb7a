// What a failed write leaves: on a small file system of the tests' own that fills up, a write that
// fails leaves every file as it was before it, and the page hears why.
#include <sys/stat.h>

#include "abilities_harness.h"
#include "support/small_disk.h"

namespace abilities_test {
namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string pattern(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  return data;
}

// A small file system with the user's 1 MiB file on it, filled up so that about 1 MiB is free.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(disk.made()) << disk.error();
    write_text(file, old_content);
    const std::uint64_t free = disk.free_bytes();
    ASSERT_GT(free, 2 * kMiB);
    write_text(disk.path() / "filler", std::string(free - kMiB, 'f'));
    free_before = disk.free_bytes();
    ASSERT_LT(free_before, 2 * kMiB);
  }

  // Runs the calls one after another in one shell, each waiting for the one before.
  std::vector<std::shared_ptr<Reply>> calls(std::vector<std::pair<std::string, nlohmann::json>> list,
                                            std::function<void(nlohmann::json&, const std::vector<std::shared_ptr<Reply>>&)> fill = {}) {
    std::vector<std::shared_ptr<Reply>> replies;
    Shell shell;
    shell.run([&](ApplicationHandle&, Shell& s) {
      for (auto& [key, args] : list) {
        if (fill) fill(args, replies);
        replies.push_back(s.call(service(), key, args));
        ASSERT_TRUE(s.wait(replies.back()));
      }
    });
    return replies;
  }

  testsupport::SmallDisk disk;
  std::filesystem::path file = disk.path() / "document.txt";
  std::string old_content = pattern(kMiB, 1);
  std::string too_much = pattern(3 * kMiB, 2);
  std::uint64_t free_before = 0;
};

void expect_no_space(const Reply& reply) {
  EXPECT_NE(describe(reply).find("No space left on device"), std::string::npos) << describe(reply);
}

TEST_F(FullDisk, AFailedWriteFileLeavesTheFileAsItWas) {
  struct Case {
    std::string name;
    std::string path;
    nlohmann::json options;
  };
  std::vector<Case> cases = {
      {"an existing file replaced", file, nlohmann::json::object()},
      {"an existing file appended to", file, {{"append", true}}},
      {"a new file", disk.path() / "new.txt", nlohmann::json::object()},
      {"a new file, createNew", disk.path() / "new.txt", {{"createNew", true}}},
  };
  for (const auto& c : cases) {
    auto replies = calls({{"plugin:fs|write_file", {{"path", c.path}, {"data", base64(too_much)}, {"options", c.options}}}});
    expect_no_space(*replies[0]);
    EXPECT_TRUE(read_file(file) == old_content) << c.name;
    EXPECT_FALSE(std::filesystem::exists(disk.path() / "new.txt")) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()), {}), 2) << c.name << ": something was left";
    EXPECT_EQ(disk.free_bytes(), free_before) << c.name;
  }
  // What fits is still written, over the old content and as a new file.
  auto replies = calls({{"plugin:fs|write_file", {{"path", file}, {"data", base64("short")}}},
                        {"plugin:fs|write_file", {{"path", disk.path() / "new.txt"}, {"data", base64("new")}}}});
  EXPECT_EQ(describe(*replies[0]), "ok null");
  EXPECT_EQ(describe(*replies[1]), "ok null");
  EXPECT_EQ(read_file(file), "short");
  EXPECT_EQ(read_file(disk.path() / "new.txt"), "new");
}

// A file with a second name is written in place, undoably: both names keep seeing one file.
TEST_F(FullDisk, AFileWithOtherHardLinksKeepsItsContentAndItsLinks) {
  std::filesystem::create_hard_link(file, disk.path() / "second-name");
  free_before = disk.free_bytes();
  auto replies = calls({{"plugin:fs|write_file", {{"path", file}, {"data", base64(too_much)}}}});
  expect_no_space(*replies[0]);
  EXPECT_TRUE(read_file(file) == old_content);
  EXPECT_EQ(disk.free_bytes(), free_before);
  replies = calls({{"plugin:fs|write_file", {{"path", file}, {"data", base64("short")}}}});
  EXPECT_EQ(describe(*replies[0]), "ok null");
  EXPECT_EQ(read_file(disk.path() / "second-name"), "short");
}

TEST_F(FullDisk, AFailedWriteLeavesTheOpenFilesLengthAndBytes) {
  struct Case {
    std::string name;
    nlohmann::json options;
    std::string expected_after;  // after "new" is written, the big write fails and "!" is written
  };
  std::vector<Case> cases = {
      {"positioned", {{"write", true}}, "new!" + old_content.substr(4)},
      {"read and write", {{"read", true}, {"write", true}}, "new!" + old_content.substr(4)},
      {"appended", {{"append", true}}, old_content + "new!"},
  };
  for (const auto& c : cases) {
    write_text(file, old_content);
    auto replies = calls({{"plugin:fs|open", {{"path", file}, {"options", c.options}}},
                          {"plugin:fs|write", {{"data", base64("new")}}},
                          {"plugin:fs|write", {{"data", base64(too_much)}}},
                          {"plugin:fs|write", {{"data", base64("!")}}}},
                         [](nlohmann::json& args, const std::vector<std::shared_ptr<Reply>>& before) {
                           if (!before.empty() && before[0]->ok) args["rid"] = *before[0]->ok;
                         });
    ASSERT_TRUE(replies[0]->ok) << c.name << ": " << describe(*replies[0]);
    EXPECT_EQ(describe(*replies[1]), "ok 3") << c.name;
    expect_no_space(*replies[2]);
    EXPECT_EQ(describe(*replies[3]), "ok 1") << c.name;
    EXPECT_TRUE(read_file(file) == c.expected_after) << c.name << ": " << std::filesystem::file_size(file) << " bytes";
  }
}

// Replacing a file whole keeps what made it the user's: a link stays a link to it, and the file
// keeps its permission bits.
TEST(FsWriteFile, AReplacedFileKeepsItsLinkAndMode) {
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  const std::string target = dir / "elsewhere/target.txt";
  write_text(target, "old content");
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  std::filesystem::create_symlink(target, dir / "link");
  Shell shell;
  std::shared_ptr<Reply> reply;
  shell.run([&](ApplicationHandle&, Shell& s) {
    reply = s.call(service(), "plugin:fs|write_file", {{"path", dir / "link"}, {"data", base64("new")}});
    // Syncing the file aside may take a while on a loaded machine.
    ASSERT_TRUE(s.wait(reply));
  });
  EXPECT_EQ(describe(*reply), "ok null");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "elsewhere"), {}), 1) << "something was left";
}

}  // namespace
}  // namespace abilities_test
