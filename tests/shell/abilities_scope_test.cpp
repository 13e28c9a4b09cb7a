// Scope rules of the file-system and opener facilities: base directories of a user, path
// patterns, deny before allow, URL patterns and the forms of paths a page may name.
#include "abilities_harness.h"

namespace abilities_test {
namespace {

// Writes a user-dirs file into a temporary config folder and checks each base-directory variable
// against it and a made-up environment. The music value shows that escaped quotes inside a quoted
// value are unescaped. The templates line shows that blanks before a key are tolerated and a
// trailing slash is dropped. The comment line at the top must be skipped for the other keys to be
// read.
TEST(BaseDirectories, ResolveForTheUser) {
  TempDir config;
  write_text(config / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Bureaublad\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Documenten\"\n"
             "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n"
             "XDG_MUSIC_DIR=\"$HOME/Muziek \\\"live\\\"\"\n"
             "XDG_PICTURES_DIR=\"$HOME\"\n"
             "XDG_VIDEOS_DIR=\"$HOMEVIDEOS\"\n"
             "XDG_PUBLICSHARE_DIR=relative\n"
             "  XDG_TEMPLATES_DIR=\"$HOME/Sjablonen/\"\n");
  // TMPDIR ends in a slash that $TEMP is expected to lose. XDG_STATE_HOME is not set, so $LOG and
  // $APPLOG fall back to .local/state below home.
  auto env = environment({{"HOME", "/home/anna"},
                          {"XDG_CONFIG_HOME", config.path()},
                          {"XDG_DATA_HOME", "/home/anna/.data"},
                          {"XDG_CACHE_HOME", "relative/cache"},  // not absolute: the default holds
                          {"XDG_RUNTIME_DIR", "/run/user/1000"},
                          {"TMPDIR", "/var/tmp/"}});
  // XDG_CONFIG_HOME points at the temporary folder, so $CONFIG is that folder and $APPCONFIG is
  // the application's identifier below it.
  const std::string c = config.path();
  // Each pair maps a variable to its expected folder, and std::nullopt means it resolves to
  // nothing. App variables append the identifier to their base. $APPLOCALDATA equals $APPDATA and
  // $LOCALDATA equals $DATA here, and $FONT is fonts below $DATA. $EXE stays .local/bin below home
  // even though XDG_DATA_HOME points elsewhere. The last three cases show that a name must match
  // whole, in the same case and with its leading $.
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"$HOME", "/home/anna"},
      {"$APPCONFIG", c + "/nl.casewarden.app"},
      {"$APPDATA", "/home/anna/.data/nl.casewarden.app"},
      {"$APPLOCALDATA", "/home/anna/.data/nl.casewarden.app"},
      {"$APPCACHE", "/home/anna/.cache/nl.casewarden.app"},
      {"$APPLOG", "/home/anna/.local/state/nl.casewarden.app"},
      {"$CACHE", "/home/anna/.cache"},
      {"$CONFIG", c},
      {"$DATA", "/home/anna/.data"},
      {"$LOCALDATA", "/home/anna/.data"},
      {"$LOG", "/home/anna/.local/state"},
      {"$FONT", "/home/anna/.data/fonts"},
      {"$EXE", "/home/anna/.local/bin"},
      {"$RESOURCE", "/opt/casewarden/bin"},
      {"$RUNTIME", "/run/user/1000"},
      {"$TEMP", "/var/tmp"},
      {"$DESKTOP", "/home/anna/Bureaublad"},
      {"$DOCUMENT", "/home/anna/Documenten"},
      {"$DOWNLOAD", "/data/downloads"},
      {"$AUDIO", "/home/anna/Muziek \"live\""},
      {"$PICTURE", std::nullopt},  // set to home itself: the user has none
      {"$VIDEO", std::nullopt},    // "$HOMEVIDEOS" is not below home
      {"$PUBLIC", std::nullopt},   // unquoted
      {"$TEMPLATE", "/home/anna/Sjablonen"},
      {"$HOMEX", std::nullopt},
      {"$home", std::nullopt},
      {"HOME", std::nullopt},
  };
  // Streaming the variable into the message names the failing case, since every case shares one
  // expectation.
  for (auto& [variable, expected] : cases) {
    EXPECT_EQ(resolve_base_directory(variable, env), expected) << variable;
  }
}

// With only HOME set, each variable takes its default. Config goes below home/.config, the desktop
// falls back to home/Desktop and $TEMP falls back to /tmp. $DOCUMENT and $RUNTIME have no default
// and resolve to nothing.
TEST(BaseDirectories, DefaultsWithoutXdgSettings) {
  auto env = environment({{"HOME", "/home/bob"}});
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"$APPCONFIG", "/home/bob/.config/nl.casewarden.app"},
      {"$DESKTOP", "/home/bob/Desktop"},
      {"$DOCUMENT", std::nullopt},
      {"$RUNTIME", std::nullopt},
      {"$TEMP", "/tmp"},
  };
  for (auto& [variable, expected] : cases) {
    EXPECT_EQ(resolve_base_directory(variable, env), expected) << variable;
  }
  // Without HOME even $HOME is unresolved, and a relative HOME is refused, so every home-derived
  // variable such as $APPDATA resolves to nothing too.
  EXPECT_EQ(resolve_base_directory("$HOME", environment({})), std::nullopt);
  EXPECT_EQ(resolve_base_directory("$APPDATA", environment({{"HOME", "relative"}})), std::nullopt);
}

