// The update facility: its settings, the checker for the running application, the check against
// the update endpoint and the download of a release, whose signature is verified before the
// bytes are handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/updater/build_target.h"
#include "platform/updater/minisign.h"
#include "platform/values/semver.h"
#include "platform/values/url.h"

namespace platform::updater {

using UpdateError = platform::Error;  // display text = message

struct UpdaterSettings {
  std::vector<platform::Url> endpoints{};
  std::string pubkey{};  // Base64 of a minisign public-key file
};

// Reads the facility's own settings entry ({"endpoints": [...], "pubkey": "..."}; null when there
// is none) when the facility starts. Every endpoint must be an https URL.
Result<UpdaterSettings> read_updater_settings(const nlohmann::json* entry);

// The update facility's own name and version, which make its user agent (name "/" version) for
// both the check and the download. The version moves when what the facility sends or accepts
// changes, not with the program's.
inline constexpr std::string_view kUpdaterName = "casewarden-updater";
inline constexpr std::string_view kUpdaterVersion = "1.0.0";

struct CheckerOptions {
  std::string app_name{};
  platform::SemVer current_version{};
  std::vector<std::string> start_arguments{};  // the process's arguments without the program path
  // Trust anchors for the endpoint and package hosts in place of the system's; verification itself
  // stays on. Only tests set this.
  std::optional<std::string> ca_bundle_path{};
};

struct AvailableUpdate {
  std::string version{};  // semantic version, leading "v"s removed
  platform::SemVer parsed_version{};
  std::string current_version{};
  std::optional<std::string> notes{}, pub_date{};
  platform::Url download_url{};
  std::string signature{};  // Base64 of the minisign signature file
  std::string target{};     // the platform key whose package was chosen
  nlohmann::json raw_json{};
  // What the download and the install need, so the checker can be released before them.
  std::string app_name{};
  std::vector<std::string> start_arguments{};
  std::string pubkey{};
  std::string user_agent{};
  std::optional<std::string> ca_bundle_path{};
};

class UpdateChecker {
 public:
  const std::vector<platform::Url>& endpoints() const { return settings_.endpoints; }
  const std::string& pubkey() const { return settings_.pubkey; }
  const CheckerOptions& options() const { return options_; }
  const std::string& user_agent() const { return user_agent_; }
  const BuildTarget& build() const { return build_; }

 private:
  friend Result<UpdateChecker> make_update_checker(const UpdaterSettings&, CheckerOptions);
  UpdateChecker(UpdaterSettings settings, CheckerOptions options);

  UpdaterSettings settings_;
  CheckerOptions options_;
  std::string user_agent_;
  BuildTarget build_ = kThisBuild;
};

// "Updater does not have any endpoints set." for an empty endpoint list.
Result<UpdateChecker> make_update_checker(const UpdaterSettings& settings, CheckerOptions options);

// The endpoint text with the placeholders of the running version, target, arch and package kind
// filled in (encoded forms first), then parsed as a URL.
Result<platform::Url> resolve_endpoint(const platform::Url& endpoint, const platform::SemVer& current_version,
                                       const BuildTarget& build);

// Blocking; callers run these on a worker thread. `stop` abandons a transfer in flight.
// Nothing when no newer release is offered.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdateChecker& checker, std::stop_token stop = {});

// The whole package, in memory, after its signature verified against the configured public key;
// a signature that does not verify is an error and the bytes are dropped.
Result<std::vector<std::uint8_t>> download_update(const AvailableUpdate& update, std::stop_token stop = {});
// Same; the update already carries what the checker holds.
Result<std::vector<std::uint8_t>> download_update(const UpdateChecker& checker, const AvailableUpdate& update,
                                                  std::stop_token stop = {});

}  // namespace platform::updater
