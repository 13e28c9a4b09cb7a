/*
 * Parses URL text with a state machine that reads one byte at a time and fills a Url's scheme,
 * userinfo, host, port, path segments, query and fragment, then builds href from them. Relative
 * input is resolved against an optional base by copying base fields in the relative and file
 * states. Given a state override, the same machine starts in that state and returns once that
 * component is done. The pattern canonicalizers use the override on a placeholder https URL to
 * normalize a single component. Host parsing and percent-encoding come from url_host and
 * url_detail.
 */
#include "platform/values/url.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/values/url_host.h"
#include "platform/values/url_internal.h"

namespace platform {

namespace {

using url_detail::PercentEncodeSet;
using url_detail::percent_encode_append;

// Once p passes the end, states receive kEof so they can flush their buffer; the loop makes one
// extra pass for it.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Accepts ":" or "|" after the letter; the normalized form requires ":".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when the end, "/", "\\", "?" or "#" follows it, so "c:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots compare case-insensitively, so "%2E" also counts as a dot segment.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

Error url_error(std::string text) { return Error{std::move(text)}; }

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" and non-special schemes have no default port, so an explicit port on them is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class UrlState {
  none,
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser. With a state override it works on one component of an existing URL.
class UrlParser {
 public:
  // With override == none the whole text is parsed; otherwise parsing starts in that state and
  // works on `url` as it stands.
  static Result<void> run(std::string_view raw, const Url* base, Url& url, UrlState override);
  // Runs the parser on one component of a placeholder URL and returns that component.
  static Result<std::string> component(std::string_view value, UrlState state,
                                       std::optional<std::string_view> protocol);

 private:
  // A file URL whose only segment is a normalized drive letter such as "c:" keeps it, so ".."
  // cannot climb above the drive.
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) url.path_.pop_back();
  }
};

