// The release manifest an update endpoint answers with, read strictly: every present value is
// checked even where it is not used, so a malformed manifest never half-works.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/updater/json_reader.h"
#include "platform/values/semver.h"
#include "platform/values/url.h"

namespace platform::updater {

struct PlatformPackage {
  platform::Url url;
  std::string signature;  // Base64 of a minisign signature file
};

struct LatestRelease {
  platform::SemVer version;  // leading "v"s removed before parsing
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // checked to be an RFC 3339 date-time, kept as given
  std::optional<std::map<std::string, PlatformPackage>> platforms;
  // Top-level package; both present whenever `platforms` is absent.
  std::optional<platform::Url> url;
  std::optional<std::string> signature;
};

// The manifest's text parsed, with the first repeat of a key the manifest reads: at the top level,
// among the platform keys or inside a platform entry. Absent when the text is not JSON.
std::optional<JsonDocument> read_manifest_document(std::string_view text);

// Reads a manifest from a parsed document. `repeated_key` is the first key of the manifest's own
// that the JSON text held twice in one object, if any.
Result<LatestRelease> read_latest_release(const nlohmann::json& value,
                                          const std::optional<std::string>& repeated_key = std::nullopt);

// Parses the text and reads it. Text that is not JSON gives "error decoding response body".
Result<LatestRelease> read_latest_release_text(std::string_view text);

// Checks the RFC 3339 date-time grammar and the ranges of its fields.
Result<void> check_rfc3339(std::string_view text);

// The offered version is newer when it ranks above the running one; at equal precedence a
// differing build decides, and an equal version is never newer.
bool is_newer(const platform::SemVer& offered, const platform::SemVer& running);

struct ChosenPackage {
  platform::Url url;
  std::string signature;
  std::string target;  // the platform key whose entry was used; the plain key for a top-level package
};

// Picks the package for this build from the manifest; `keys` in the order they are tried.
Result<ChosenPackage> choose_package(const LatestRelease& release, const std::vector<std::string>& keys);

}  // namespace platform::updater