TEST(PathPatterns, MatchAsTheScopeRulesSay) {
  auto env = environment({{"HOME", "/home/a[1]"}, {"XDG_DATA_HOME", "/data"}});
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  std::vector<Case> cases = {
      {"**", "/", true},
      {"**", "/etc/passwd", true},
      {"**", "/a/very/deep/path/file.txt", true},
      {"$HOME", "/home/a[1]", true},
      {"$HOME", "/home/a[1]/x", false},
      {"$HOME/*", "/home/a[1]/x", true},
      {"$HOME/*", "/home/a[1]/.hidden", true},
      {"$HOME/*", "/home/a[1]/d/x", false},
      {"$HOME/*", "/home/a[1]", false},
      {"$HOME/*", "/home/a1/x", false},  // the folder's name is literal, not a class
      {"$HOME/**", "/home/a[1]/d/e/f", true},
      {"$HOME/**", "/home/a[1]", false},
      {"$HOME/**", "/home/a[1]x/f", false},
      {"$APPDATA/**", "/data/nl.casewarden.app/db/x", true},
      {"$APPDATA/**", "/data/nl.casewarden.appx/db", false},
      {"/tmp/**/x.txt", "/tmp/x.txt", true},
      {"/tmp/**/x.txt", "/tmp/a/b/x.txt", true},
      {"/tmp/**/x.txt", "/tmp/a/y.txt", false},
      {"/tmp/**/x.txt", "/tmp/ax.txt", false},
      {"**/x.txt", "/any/where/x.txt", true},
      {"/tmp/*.pdf", "/tmp/report.pdf", true},
      {"/tmp/*.pdf", "/tmp/sub/report.pdf", false},
      {"/tmp/a**b", "/tmp/a/b", false},  // "**" inside a component is a plain star
      {"/tmp/a**b", "/tmp/axxb", true},
      {"/tmp/?.txt", "/tmp/a.txt", true},
      {"/tmp/?.txt", "/tmp/ab.txt", false},
      {"/tmp/?x", "/tmp//x", false},
      {"/tmp/[ab].txt", "/tmp/b.txt", true},
      {"/tmp/[ab].txt", "/tmp/c.txt", false},
      {"/tmp/[!ab].txt", "/tmp/c.txt", true},
      {"/tmp/[a-c]", "/tmp/b", true},
      {"/tmp/[a-c]", "/tmp/d", false},
      {"/tmp/x", "/tmp/x", true},
      {"/tmp/x", "/tmp/xy", false},
  };
  // ASSERT stops at the first pattern that does not parse, because the following line dereferences
  // the result.
  for (auto& c : cases) {
    auto pattern = PathPattern::parse(c.pattern, env);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.path), c.matches) << c.pattern << " on " << c.path;
  }
}

// A pattern must expand to an absolute path, or parsing fails. A relative pattern, a bare "*.txt",
// an unknown variable and the empty string all fail. So do variables with no folder in this
// environment: $RUNTIME without XDG_RUNTIME_DIR and $DOCUMENT without a user-dirs entry.
TEST(PathPatterns, UnusablePatternsFailToParse) {
  auto env = environment({{"HOME", "/home/u"}});
  for (std::string pattern : {"relative/*", "*.txt", "$NOPE/**", "$RUNTIME/**", "$DOCUMENT", ""}) {
    EXPECT_FALSE(PathPattern::parse(pattern, env).ok()) << pattern;
  }
}

