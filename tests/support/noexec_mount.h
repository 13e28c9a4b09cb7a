// A tmpfs mounted noexec on a folder, as hardened machines mount /tmp: files there can be written
// but not started. Only inside the tests' private mount namespace (scripts/netns-run.sh), so the
// machine's own mounts are never touched; unmounted again when the object goes.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

class NoexecMount {
 public:
  explicit NoexecMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (!std::getenv("CASEWARDEN_IN_TEST_NETNS")) {
      error_ = "not inside the tests' private mount namespace";
    } else if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
      error_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  NoexecMount(const NoexecMount&) = delete;
  NoexecMount& operator=(const NoexecMount&) = delete;
  ~NoexecMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  // Why the mount was not made.
  const std::string& error() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testsupport
