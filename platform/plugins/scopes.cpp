// Base directories of this user, path patterns and the URL scope of the opener.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/plugins/abilities.h"
#include "platform/shell/page_limits.h"

namespace platform::plugins {

namespace {

// Only a non-empty value beginning with '/' counts; an unset, empty or relative value such as
// "home/u" is treated by every caller as if it were missing.
bool absolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

// Normalizes the text without touching the disk, then drops trailing slashes except for a lone
// root. For example, "/a/./b/../c/" becomes "/a/c/" and then "/a/c", while "/" stays "/". Symlinks
// are not resolved, so ".." is removed as text only.
std::string clean(std::string path) {
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An XDG base directory: the variable when it holds an absolute path, else the default under home.
std::optional<std::string> xdg_home(const DirectoryEnvironment& env, std::string_view variable,
                                    std::string_view default_below_home) {
  auto value = env.getenv(variable);
  if (absolute(value)) return clean(*value);
  auto home = env.getenv("HOME");
  // With neither an absolute variable nor an absolute HOME there is no folder. If XDG_DATA_HOME is
  // relative and HOME=/home/u, the result is /home/u/.local/share.
  if (!absolute(home)) return std::nullopt;
  return clean(*home + "/" + std::string(default_below_home));
}

// A folder of the user-dirs file (XDG_DOCUMENTS_DIR="$HOME/Documents"). A folder set to home
// itself means the user has none.
std::optional<std::string> user_dir(const DirectoryEnvironment& env, std::string_view key) {
  auto home = env.getenv("HOME");
  auto config = xdg_home(env, "XDG_CONFIG_HOME", ".config");
  // Both an absolute HOME and a config folder are needed: HOME for expanding "$HOME" and for the
  // final comparison, the config folder for finding user-dirs.dirs. A missing file simply yields
  // no lines and so no folder.
  if (!absolute(home) || !config) return std::nullopt;
  std::ifstream file(*config + "/user-dirs.dirs");
  std::string line;
  std::optional<std::string> found;
  // Every line is scanned, and a later matching line replaces an earlier one, so the last valid
  // assignment of the key wins.
  while (std::getline(file, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    // The key must be followed directly by '=', so a longer key that merely starts with it does
    // not match, and spaces before '=' make the line skip.
    if (!rest.starts_with(key) || rest.substr(key.size(), 1) != "=") continue;
    rest.remove_prefix(key.size() + 1);
    // The value must be quoted, and the shortest form accepted here is an empty pair of quotes.
    if (rest.size() < 2 || rest.front() != '"') continue;
    std::string value;
    bool closed = false;
    // A backslash takes the next character literally, so an escaped quote becomes part of the
    // value. The first unescaped quote ends the value, and anything after it is ignored.
    for (std::size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // An unterminated quote discards the whole line rather than using a partial value.
    if (!closed) continue;
    // Only a leading $HOME is expanded, and only as a whole component. With HOME=/home/u,
    // "$HOME/Documents" becomes /home/u/Documents, while "$HOMEwork" is skipped. Any other value
    // must already be absolute.
    if (value.starts_with("$HOME")) {
      std::string tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      value = *home + tail;
    } else if (value.empty() || value.front() != '/') {
      continue;
    }
    found = clean(value);
  }
  // Both sides are cleaned before comparing, so "$HOME/" or "$HOME/." also count as home and give
  // no folder.
  if (found && *found == clean(*home)) return std::nullopt;
  return found;
}

// Joins a name onto a base and passes nullopt through. An empty name gives nullopt rather than the
// base itself, so an empty app identifier yields no app folder.
std::optional<std::string> below(std::optional<std::string> base, std::string_view name) {
  if (!base || name.empty()) return std::nullopt;
  return clean(*base + "/" + std::string(name));
}

// Tests one character against a bracket expression's body, stored without its brackets. A leading
// '!' or '^' inverts the result. "a-z" is a range only when a character follows the '-'; a '-' at
// either end is literal. For example, body "!0-9" with c='5' sets hit, and hit != negate gives
// false.
bool in_class(std::string_view body, char c) {
  bool negate = !body.empty() && (body.front() == '!' || body.front() == '^');
  if (negate) body.remove_prefix(1);
  bool hit = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i + 2 < body.size() && body[i + 1] == '-') {
      if (c >= body[i] && c <= body[i + 2]) hit = true;
      i += 2;
    } else if (body[i] == c) {
      hit = true;
    }
  }
  return hit != negate;
}

// Returns the member only when the entry is an object and the member is a string. Entries with a
// missing or non-string field are skipped by both from_lists functions.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || !it->is_string() ? nullptr : &*it;
}

}  // namespace

// getenv reads the live process environment on each call, so later changes to the environment show
// up in later resolutions. executable_path stays empty when /proc/self/exe cannot be read, which
// leaves $RESOURCE unresolvable.
DirectoryEnvironment DirectoryEnvironment::of_process(std::string app_identifier) {
  DirectoryEnvironment env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  env.app_identifier = std::move(app_identifier);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) env.executable_path = exe.string();
  return env;
}

