/*
 * Reads the updater's settings, queries release endpoints for a manifest and downloads a verified
 * package. Endpoints are tried in order with their placeholders filled in. The first one that
 * yields a valid manifest is used, and the latest failure is kept for the error. The
 * AvailableUpdate result carries the key, user agent and CA path, so download_update can run from
 * the update alone or take those from the checker.
 */
#include "platform/updater/updater.h"

#include "platform/updater/http_client.h"
#include "platform/updater/json_reader.h"
#include "platform/updater/manifest.h"

namespace platform::updater {
namespace {

using json = nlohmann::json;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    // The search resumes after the inserted text, so a value that contains the placeholder is not
    // expanded again.
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Controls, DEL, "+" and every byte outside ASCII become %XX; a "+" would otherwise read as a
// blank in a query.
std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    // Printable ASCII passes through, so "1.0.0+build" becomes "1.0.0%2Bbuild".
    if (c < 0x20 || c >= 0x7f || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> fetch_verified(const platform::Url& url, const std::string& signature,
                                                 const std::string& pubkey, const std::string& user_agent,
                                                 const std::optional<std::string>& ca_bundle_path,
                                                 std::stop_token stop) {
  auto response = http_get(HttpRequest{url.href(), "application/octet-stream", user_agent, ca_bundle_path},
                           std::move(stop));
  if (!response) return response.error();
  // A status outside 2xx fails before verification, and a body is returned only after
  // verify_minisign accepts it.
  if (response->status < 200 || response->status > 299)
    return Error{"Download request failed with status: " + describe_status(response->status)};
  if (auto verified = verify_minisign(response->body, signature, pubkey); !verified) return verified.error();
  return std::move(response->body);
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const json* entry) {
  UpdaterSettings settings;
  // A missing or null entry gives default settings, which make_update_checker then rejects for
  // having no endpoints.
  if (entry == nullptr || entry->is_null()) return settings;
  if (!entry->is_object()) return Error{invalid_type_message(*entry, "a map")};

  // `endpoints` is optional, but each item must be a string that parses as an https URL, and the
  // first bad item fails the whole read.
  if (auto it = entry->find("endpoints"); it != entry->end()) {
    if (!it->is_array()) return Error{invalid_type_message(*it, "a sequence")};
    for (const auto& item : *it) {
      if (!item.is_string()) return Error{invalid_type_message(item, "a string")};
      auto url = platform::Url::parse(item.get_ref<const std::string&>());
      if (!url) return url.error();
      if (url->scheme() != "https")
        return Error{"The configured updater endpoint must use a secure protocol like `https`."};
      settings.endpoints.push_back(std::move(url).value());
    }
  }
  auto pubkey = entry->find("pubkey");
  // `pubkey` is required whenever the entry is an object, even when no endpoints are listed.
  if (pubkey == entry->end()) return Error{"missing field `pubkey`"};
  if (!pubkey->is_string()) return Error{invalid_type_message(*pubkey, "a string")};
  settings.pubkey = pubkey->get<std::string>();
  return settings;
}

UpdateChecker::UpdateChecker(UpdaterSettings settings, CheckerOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      user_agent_(std::string(kUpdaterName) + "/" + std::string(kUpdaterVersion)) {}

Result<UpdateChecker> make_update_checker(const UpdaterSettings& settings, CheckerOptions options) {
  // An empty endpoint list is rejected here, not in read_updater_settings.
  if (settings.endpoints.empty()) return Error{"Updater does not have any endpoints set."};
  return UpdateChecker(settings, std::move(options));
}

Result<platform::Url> resolve_endpoint(const platform::Url& endpoint, const platform::SemVer& current_version,
                                       const BuildTarget& build) {
  const std::string version = encode_version(current_version.to_string());
  // Only the version is percent-encoded; target, arch and bundle type are inserted as given.
  const std::string_view values[] = {version, build.target, build.arch, package_kind_text(build)};
  static constexpr std::string_view kNames[] = {"current_version", "target", "arch", "bundle_type"};

  std::string text = endpoint.href();
  // The encoded form is replaced first, covering braces that URL serialisation turned into %7B and
  // %7D; the literal form comes second and the result is parsed again.
  for (std::size_t i = 0; i < 4; ++i)
    replace_all(text, "%7B%7B" + std::string(kNames[i]) + "%7D%7D", values[i]);
  for (std::size_t i = 0; i < 4; ++i) replace_all(text, "{{" + std::string(kNames[i]) + "}}", values[i]);
  return platform::Url::parse(text);
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdateChecker& checker, std::stop_token stop) {
  const CheckerOptions& options = checker.options();
  std::optional<Error> last_error;
  std::optional<LatestRelease> release;
  json raw_json;

  for (const auto& endpoint : checker.endpoints()) {
    auto url = resolve_endpoint(endpoint, options.current_version, checker.build());
    // An endpoint that cannot be resolved is recorded and skipped.
    if (!url) {
      last_error = url.error();
      continue;
    }
    auto response = http_get(HttpRequest{url->href(), "application/json", checker.user_agent(),
                                         options.ca_bundle_path},
                             stop);
    if (!response) {
      // After a stop request the transport error is returned at once instead of trying the next
      // endpoint.
      if (stop.stop_requested()) return response.error();
      last_error = response.error();
      continue;
    }
    // Responses outside 2xx are skipped without changing last_error, so they can end in the
    // generic message below.
    if (response->status < 200 || response->status > 299) continue;
    // 204 means no update and ends the search, even when later endpoints exist.
    if (response->status == 204) return std::optional<AvailableUpdate>();

    std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto doc = read_manifest_document(body);
    if (!doc) {
      last_error = Error{"error decoding response body"};
      continue;
    }
    auto read = read_latest_release(doc->value, doc->repeated_key);
    if (!read) {
      last_error = read.error();
      continue;
    }
    release = std::move(read).value();
    raw_json = std::move(doc->value);
    // The first valid manifest ends the loop, and raw_json keeps its whole document for the
    // caller.
    break;
  }
  if (!release) return last_error.value_or(Error{"Could not fetch a valid release JSON from the remote"});

  // A missing platform entry fails the check even when the version turns out not to be newer.
  auto chosen = choose_package(*release, platform_keys(checker.build()));
  if (!chosen) return chosen.error();
  // A release that is equal to or older than the running version gives no update.
  if (!is_newer(release->version, options.current_version)) return std::optional<AvailableUpdate>();

  return std::optional<AvailableUpdate>(AvailableUpdate{
      .version = release->version.to_string(),
      .parsed_version = release->version,
      .current_version = options.current_version.to_string(),
      .notes = release->notes,
      .pub_date = release->pub_date,
      .download_url = std::move(chosen->url),
      .signature = std::move(chosen->signature),
      .target = std::move(chosen->target),
      .raw_json = std::move(raw_json),
      .app_name = options.app_name,
      .start_arguments = options.start_arguments,
      .pubkey = checker.pubkey(),
      .user_agent = checker.user_agent(),
      .ca_bundle_path = options.ca_bundle_path,
  });
}

Result<std::vector<std::uint8_t>> download_update(const AvailableUpdate& update, std::stop_token stop) {
  // Uses the key, user agent and CA path copied into the update when it was found.
  return fetch_verified(update.download_url, update.signature, update.pubkey, update.user_agent,
                        update.ca_bundle_path, std::move(stop));
}

Result<std::vector<std::uint8_t>> download_update(const UpdateChecker& checker, const AvailableUpdate& update,
                                                  std::stop_token stop) {
  // Uses the checker's current key, user agent and CA path instead of the copies held in the
  // update.
  return fetch_verified(update.download_url, update.signature, checker.pubkey(), checker.user_agent(),
                        checker.options().ca_bundle_path, std::move(stop));
}

}  // namespace platform::updater
