// A fresh folder on a file system of a few MiB that a test may fill, to see what a full disk
// leaves. The file system is the tmpfs the tests' private namespaces lay over
// CASEWARDEN_TEST_SMALL_DIR (scripts/netns-run.sh), so no disk of the machine fills up. Removed
// again when the object goes.
#pragma once

#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "support/namespace_folder.h"

namespace testsupport {

class SmallDisk : public NamespaceFolder {
 public:
  SmallDisk()
      : NamespaceFolder("CASEWARDEN_TEST_SMALL_DIR", [](const char* base) -> std::optional<std::string> {
          struct statfs fs {};
          constexpr long kTmpfsMagic = 0x01021994;
          if (::statfs(base, &fs) != 0) return std::strerror(errno);
          if (fs.f_type != kTmpfsMagic) return "not a file system of the tests' own";
          return std::nullopt;
        }) {}

  // Bytes the file system has free.
  std::uint64_t free_bytes() const {
    struct statvfs fs {};
    if (::statvfs(path().c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }
};

}  // namespace testsupport