Result<void> UrlParser::run(std::string_view raw, const Url* base, Url& url, UrlState override) {
  std::string input;
  {
    std::string_view trimmed = raw;
    // Only a full parse trims leading and trailing bytes <= 0x20; tab, newline and CR are dropped
    // everywhere even with an override.
    if (override == UrlState::none) {
      while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
      while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    }
    input.reserve(trimmed.size());
    for (char c : trimmed) {
      if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    input = url_detail::sanitize_utf8(input);
  }
  const std::string_view in = input;
  // Signed, because states step back with --p and set p = -1 before the loop's ++p.
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(in.size());

  UrlState state = override == UrlState::none ? UrlState::scheme_start : override;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
    return p + 1 < size ? in.substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  auto special = [&] { return is_special_scheme(url.scheme_); };

  // A state that wants the current character read again by its next state does --p, so the loop's
  // ++p lands on the same character.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case UrlState::none:
        return success();

      case UrlState::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = UrlState::scheme;
        } else if (override == UrlState::none) {
          state = UrlState::no_scheme;
          // Input that does not start with a letter is read again from the start as a relative
          // reference.
          --p;
        } else {
          return url_error("invalid scheme");
        }
        break;

      case UrlState::scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = buffer;
          buffer.clear();
          if (url.scheme_ == "file") {
            state = UrlState::file;
          } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = UrlState::special_relative_or_authority;
          } else if (special()) {
            state = UrlState::special_authority_slashes;
          } else if (!remaining(p).empty() && remaining(p).front() == '/') {
            state = UrlState::path_or_authority;
            ++p;
          } else {
            // Anything else is an opaque path: for "mailto:x" the single path string is "x".
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = UrlState::opaque_path;
          }
        } else if (override == UrlState::none) {
          buffer.clear();
          state = UrlState::no_scheme;
          // No ":" ended the scheme (as in "a/b"), so everything is read again from the first
          // character as a relative URL; the loop's ++p turns -1 into 0.
          p = -1;
        } else {
          return url_error("invalid scheme");
        }
        break;

      case UrlState::no_scheme:
        // Against a base with an opaque path, only fragment-only input can resolve.
        if (base == nullptr || (base->opaque_path_ && c != '#')) {
          return url_error("relative URL without a base");
        } else if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = UrlState::fragment;
        } else if (base->scheme_ != "file") {
          state = UrlState::relative;
          --p;
        } else {
          state = UrlState::file;
          --p;
        }
        break;

      case UrlState::special_relative_or_authority:
        if (c == '/' && !remaining(p).empty() && remaining(p).front() == '/') {
          state = UrlState::special_authority_ignore_slashes;
          ++p;
        } else {
          state = UrlState::relative;
          --p;
        }
        break;

      case UrlState::path_or_authority:
        if (c == '/') {
          state = UrlState::authority;
        } else {
          state = UrlState::path;
          --p;
        }
        break;

      case UrlState::relative:
        // Only the scheme is taken from the base at this point; the rest depends on whether the
        // input starts with a slash.
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = UrlState::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = UrlState::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = UrlState::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A relative path drops the base's last segment before its own segments are appended.
            // Example: base "/a/b" with "c" gives "/a/c".
            shorten_path(url);
            state = UrlState::path;
            --p;
          }
        }
        break;

      case UrlState::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = UrlState::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = UrlState::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = UrlState::path;
          --p;
        }
        break;

      // A special scheme is read as having an authority even when its slashes are missing, so
      // "http:example.com" still gets a host.
      case UrlState::special_authority_slashes:
        if (c == '/' && !remaining(p).empty() && remaining(p).front() == '/') {
          state = UrlState::special_authority_ignore_slashes;
          ++p;
        } else {
          state = UrlState::special_authority_ignore_slashes;
          --p;
        }
        break;

      case UrlState::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = UrlState::authority;
          --p;
        }
        break;

      case UrlState::authority:
        if (c == '@') {
          // Every "@" after the first is part of the userinfo, so the text before it gets "%40"
          // put in front. The last "@" is the one that ends the userinfo.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            // The first ":" separates username from password; any later ":" goes into the
            // password.
            if (buffer[i] == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url.password_ : url.username_,
                                  std::string_view(buffer).substr(i, 1), PercentEncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return url_error("missing host");
          // Moves p back to the first buffered character so the host state reads the text again.
          // Example: with "host" buffered and p on "/", p -= 5, and the loop's ++p lands on "h".
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = UrlState::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case UrlState::host:
      case UrlState::hostname:
        // A hostname override on a file URL is handled by file_host.
        if (override != UrlState::none && url.scheme_ == "file") {
          --p;
          state = UrlState::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return url_error("missing host");
          if (override == UrlState::hostname) return url_error("unexpected port");
          auto host = url_host::parse_host(buffer, !special());
          if (!host) return host.error();
          url.host_ = std::move(host.value());
          buffer.clear();
          state = UrlState::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return url_error("missing host");
          // With an override, the host cannot be cleared while a username, password or port would
          // be left on the URL.
          if (override != UrlState::none && buffer.empty() &&
              (!url.username_.empty() || !url.password_.empty() || url.port_)) {
            return url_error("missing host");
          }
          auto host = url_host::parse_host(buffer, !special());
          if (!host) return host.error();
          url.host_ = std::move(host.value());
          buffer.clear();
          state = UrlState::path_start;
          // With an override the parse stops after the host; the path is left alone.
          if (override != UrlState::none) return success();
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case UrlState::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') ||
                   override != UrlState::none) {
          // With an override, any non-digit ends the port. Example: "8080abc" stores 8080.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // The check after each digit keeps the uint32 from overflowing; "65536" fails on its
              // last digit. Leading zeros are accepted: "0080" is 80.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return url_error("invalid port number");
            }
            auto def = default_port(url.scheme_);
            if (def && *def == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
            if (override != UrlState::none) return success();
          }
          // With an override, a value that starts with a non-digit is an error.
          if (override != UrlState::none) return url_error("invalid port number");
          state = UrlState::path_start;
          --p;
        } else {
          return url_error("invalid port number");
        }
        break;

      case UrlState::file:
        url.scheme_ = "file";
        // File URLs always have a host, empty unless one is given.
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = UrlState::file_slash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = UrlState::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = UrlState::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A relative path that starts with a drive letter replaces the base path instead of
            // resolving against it.
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p)))) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = UrlState::path;
            --p;
          }
        } else {
          state = UrlState::path;
          --p;
        }
        break;

      case UrlState::file_slash:
        if (c == '/' || c == '\\') {
          state = UrlState::file_host;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(p < size ? in.substr(static_cast<std::size_t>(p))
                                                           : std::string_view()) &&
                !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = UrlState::path;
          --p;
        }
        break;

      case UrlState::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (override == UrlState::none && is_windows_drive_letter(buffer)) {
            state = UrlState::path;  // the buffer carries the drive letter into the path
          } else if (buffer.empty()) {
            url.host_ = std::string();
            if (override != UrlState::none) return success();
            state = UrlState::path_start;
          } else {
            auto host = url_host::parse_host(buffer, !special());
            if (!host) return host.error();
            // "localhost" becomes the empty host.
            url.host_ = host.value() == "localhost" ? std::string() : std::move(host.value());
            if (override != UrlState::none) return success();
            buffer.clear();
            state = UrlState::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case UrlState::path_start:
        // For special schemes the path state gets the leading slash or backslash consumed; any
        // other character is read again.
        if (special()) {
          state = UrlState::path;
          if (c != '/' && c != '\\') --p;
        } else if (override == UrlState::none && c == '?') {
          url.query_ = std::string();
          state = UrlState::query;
        } else if (override == UrlState::none && c == '#') {
          url.fragment_ = std::string();
          state = UrlState::fragment;
        } else if (c != kEof) {
          state = UrlState::path;
          if (c != '/') --p;
        } else if (override != UrlState::none && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case UrlState::path:
        // The segment in the buffer is complete; with an override, "?" and "#" stay part of the
        // path.
        if (c == kEof || c == '/' || (special() && c == '\\') ||
            (override == UrlState::none && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." removes the last segment and, at the end of input, adds an empty one. Example:
          // "/a/b/.." has path ["a", "b"], shortens it to ["a"], then pushes "", giving "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // The first segment of a file path is normalized from "c|" to "c:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = UrlState::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = UrlState::fragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          // The buffer holds already-encoded text, which is why the dot checks above also accept
          // "%2e" forms.
          percent_encode_append(buffer, std::string_view(&ch, 1), PercentEncodeSet::path);
        }
        break;

      case UrlState::opaque_path:
        if (url.path_.empty()) url.path_.emplace_back();
        if (c == '?') {
          url.query_ = std::string();
          state = UrlState::query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = UrlState::fragment;
        } else if (c == ' ') {
          // A space directly before "?" or "#" becomes "%20"; any other space is kept as is.
          std::string_view rest = remaining(p);
          if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) {
            url.path_[0] += "%20";
          } else {
            url.path_[0] += ' ';
          }
        } else if (c != kEof) {
          const char ch = static_cast<char>(c);
          percent_encode_append(url.path_[0], std::string_view(&ch, 1), PercentEncodeSet::c0_control);
        }
        break;

      case UrlState::query:
        // The query is collected raw and encoded in one pass at "#" or the end; with an override,
        // "#" belongs to the query.
        if ((override == UrlState::none && c == '#') || c == kEof) {
          if (!url.query_) url.query_ = std::string();
          // Special schemes use their own encode set for the query.
          percent_encode_append(*url.query_, buffer,
                                special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = UrlState::fragment;
          }
        } else if (c != kEof) {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case UrlState::fragment:
        if (c != kEof) {
          if (!url.fragment_) url.fragment_ = std::string();
          const char ch = static_cast<char>(c);
          percent_encode_append(*url.fragment_, std::string_view(&ch, 1), PercentEncodeSet::fragment);
        }
        break;
    }
    // Stops after the kEof pass.
    if (p >= size) break;
  }
  return success();
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  auto r = UrlParser::run(input, base, url, UrlState::none);
  if (!r) return r.error();
  // href is built once, here, from the parsed fields.
  url.serialize();
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// port_ is set only for a non-default port, so the default one never shows here.
std::string Url::host() const {
  if (!host_) return std::string();
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // A present but empty query gives "", even though href keeps its "?".
  if (!query_ || query_->empty()) return std::string();
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return std::string();
  return "#" + *fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The path of a blob URL is itself a URL whose origin the blob URL shares.
    auto inner = Url::parse(pathname());
    // A blob URL whose inner URL is not http or https has the opaque origin "null".
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // "file" and non-special schemes fall through to "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_;
    out += "://";
    if (host_) out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
    return out;
  }
  return "null";
}

