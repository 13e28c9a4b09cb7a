/*
 * Turns an update endpoint's JSON reply into a LatestRelease, then decides whether that release is
 * newer and which package applies. Text goes through read_manifest_document, which records the
 * first repeated key that manifest_repeat_counts says matters. read_latest_release reports that
 * repeat before anything else, then checks every present field with small readers that share one
 * error wording. is_newer orders versions by precedence and then by build identifiers.
 * choose_package tries the caller's platform keys in order and uses the top-level url and
 * signature only when there is no `platforms` map.
 */
#include "platform/updater/manifest.h"

#include <compare>
#include <set>

namespace platform::updater {
namespace {

using json = nlohmann::json;

// Uses the shared wording from invalid_type_message, so type errors here read the same as those of
// the other readers built on these documents.
Error invalid_type(const json& v, std::string_view expected) { return Error{invalid_type_message(v, expected)}; }

Error missing_field(std::string_view name) { return Error{"missing field `" + std::string(name) + "`"}; }
Error duplicate_field(std::string_view name) { return Error{"duplicate field `" + std::string(name) + "`"}; }

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<platform::Url> read_url(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  // A value that is not a string fails here, before Url::parse is tried.
  return platform::Url::parse(v.get_ref<const std::string&>());
}

Result<platform::SemVer> read_version(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  std::string_view text = v.get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return platform::SemVer::parse(text);
}

Result<PlatformPackage> read_package(const json& v) {
  // The DOM holds one value per key, so repeats inside an entry are reported from the document,
  // not here; keys other than url and signature are skipped.
  if (!v.is_object()) return invalid_type(v, "struct PlatformPackage");
  std::optional<platform::Url> url;
  std::optional<std::string> signature;
  for (const auto& [key, item] : v.items()) {
    if (key == "url") {
      auto parsed = read_url(item);
      if (!parsed) return parsed.error();
      url = std::move(parsed).value();
    } else if (key == "signature") {
      auto parsed = read_string(item);
      if (!parsed) return parsed.error();
      signature = std::move(parsed).value();
    }
  }
  // Missing fields are checked after the loop, so a bad value in a present field is reported ahead
  // of an absent one, and url is checked before signature.
  if (!url) return missing_field("url");
  if (!signature) return missing_field("signature");
  return PlatformPackage{std::move(*url), std::move(*signature)};
}

// An empty string gives true, which is why compare_build_identifier tests for emptiness itself.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numeric identifiers compare by value, a numeric one ranks below an alphanumeric one, and any
// other pair compares byte by byte. Leading zeros are stripped down to one digit, so "007" becomes
// "7" and "0" stays "0".
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  bool an = !a.empty() && all_digits(a), bn = !b.empty() && all_digits(b);
  if (an && bn) {
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    std::string_view sa = strip(a), sb = strip(b);
    // Comparing lengths first orders digit strings of any length without converting them to an
    // integer: "9" is below "10" because its stripped form is shorter.
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // Equal values differ only in leading zeros, and the longer original ranks higher, so "007" is
    // above "7"; two identifiers are equal only when they match exactly.
    return a.size() <=> b.size();
  }
  // An empty identifier is not numeric, so it ranks above any numeric one.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Reads exactly n decimal digits starting at pos, for example digits_at("0123x", 0, 4, out) sets
// out to 123. It fails when the string is too short or a character is not a digit, and out may be
// partly written on failure.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A position past the end gives false, so optional trailing parts can be probed without a length
// check first.
bool char_at(std::string_view s, std::size_t pos, std::string_view allowed) {
  return pos < s.size() && allowed.find(s[pos]) != std::string_view::npos;
}

// month must be 1 to 12, because kDays is indexed by month - 1; check_rfc3339 checks the month
// before calling. A year divisible by 100 but not by 400 is not a leap year.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Repeats that make a manifest invalid: of the keys it reads at the top level, of the platform
// keys, and of the keys of each platform entry. A release server's own values are not read, so
// what they repeat is not the reader's business.
bool manifest_repeat_counts(std::span<const std::optional<std::string>> path, const std::string& key) {
  static const std::set<std::string, std::less<>> kTopLevel = {"version", "name", "notes", "pub_date",
                                                              "platforms", "url", "signature"};
  // A repeat of a top-level key that read_latest_release does not read is ignored.
  if (path.empty()) return kTopLevel.contains(key);
  // An array element stands as an empty optional, which never equals "platforms", so repeats under
  // a top-level array never count.
  if (path[0] != "platforms") return false;
  // Directly inside `platforms` every key is a platform name, so any repeat there counts.
  if (path.size() == 1) return true;
  // Inside one platform entry (the second path step is an object key, not an array element), only
  // url and signature count; deeper levels never do.
  return path.size() == 2 && path[1] && (key == "url" || key == "signature");
}

}  // namespace

std::optional<JsonDocument> read_manifest_document(std::string_view text) {
  return read_json_document(text, manifest_repeat_counts);
}

// Checks fixed positions for digits and separators, then an optional fraction and a required
// offset. The separator may be 'T' or 't' and the offset 'Z', 'z' or a signed hours:minutes value.
// The same error is built up front and returned for every failure.
Result<void> check_rfc3339(std::string_view s) {
  // The input is quoted as a JSON string, and error_handler_t::replace puts replacement characters
  // in place of invalid UTF-8 bytes instead of throwing.
  Error bad{"invalid value: string " + json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace) +
            ", expected an RFC 3339 date-time"};
  int year, month, day, hour, minute, second;
  if (!digits_at(s, 0, 4, year) || !char_at(s, 4, "-") || !digits_at(s, 5, 2, month) || !char_at(s, 7, "-") ||
      !digits_at(s, 8, 2, day) || !char_at(s, 10, "Tt") || !digits_at(s, 11, 2, hour) || !char_at(s, 13, ":") ||
      !digits_at(s, 14, 2, minute) || !char_at(s, 16, ":") || !digits_at(s, 17, 2, second))
    return bad;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return bad;
  // A second of 60 is accepted only in minute 59; the hour and the date are not checked for it.
  if (hour > 23 || minute > 59 || second > 60 || (second == 60 && minute != 59)) return bad;
  // The fixed part has 19 characters; the optional parts are scanned from there.
  std::size_t pos = 19;
  // A '.' must be followed by at least one digit, and any number of digits is accepted.
  if (char_at(s, pos, ".")) {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad;
  }
  if (char_at(s, pos, "Zz")) {
    ++pos;
  } else if (char_at(s, pos, "+-")) {
    int oh, om;
    // The offset needs a sign, two digits, a colon and two digits, so "+0530" fails.
    if (!digits_at(s, pos + 1, 2, oh) || !char_at(s, pos + 3, ":") || !digits_at(s, pos + 4, 2, om)) return bad;
    if (oh > 23 || om > 59) return bad;
    pos += 6;
  } else {
    return bad;
  }
  // Text left after the offset fails the check, so the whole string must be used.
  if (pos != s.size()) return bad;
  return success();
}

