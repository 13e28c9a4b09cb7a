// A fresh folder on a file system mounted noexec, as hardened machines mount /tmp: files there can
// be written but not started. The file system is the one the tests' private namespaces lay over
// CASEWARDEN_TEST_NOEXEC_DIR (scripts/netns-run.sh), so the machine's own mounts are never touched
// and no privilege is needed here. Removed again when the object goes.
#pragma once

#include <stdlib.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

class NoexecFolder {
 public:
  NoexecFolder() {
    const char* base = std::getenv("CASEWARDEN_TEST_NOEXEC_DIR");
    struct statvfs fs {};
    if (!std::getenv("CASEWARDEN_IN_TEST_NETNS") || base == nullptr) {
      error_ = "not inside the tests' private namespaces";
    } else if (::statvfs(base, &fs) != 0) {
      error_ = std::string(base) + ": " + std::strerror(errno);
    } else if ((fs.f_flag & ST_NOEXEC) == 0) {
      error_ = std::string(base) + " is not mounted noexec";
    } else {
      std::string pattern = std::string(base) + "/folder-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = std::strerror(errno);
      } else {
        folder_ = pattern;
      }
    }
  }
  NoexecFolder(const NoexecFolder&) = delete;
  NoexecFolder& operator=(const NoexecFolder&) = delete;
  ~NoexecFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  bool made() const { return !folder_.empty(); }
  // Why the folder was not made.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string error_;
};

}  // namespace testsupport