void Url::serialize() {
  href_ = scheme_;
  href_.push_back(':');
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_.push_back(':');
        href_ += password_;
      }
      href_.push_back('@');
    }
    href_ += *host_;
    if (port_) {
      href_.push_back(':');
      href_ += std::to_string(*port_);
    }
  }
  // Keeps a path that begins with an empty segment from serializing as "//", which would parse
  // back as an authority. Example: path ["", "x"] with no host serializes as "scheme:/.//x".
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) href_ += "/.";
  href_ += pathname();
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

// --- Component canonicalizers of the URL pattern -------------------------------------------------

Result<std::string> UrlParser::component(std::string_view value, UrlState state,
                                         std::optional<std::string_view> protocol) {
  // The placeholder is fixed text, so the result of its parse is not checked.
  Url url;
  (void)run("https://dummy.invalid/", nullptr, url, UrlState::none);
  // Without a scheme a hostname is read as a special URL's host (domain rules), and a port
  // as one of a scheme without a default port (so "443" stays).
  if (protocol && !protocol->empty()) {
    // The given protocol decides whether the hostname follows special rules and which port is the
    // default.
    url.scheme_ = std::string(*protocol);
  } else if (state == UrlState::port) {
    url.scheme_.clear();
  }
  switch (state) {
    case UrlState::path_start:
    case UrlState::opaque_path:
      url.path_.clear();
      url.opaque_path_ = state == UrlState::opaque_path;
      break;
    case UrlState::query:
      url.query_ = std::string();
      break;
    case UrlState::fragment:
      url.fragment_ = std::string();
      break;
    default:
      break;
  }
  auto r = run(value, nullptr, url, state);
  if (!r) return r.error();
  switch (state) {
    case UrlState::hostname:
      return url.host_.value_or(std::string());
    case UrlState::port:
      // A port equal to the protocol's default comes back empty.
      return url.port_ ? std::to_string(*url.port_) : std::string();
    case UrlState::path_start:
    case UrlState::opaque_path:
      return url.pathname();
    case UrlState::query:
      return url.query_.value_or(std::string());
    case UrlState::fragment:
      return url.fragment_.value_or(std::string());
    default:
      return std::string();
  }
}

