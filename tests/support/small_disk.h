// A fresh folder on a file system of a few MiB that a test may fill, to see what a full disk
// leaves. The file system is the tmpfs the tests' private namespaces lay over
// CASEWARDEN_TEST_SMALL_DIR (scripts/netns-run.sh), so no disk of the machine fills up. Removed
// again when the object goes.
#pragma once

#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

class SmallDisk {
 public:
  SmallDisk() {
    const char* base = std::getenv("CASEWARDEN_TEST_SMALL_DIR");
    struct statfs fs {};
    constexpr long kTmpfsMagic = 0x01021994;
    if (!std::getenv("CASEWARDEN_IN_TEST_NETNS") || base == nullptr) {
      error_ = "not inside the tests' private namespaces";
    } else if (::statfs(base, &fs) != 0) {
      error_ = std::string(base) + ": " + std::strerror(errno);
    } else if (fs.f_type != kTmpfsMagic) {
      error_ = std::string(base) + " is not a file system of the tests' own";
    } else {
      std::string pattern = std::string(base) + "/folder-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = std::strerror(errno);
      } else {
        folder_ = pattern;
      }
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  bool made() const { return !folder_.empty(); }
  // Why the folder was not made.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return folder_; }

  // Bytes the file system has free.
  std::uint64_t free_bytes() const {
    struct statvfs fs {};
    if (::statvfs(folder_.c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }

 private:
  std::filesystem::path folder_;
  std::string error_;
};

}  // namespace testsupport