TEST(PathScopes, DenyBeatsAllowAndUnusablePatternsFailClosed) {
  auto env = environment({{"HOME", "/home/u"}});
  // Builds one PathScope from path members. The url member added to every allow list checks that
  // members of another key are skipped. The scope is wrapped in shared_ptr<const> because
  // scopes_admit takes a vector of those.
  auto scope = [&](std::vector<std::string> allow, std::vector<std::string> deny) {
    ScopeLists lists;
    for (auto& p : allow) lists.allow_list.push_back({{"path", p}});
    for (auto& p : deny) lists.deny_list.push_back({{"path", p}});
    lists.allow_list.push_back({{"url", "https://*"}});  // another facility's member: ignored
    return std::make_shared<const PathScope>(PathScope::from_lists(lists, env));
  };
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const PathScope>> scopes;
    std::string path;
    bool admitted;
  };
  // A deny in any scope overrides an allow in any scope, and allows from separate scopes add up.
  // An allow pattern that fails to parse admits nothing, while a deny that fails to parse denies
  // every path. "/home/u/.sshx" shows that the denied folder does not cover a sibling sharing its
  // prefix.
  std::vector<Case> cases = {
      {"allowed", {scope({"$HOME/**"}, {})}, "/home/u/a", true},
      {"not allowed", {scope({"$HOME/**"}, {})}, "/etc/passwd", false},
      {"denied in the same scope", {scope({"**"}, {"$HOME/.ssh/**"})}, "/home/u/.ssh/id", false},
      {"beside the denied folder", {scope({"**"}, {"$HOME/.ssh/**"})}, "/home/u/.sshx", true},
      {"denied by another scope", {scope({"**"}, {}), scope({}, {"/etc/*"})}, "/etc/passwd", false},
      {"allowed by the second scope", {scope({"/tmp/*"}, {}), scope({"/etc/*"}, {})}, "/etc/passwd", true},
      {"an allow pattern without folder admits nothing", {scope({"$RUNTIME/**"}, {})}, "/run/user/1/x", false},
      {"a deny pattern without folder denies all", {scope({"**"}, {"$RUNTIME/**"})}, "/tmp/x", false},
      {"no scope", {}, "/tmp/x", false},
      {"no path members", {scope({}, {})}, "/tmp/x", false},
  };
  for (auto& c : cases) EXPECT_EQ(scopes_admit(c.scopes, c.path), c.admitted) << c.name;
}

TEST(PagePaths, AreNormalisedOrRefused) {
  // Paths are resolved lexically. "." and repeated slashes vanish, ".." never climbs above the
  // root, and a trailing slash is dropped except on "/" itself. "~" is not expanded, so it counts
  // as relative. The string built with an explicit length keeps the NUL that a plain literal would
  // stop at. Each refusal is an invalid-args error naming the key passed as the second argument.
  std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {"/a/b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/./b/", "/a/b"},
      {"//a//b", "/a/b"},
      {"/", "/"},
      {"a/b", "error invalid args `path`: expected an absolute path"},
      {"~/x", "error invalid args `path`: expected an absolute path"},
      {"", "error invalid args `path`: empty path"},
      {42, "error invalid args `path`: expected a string"},
      {nlohmann::json::array({"/a"}), "error invalid args `path`: expected a string"},
      {std::string("/a\0b", 4), "error invalid args `path`: path holds a NUL character"},
  };
  for (auto& [input, expected] : cases) {
    auto result = normalize_page_path(input, "path");
    // A failure's display text is prefixed with "error " so both outcomes compare against one
    // expected string, and dump prints the JSON input.
    EXPECT_EQ(result ? *result : "error " + result.error().display(), expected) << input.dump();
  }
}

TEST(UrlScopes, AdmitWhatTheOpenerPatternsAllow) {
  ScopeLists opener;
  for (auto p : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow_list.push_back({{"url", p}});
  ScopeLists denying;
  denying.deny_list.push_back({{"url", "https://blocked.example/*"}});
  std::vector<std::shared_ptr<const UrlScope>> scopes = {std::make_shared<const UrlScope>(UrlScope::from_lists(opener))};
  // Copying the vector copies the shared pointers, so both lists share one opener scope object.
  std::vector<std::shared_ptr<const UrlScope>> with_deny = scopes;
  with_deny.push_back(std::make_shared<const UrlScope>(UrlScope::from_lists(denying)));
  struct Case {
    std::string url;
    bool admitted;
    bool admitted_with_deny;
  };
  std::vector<Case> cases = {
      {"https://example.com/", true, true},
      {"https://example.com/a/b?q=1#f", true, true},
      {"https://example.com:8443/", false, false},  // "https://*" names no port: the default only
      {"http://example.com/page", true, true},
      {"mailto:someone@example.com?subject=Hoi", true, true},
      {"tel:+31201234567", true, true},
      {"https://blocked.example/x", true, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://example.com/f", false, false},
      {"casewarden://open", false, false},
      {"data:text/html,<b>x</b>", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(scopes_admit(scopes, url(c.url)), c.admitted) << c.url;
    EXPECT_EQ(scopes_admit(with_deny, url(c.url)), c.admitted_with_deny) << c.url;
  }
}

TEST(FileUris, EncodeEveryByteOutsideTheSafeSet) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a.txt", "file:///tmp/a.txt"},
      {"/a b/\xc3\xbc.txt", "file:///a%20b/%C3%BC.txt"},
      {"/tmp/50%", "file:///tmp/50%25"},
      {"/a#b?c", "file:///a%23b%3Fc"},
      {"/~user/x-y_z", "file:///~user/x-y_z"},
  };
  for (auto& [path, uri] : cases) EXPECT_EQ(file_uri(path), uri) << path;
}

}  // namespace
}  // namespace abilities_test
