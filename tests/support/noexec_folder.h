// A fresh folder on a file system mounted noexec, as hardened machines mount /tmp: files there can
// be written but not started. The file system is the one the tests' private namespaces lay over
// CASEWARDEN_TEST_NOEXEC_DIR (scripts/netns-run.sh), so the machine's own mounts are never touched
// and no privilege is needed here. Removed again when the object goes.
#pragma once

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "support/namespace_folder.h"

namespace testsupport {

class NoexecFolder : public NamespaceFolder {
 public:
  NoexecFolder()
      : NamespaceFolder("CASEWARDEN_TEST_NOEXEC_DIR", [](const char* base) -> std::optional<std::string> {
          struct statvfs fs {};
          if (::statvfs(base, &fs) != 0) return std::strerror(errno);
          if ((fs.f_flag & ST_NOEXEC) == 0) return "not mounted noexec";
          return std::nullopt;
        }) {}
};

}  // namespace testsupport
