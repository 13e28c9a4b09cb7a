// What this build is for, as the update endpoint sees it. These are fixed when the program is
// packaged, not read from the machine it runs on: the release channel serves the packaged target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

struct BuildTarget {
  std::string_view target;                       // operating system
  std::string_view arch;                         // processor
  std::optional<std::string_view> package_kind;  // "deb", "rpm", "appimage", "msi", "nsis"; absent when none is recorded
};

inline constexpr BuildTarget kThisBuild{"windows", "x86_64", "nsis"};

// Keys of a manifest's "platforms" object, in the order they are tried.
inline std::vector<std::string> platform_keys(const BuildTarget& build) {
  std::string plain = std::string(build.target) + "-" + std::string(build.arch);
  std::vector<std::string> keys;
  if (build.package_kind) keys.push_back(plain + "-" + std::string(*build.package_kind));
  keys.push_back(std::move(plain));
  return keys;
}

// The text that stands for the package kind in an endpoint URL.
inline std::string_view package_kind_text(const BuildTarget& build) {
  return build.package_kind.value_or("unknown");
}

}  // namespace platform::updater