Result<LatestRelease> read_latest_release(const json& value, const std::optional<std::string>& repeated_key) {
  // A repeated key is reported before the value's type is checked, so a duplicate is always the
  // error for a document that has one.
  if (repeated_key) return duplicate_field(*repeated_key);
  if (!value.is_object()) return invalid_type(value, "struct LatestRelease");

  std::optional<platform::SemVer> version;
  LatestRelease out;
  for (const auto& [key, item] : value.items()) {
    if (key == "version" || key == "name") {
      // "name" is another spelling of "version"; both together are one field given twice.
      if (version) return duplicate_field("version");
      auto parsed = read_version(item);
      if (!parsed) return parsed.error();
      version = std::move(parsed).value();
    } else if (key == "notes") {
      auto parsed = read_string(item);
      if (!parsed) return parsed.error();
      out.notes = std::move(parsed).value();
    } else if (key == "pub_date") {
      auto parsed = read_string(item);
      if (!parsed) return parsed.error();
      // The string must pass check_rfc3339, but the text is stored as given, not in a rewritten
      // form.
      if (auto checked = check_rfc3339(*parsed); !checked) return checked.error();
      out.pub_date = std::move(parsed).value();
    } else if (key == "platforms") {
      // Every platform entry is read in full, so one bad entry fails the manifest even when it is
      // not the platform this build uses.
      if (!item.is_object()) return invalid_type(item, "a map");
      std::map<std::string, PlatformPackage> platforms;
      for (const auto& [platform_key, entry] : item.items()) {
        auto package = read_package(entry);
        if (!package) return package.error();
        platforms.emplace(platform_key, std::move(package).value());
      }
      out.platforms = std::move(platforms);
    } else if (key == "url") {
      auto parsed = read_url(item);
      if (!parsed) return parsed.error();
      out.url = std::move(parsed).value();
    } else if (key == "signature") {
      auto parsed = read_string(item);
      if (!parsed) return parsed.error();
      out.signature = std::move(parsed).value();
    }
  }
  if (!version) return missing_field("version");
  out.version = std::move(*version);
  // A present `platforms` map makes the top-level url and signature optional, even when the map is
  // empty.
  if (!out.platforms) {
    if (!out.url) return Error{"the `url` field was not set on the updater response"};
    if (!out.signature) return Error{"the `signature` field was not set on the updater response"};
  }
  return out;
}

Result<LatestRelease> read_latest_release_text(std::string_view text) {
  auto doc = read_manifest_document(text);
  // Only text that is not JSON gets this message; every other error comes from
  // read_latest_release.
  if (!doc) return Error{"error decoding response body"};
  return read_latest_release(doc->value, doc->repeated_key);
}

bool is_newer(const platform::SemVer& offered, const platform::SemVer& running) {
  // Precedence decides first. At equal precedence the build identifiers are compared pair by pair,
  // and if all shared pairs are equal the side with more identifiers is newer. For example, build
  // "10" is newer than "2", and "1.a" is newer than "1".
  auto precedence = compare_precedence(offered, running);
  if (precedence != 0) return precedence > 0;
  const auto& a = offered.build;
  const auto& b = running.build;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_build_identifier(a[i], b[i]); c != 0) return c > 0;
  }
  return a.size() > b.size();
}

Result<ChosenPackage> choose_package(const LatestRelease& release, const std::vector<std::string>& keys) {
  if (release.platforms) {
    // The first key in `keys` that has an entry wins. When `platforms` exists but no key matches,
    // the check fails even if a top-level url is set.
    for (const auto& key : keys) {
      auto it = release.platforms->find(key);
      if (it != release.platforms->end()) return ChosenPackage{it->second.url, it->second.signature, key};
    }
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) list += ", ";
      list += "\"" + keys[i] + "\"";
    }
    list += "]";
    return Error{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
  }
  if (!release.url) return Error{"the `url` field was not set on the updater response"};
  if (!release.signature) return Error{"the `signature` field was not set on the updater response"};
  // A top-level package reports the last key as its target, or an empty string when `keys` is
  // empty.
  return ChosenPackage{*release.url, *release.signature, keys.empty() ? std::string() : keys.back()};
}

}  // namespace platform::updater
