// A fresh folder on a file system that the tests' private namespaces lay over a folder named by an
// environment variable (scripts/netns-run.sh), so the machine's own mounts are never touched and
// no privilege is needed here. Removed again when the object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class NamespaceFolder {
 public:
  NamespaceFolder(const NamespaceFolder&) = delete;
  NamespaceFolder& operator=(const NamespaceFolder&) = delete;
  ~NamespaceFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  bool made() const { return !folder_.empty(); }
  // Why the folder was not made.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return folder_; }

 protected:
  // `unfit` says why the file system at the base is not the one asked for, if it is not.
  template <typename Check>
  NamespaceFolder(const char* variable, Check unfit) {
    const char* base = std::getenv(variable);
    if (!std::getenv("CASEWARDEN_IN_TEST_NETNS") || base == nullptr) {
      error_ = "not inside the tests' private namespaces";
    } else if (std::optional<std::string> why = unfit(base)) {
      error_ = std::string(base) + ": " + *why;
    } else {
      std::string pattern = std::string(base) + "/folder-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = std::strerror(errno);
      } else {
        folder_ = pattern;
      }
    }
  }

 private:
  std::filesystem::path folder_;
  std::string error_;
};

}  // namespace testsupport