namespace url_detail {

Result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  // The scheme is checked by parsing it in front of "://dummy.invalid/", and the lowercased scheme
  // is returned. Example: "HTTPS" gives "https".
  auto url = Url::parse(std::string(value) + "://dummy.invalid/");
  if (!url) return Error{"invalid protocol"};
  return url->scheme();
}

Result<std::string> canonicalize_username(std::string_view value) {
  std::string out;
  percent_encode_append(out, sanitize_utf8(value), PercentEncodeSet::userinfo);
  return out;
}

// A password is encoded exactly like a username.
Result<std::string> canonicalize_password(std::string_view value) { return canonicalize_username(value); }

Result<std::string> canonicalize_hostname(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  return UrlParser::component(value, UrlState::hostname, protocol);
}

Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    const bool hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Only hex digits, brackets and colons pass, and letters are lowercased.
    if (!hex && c != '[' && c != ']' && c != ':') return Error{"invalid IPv6 hostname"};
    out.push_back(to_lower(c));
  }
  return out;
}

Result<std::string> canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  return UrlParser::component(value, UrlState::port, protocol);
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  // A pathname without a leading slash gets "/-" in front so it parses as a path from the root;
  // the two characters are then removed. Example: "x/y" parses as "/-x/y" and returns "x/y".
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  auto r = UrlParser::component(modified, UrlState::path_start, std::nullopt);
  if (!r) return r;
  // The min keeps the erase from running past a result shorter than two characters.
  if (!leading_slash) r.value().erase(0, std::min<std::size_t>(2, r.value().size()));
  return r;
}

Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  return UrlParser::component(value, UrlState::opaque_path, std::nullopt);
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  return UrlParser::component(value, UrlState::query, std::nullopt);
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  return UrlParser::component(value, UrlState::fragment, std::nullopt);
}

}  // namespace url_detail

}  // namespace platform