// Maps a variable name, '$' included, to a cleaned absolute folder. It returns nullopt when the
// environment cannot supply the folder or the name is unknown. The lambdas defer each XDG lookup
// so that only the branch taken reads the environment.
std::optional<std::string> resolve_base_directory(std::string_view variable, const DirectoryEnvironment& env) {
  const std::string& id = env.app_identifier;
  auto data = [&] { return xdg_home(env, "XDG_DATA_HOME", ".local/share"); };
  auto config = [&] { return xdg_home(env, "XDG_CONFIG_HOME", ".config"); };
  auto cache = [&] { return xdg_home(env, "XDG_CACHE_HOME", ".cache"); };
  auto state = [&] { return xdg_home(env, "XDG_STATE_HOME", ".local/state"); };

  if (variable == "$HOME") {
    auto home = env.getenv("HOME");
    return absolute(home) ? std::optional(clean(*home)) : std::nullopt;
  }
  // An app folder is the base folder plus the identifier. With XDG_CONFIG_HOME unset, HOME=/home/u
  // and id "app", this gives /home/u/.config/app.
  if (variable == "$APPCONFIG") return below(config(), id);
  if (variable == "$APPDATA" || variable == "$APPLOCALDATA") return below(data(), id);
  if (variable == "$APPCACHE") return below(cache(), id);
  if (variable == "$APPLOG") return below(state(), id);
  if (variable == "$CACHE") return cache();
  if (variable == "$CONFIG") return config();
  if (variable == "$DATA" || variable == "$LOCALDATA") return data();
  if (variable == "$LOG") return state();
  if (variable == "$FONT") return below(data(), "fonts");
  if (variable == "$EXE") return xdg_home(env, "XDG_BIN_HOME", ".local/bin");
  if (variable == "$RUNTIME") {
    auto runtime = env.getenv("XDG_RUNTIME_DIR");
    return absolute(runtime) ? std::optional(clean(*runtime)) : std::nullopt;
  }
  if (variable == "$TEMP") {
    auto tmp = env.getenv("TMPDIR");
    // $TEMP is the one variable that always resolves: it falls back to /tmp when TMPDIR is unset
    // or relative.
    return absolute(tmp) ? clean(*tmp) : std::string("/tmp");
  }
  if (variable == "$RESOURCE") {
    // Resolves to the folder holding the executable; a relative or missing executable path gives
    // nullopt.
    if (env.executable_path.empty() || env.executable_path.front() != '/') return std::nullopt;
    return clean(std::filesystem::path(env.executable_path).parent_path().string());
  }
  if (variable == "$DESKTOP") {
    // Unlike the folders in the table below, the desktop falls back to ~/Desktop when
    // user-dirs.dirs has no usable entry.
    if (auto dir = user_dir(env, "XDG_DESKTOP_DIR")) return dir;
    auto home = env.getenv("HOME");
    return absolute(home) ? std::optional(clean(*home + "/Desktop")) : std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kUserDirs = {{
      {"$AUDIO", "XDG_MUSIC_DIR"},
      {"$DOCUMENT", "XDG_DOCUMENTS_DIR"},
      {"$DOWNLOAD", "XDG_DOWNLOAD_DIR"},
      {"$PICTURE", "XDG_PICTURES_DIR"},
      {"$PUBLIC", "XDG_PUBLICSHARE_DIR"},
      {"$TEMPLATE", "XDG_TEMPLATES_DIR"},
      {"$VIDEO", "XDG_VIDEOS_DIR"},
  }};
  // These folders resolve only from user-dirs.dirs and have no default.
  for (auto [name, key] : kUserDirs) {
    if (variable == name) return user_dir(env, key);
  }
  return std::nullopt;
}

// ---- Path patterns ----------------------------------------------------------------------------

Result<PathPattern> PathPattern::parse(std::string_view pattern, const DirectoryEnvironment& environment) {
  // A bare "**" sets a flag that matches every path and produces no tokens.
  PathPattern result;
  if (pattern == "**") {
    result.everything_ = true;
    return result;
  }
  std::string_view rest = pattern;
  if (rest.starts_with("$")) {
    std::size_t end = rest.find('/');
    std::string_view variable = rest.substr(0, end);
    auto dir = resolve_base_directory(variable, environment);
    if (!dir) return Error{"no folder for " + std::string(variable)};
    // The folder is literal text, whatever characters its name holds.
    result.tokens_.push_back({Token::Literal, *dir});
    // Without a '/', the pattern is just the folder itself, which leaves rest empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (!rest.starts_with("/") && !rest.starts_with("**/")) {
    return Error{"not an absolute path pattern: " + std::string(pattern)};
  }
  for (std::size_t i = 0; i < rest.size();) {
    char c = rest[i];
    // "**" is a globstar only as a whole component: at the very start of the pattern, or after
    // '/', and followed by '/' or the end. Elsewhere, as in "/a**", it falls through to the star
    // branch.
    if (c == '*' && i + 1 < rest.size() && rest[i + 1] == '*' && (i == 0 ? result.tokens_.empty() : rest[i - 1] == '/') &&
        (i + 2 == rest.size() || rest[i + 2] == '/')) {
      // "**/" takes any number of whole components; a final "**" takes the rest.
      result.tokens_.push_back({Token::Globstar, i + 2 == rest.size() ? std::string() : std::string("/")});
      i += i + 2 == rest.size() ? 2 : 3;
    } else if (c == '*') {
      // A run of stars collapses into one Star, which matches only inside a single component.
      result.tokens_.push_back({Token::Star, {}});
      while (i < rest.size() && rest[i] == '*') ++i;
    } else if (c == '?') {
      result.tokens_.push_back({Token::AnyChar, {}});
      ++i;
    } else if (c == '[' && rest.find(']', i + 2) != std::string_view::npos) {
      std::size_t close = rest.find(']', i + 2);
      result.tokens_.push_back({Token::Class, std::string(rest.substr(i + 1, close - i - 1))});
      i = close + 1;
    } else {
      // Plain characters are appended to the current literal, so a run such as "/a/" becomes one
      // token.
      if (result.tokens_.empty() || result.tokens_.back().kind != Token::Literal) {
        result.tokens_.push_back({Token::Literal, {}});
      }
      result.tokens_.back().text += c;
      ++i;
    }
  }
  return result;
}

// Backtracking matcher: t is the next token, p the position in path, and a match must consume the
// whole path. Star and Globstar try each candidate length by recursing on the remaining tokens.
bool PathPattern::match_from(const std::vector<Token>& tokens, std::size_t t, std::string_view path, std::size_t p) {
  while (t < tokens.size()) {
    const Token& token = tokens[t];
    switch (token.kind) {
      case Token::Literal:
        if (path.substr(p, token.text.size()) != token.text) return false;
        p += token.text.size();
        ++t;
        break;
      case Token::AnyChar:
      case Token::Class:
        // Neither '?' nor a class matches '/' or the end of the path.
        if (p >= path.size() || path[p] == '/') return false;
        if (token.kind == Token::Class && !in_class(token.text, path[p])) return false;
        ++p;
        ++t;
        break;
      case Token::Star:
        for (std::size_t q = p;; ++q) {
          if (match_from(tokens, t + 1, path, q)) return true;
          if (q >= path.size() || path[q] == '/') return false;
        }
      case Token::Globstar:
        if (token.text.empty()) return true;  // a final "**": any rest
        // Zero or more components, each ending in "/".
        for (std::size_t q = p; q <= path.size(); ++q) {
          if ((q == p || path[q - 1] == '/') && match_from(tokens, t + 1, path, q)) return true;
        }
        return false;
    }
  }
  // Once all tokens are used, the path must be fully consumed, so "/a" does not match "/ab".
  return p == path.size();
}

bool PathPattern::matches(std::string_view path) const {
  if (everything_) return true;
  return match_from(tokens_, 0, path, 0);
}

// ---- Scopes -----------------------------------------------------------------------------------

PathScope PathScope::from_lists(const shell::ScopeLists& lists, const DirectoryEnvironment& environment) {
  // Reads the "path" entries of both lists. An allow pattern that fails to parse is dropped, which
  // narrows access. A deny pattern that fails to parse sets deny_all_, so the scope denies every
  // path rather than letting through what the entry meant to block.
  PathScope scope;
  for (const auto& object : lists.allow_list) {
    const auto* path = member(object, "path");
    if (!path) continue;
    auto pattern = PathPattern::parse(path->get_ref<const std::string&>(), environment);
    if (pattern) scope.allow_.push_back(std::move(pattern).value());
  }
  for (const auto& object : lists.deny_list) {
    const auto* path = member(object, "path");
    if (!path) continue;
    auto pattern = PathPattern::parse(path->get_ref<const std::string&>(), environment);
    if (pattern) {
      scope.deny_.push_back(std::move(pattern).value());
    } else {
      scope.deny_all_ = true;
    }
  }
  return scope;
}

bool PathScope::allows(std::string_view path) const {
  for (const auto& p : allow_) {
    if (p.matches(path)) return true;
  }
  return false;
}

bool PathScope::denies(std::string_view path) const {
  // deny_all_ takes effect before any pattern is tried.
  if (deny_all_) return true;
  for (const auto& p : deny_) {
    if (p.matches(path)) return true;
  }
  return false;
}

// A path is admitted only when no scope denies it and at least one scope allows it. One denial in
// any scope overrides allows in the others, and an empty list admits nothing.
bool scopes_admit(const std::vector<std::shared_ptr<const PathScope>>& scopes, std::string_view path) {
  bool allowed = false;
  for (const auto& scope : scopes) {
    if (scope->denies(path)) return false;
    allowed = allowed || scope->allows(path);
  }
  return allowed;
}

// Checks run in order, and the first failure names the argument. For example, an empty string for
// argument "path" gives "invalid args `path`: empty path". The length limit applies to the raw
// text, before cleaning.
Result<std::string> normalize_page_path(const nlohmann::json& value, std::string_view argument) {
  auto invalid = [&](std::string_view why) {
    return Error{"invalid args `" + std::string(argument) + "`: " + std::string(why)};
  };
  if (!value.is_string()) return invalid("expected a string");
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return invalid("empty path");
  if (text.size() > shell::kMaxPathBytes) return invalid("longer than " + std::to_string(shell::kMaxPathBytes) + " bytes");
  if (text.find('\0') != std::string::npos) return invalid("path holds a NUL character");
  if (text.front() != '/') return invalid("expected an absolute path");
  // Cleaning resolves "." and ".." as text, so "/a/../b" is returned as "/b".
  return clean(text);
}

// Follows the same rules as PathScope::from_lists, over "url" entries: a failed allow pattern is
// dropped, and a failed deny pattern denies everything.
UrlScope UrlScope::from_lists(const shell::ScopeLists& lists) {
  UrlScope scope;
  for (const auto& object : lists.allow_list) {
    const auto* url = member(object, "url");
    if (!url) continue;
    auto pattern = UrlPattern::parse(url->get_ref<const std::string&>());
    if (pattern) scope.allow_.push_back(std::move(pattern).value());
  }
  for (const auto& object : lists.deny_list) {
    const auto* url = member(object, "url");
    if (!url) continue;
    auto pattern = UrlPattern::parse(url->get_ref<const std::string&>());
    if (pattern) {
      scope.deny_.push_back(std::move(pattern).value());
    } else {
      scope.deny_all_ = true;
    }
  }
  return scope;
}

bool UrlScope::allows(const Url& url) const {
  for (const auto& p : allow_) {
    if (p.test(url)) return true;
  }
  return false;
}

bool UrlScope::denies(const Url& url) const {
  if (deny_all_) return true;
  for (const auto& p : deny_) {
    if (p.test(url)) return true;
  }
  return false;
}

// Same rule as the path version: any denial rejects the URL, and otherwise at least one allow is
// needed.
bool scopes_admit(const std::vector<std::shared_ptr<const UrlScope>>& scopes, const Url& url) {
  bool allowed = false;
  for (const auto& scope : scopes) {
    if (scope->denies(url)) return false;
    allowed = allowed || scope->allows(url);
  }
  return allowed;
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Iterating as unsigned char keeps bytes above 0x7F non-negative for the shifts below.
  for (unsigned char c : absolute_path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace platform::plugins
