/*
 * Checks the permission catalogue from build_permission_catalogue, which every test shares through
 * one function-local static. The tests pin the manifest keys with their entry, group and
 * default-set counts, along with field rules every record keeps. They check that an allow- or
 * deny- id names its one command, except where listed, and how default sets reference members,
 * including the prefixed core form that resolve_member handles. They also fix the order of
 * entries, groups and default sets, and the fs manifest's command, scope and per-directory group
 * structure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/permissions.h"

namespace {

using platform::shell::PermissionCatalogue;
using platform::shell::PermissionEntry;
using platform::shell::PermissionGroup;
using platform::shell::PluginPermissions;
using Strings = std::vector<std::string>;

// Built on first use and then shared; the catalogue is const, so no test can change what another
// sees.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = casewarden::build_permission_catalogue();
  return c;
}

// gtest reports the thrown exception as a failure of the running test, with the missing key in its
// message.
const PluginPermissions& manifest(std::string_view key) {
  const PluginPermissions* m = catalogue().find(key);
  if (!m) throw std::runtime_error("no manifest " + std::string(key));
  return *m;
}

const PermissionEntry& entry(std::string_view key, std::string_view id) {
  const PermissionEntry* e = catalogue().find_entry(key, id);
  if (!e) throw std::runtime_error("no entry " + std::string(id) + " in " + std::string(key));
  return *e;
}

// Ids come in the container's iteration order, which later tests require to be byte order.
Strings entry_ids(const PluginPermissions& m) {
  Strings ids;
  for (const auto& [id, e] : m.entries) ids.push_back(id);
  return ids;
}

Strings group_ids(const PluginPermissions& m) {
  Strings ids;
  for (const auto& [id, g] : m.groups) ids.push_back(id);
  return ids;
}

// Index of item in list, or -1 when it is absent.
std::ptrdiff_t position(const Strings& list, std::string_view item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : it - list.begin();
}

// Turns an id remainder into a command name; for example app-hide becomes app_hide.
std::string command_of(std::string_view remainder) {
  std::string c(remainder);
  std::replace(c.begin(), c.end(), '-', '_');
  return c;
}

// The bare "core" key has no colon, so the aggregate manifest is not counted as core here.
bool is_core(std::string_view key) { return key.starts_with("core:"); }

TEST(PermissionCatalogue, KeysInByteOrderWithTheirCounts) {
  struct Row {
    std::string key;
    size_t default_members, entries, groups;
  };
  // Keys sort bytewise, so "core" precedes "core:app" as its prefix. The nine core manifests give
  // 170 entries and core:window gives 156. The rest give 8, 10, 140, 2, 7 and 8, for 501 in all,
  // and every group belongs to fs.
  const std::vector<Row> rows = {
      {"core", 9, 0, 0},         {"core:app", 8, 30, 0},       {"core:event", 4, 8, 0},    {"core:image", 5, 10, 0},
      {"core:menu", 22, 44, 0},  {"core:path", 8, 16, 0},      {"core:resources", 1, 2, 0}, {"core:tray", 12, 24, 0},
      {"core:webview", 4, 36, 0}, {"core:window", 28, 156, 0}, {"deep-link", 1, 8, 0},    {"dialog", 3, 10, 0},
      {"fs", 3, 140, 151},       {"log", 1, 2, 0},             {"opener", 3, 7, 0},        {"updater", 4, 8, 0},
  };
  Strings keys;
  size_t entries = 0, groups = 0;
  for (const auto& [key, m] : catalogue().manifests) {
    keys.push_back(key);
    entries += m.entries.size();
    groups += m.groups.size();
  }
  Strings expected_keys;
  for (const Row& r : rows) expected_keys.push_back(r.key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(entries, 501u);
  EXPECT_EQ(groups, 151u);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const PluginPermissions& m = manifest(r.key);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->group_id, "default");
    EXPECT_EQ(m.default_set->group_description, "");
    EXPECT_EQ(m.default_set->member_ids.size(), r.default_members);
    EXPECT_EQ(m.entries.size(), r.entries);
    EXPECT_EQ(m.groups.size(), r.groups);
    EXPECT_FALSE(m.plugin_value.has_value());
  }
}

TEST(PermissionCatalogue, EveryRecordIsKeyedByItsOwnIdentifierAndLeavesUnusedFieldsAbsent) {
  std::map<std::string, size_t> scoped_entries;
  for (const auto& [key, m] : catalogue().manifests) {
    SCOPED_TRACE(key);
    for (const auto& [id, e] : m.entries) {
      SCOPED_TRACE(id);
      EXPECT_EQ(e.permission_id, id);
      EXPECT_FALSE(e.permission_description.has_value());
      EXPECT_FALSE(e.scope_deny.has_value());
      EXPECT_FALSE(e.target_platforms.has_value());
      EXPECT_FALSE(e.permission_version.has_value());
      if (e.scope_allow) {
        ++scoped_entries[key];
        // A present scope list is never empty, and each of its objects has exactly one key with a
        // string value, such as path or url.
        EXPECT_FALSE(e.scope_allow->empty());
        for (const nlohmann::json& object : *e.scope_allow) {
          ASSERT_TRUE(object.is_object());
          ASSERT_EQ(object.size(), 1u);
          EXPECT_TRUE(object.begin().value().is_string());
        }
      }
    }
    for (const auto& [id, g] : m.groups) {
      EXPECT_EQ(g.group_id, id);
      EXPECT_EQ(g.group_description, "");
    }
    // The default set is reached only through its own field.
    EXPECT_EQ(m.find_entry("default"), nullptr);
    EXPECT_EQ(m.find_group("default"), nullptr);
  }
  // The 75 fs entries counted here are the scope- entries checked in FsScopeEntries.
  EXPECT_EQ(scoped_entries, (std::map<std::string, size_t>{{"fs", 75}, {"opener", 1}}));
}

// Every entry with an "allow-" or "deny-" identifier names exactly the one command its remainder
// spells, save the listed exceptions.
TEST(PermissionCatalogue, NamingRuleHoldsExceptWhereListed) {
  // The listed ids break the rule in different ways. ask and confirm name the message command, and
  // the write-file and text-file-lines allow entries name extra commands. The webview entries and
  // allow-default-urls name none. Ids with neither prefix, such as read-meta, are skipped.
  const std::set<std::pair<std::string, std::string>> expected_exceptions = {
      {"dialog", "allow-ask"},
      {"dialog", "allow-confirm"},
      {"dialog", "deny-ask"},
      {"dialog", "deny-confirm"},
      {"fs", "allow-read-text-file-lines"},
      {"fs", "allow-write-file"},
      {"fs", "deny-webview-data-linux"},
      {"fs", "deny-webview-data-windows"},
      {"opener", "allow-default-urls"},
  };
  std::set<std::pair<std::string, std::string>> exceptions;
  for (const auto& [key, m] : catalogue().manifests) {
    for (const auto& [id, e] : m.entries) {
      bool follows;
      if (id.starts_with("allow-")) {
        // substr(6) drops "allow-", so allow-app-hide must allow only app_hide and deny nothing.
        follows = e.allowed_commands == Strings{command_of(id.substr(6))} && e.denied_commands.empty();
      } else if (id.starts_with("deny-")) {
        follows = e.denied_commands == Strings{command_of(id.substr(5))} && e.allowed_commands.empty();
      } else {
        continue;
      }
      if (!follows) exceptions.insert({key, id});
    }
  }
  EXPECT_EQ(exceptions, expected_exceptions);
}

TEST(PermissionCatalogue, CoreManifestsArePairsWithDefaultSetsOfTheirOwnAllowEntries) {
  size_t core_entries = 0;
  for (const auto& [key, m] : catalogue().manifests) {
    if (!is_core(key)) continue;
    SCOPED_TRACE(key);
    core_entries += m.entries.size();
    EXPECT_TRUE(m.groups.empty());
    for (const auto& [id, e] : m.entries) {
      EXPECT_EQ(e.allowed_commands.size() + e.denied_commands.size(), 1u) << id;
      EXPECT_FALSE(e.scope_allow.has_value()) << id;
      // The twin swaps the prefix, as allow-app-hide to deny-app-hide; any id not starting with
      // allow- is taken to start with deny-.
      std::string twin = id.starts_with("allow-") ? "deny-" + id.substr(6) : "allow-" + id.substr(5);
      EXPECT_NE(m.find_entry(twin), nullptr) << id;
    }
    // Core default sets name only allow- entries of their own manifest, never a deny- entry or a
    // group.
    for (const std::string& member : m.default_set->member_ids) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_NE(m.find_entry(member), nullptr) << member;
    }
  }
  EXPECT_EQ(core_entries, 170u + 156u);  // the nine core manifests, then "core:window"
}

TEST(PermissionCatalogue, DefaultSetsOfOtherManifestsNameOnlyTheirOwnEntriesOrGroups) {
  for (const auto& [key, m] : catalogue().manifests) {
    if (key == "core") continue;
    for (const std::string& member : m.default_set->member_ids) {
      EXPECT_EQ(member.find(':'), std::string::npos) << key << " " << member;
      // Members are bare ids of the same manifest, each an entry or a group. The deny- check
      // applies only to entries, so fs's deny-default group passes.
      EXPECT_TRUE(m.find_entry(member) || m.find_group(member)) << key << " " << member;
      EXPECT_FALSE(member.starts_with("deny-") && m.find_entry(member)) << key << " " << member;
    }
  }
}

TEST(PermissionCatalogue, CoreDefaultSetNamesTheCoreDefaultSetsThroughThePrefixedForm) {
  const PluginPermissions& core = manifest("core");
  EXPECT_TRUE(core.entries.empty());
  // The core manifest has no entries. Its default set lists the other core defaults in stored
  // order, not byte order.
  EXPECT_EQ(core.default_set->member_ids,
            (Strings{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                     "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                     "core:tray:default"}));
  auto window = catalogue().resolve_member("core", "core:window:default");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->plugin_key, "core:window");
  // The resolved group is compared by address, so it must be the very default_set object of
  // core:window.
  EXPECT_EQ(window->group(), &*manifest("core:window").default_set);

  // Keys hold colons themselves: the split is at the last one.
  auto split = platform::shell::MemberReference::split("core:path:default");
  EXPECT_EQ(split.plugin_key, "core:path");
  EXPECT_EQ(split.identifier, "default");
  // An id without a colon carries no manifest key.
  EXPECT_FALSE(platform::shell::MemberReference::split("allow-close").plugin_key.has_value());

  // "default" is special only in the prefixed form; a same-manifest member of that name is nothing.
  EXPECT_FALSE(catalogue().resolve_member("core:window", "default").has_value());
  // A prefixed reference to an unknown manifest resolves to nothing.
  EXPECT_FALSE(catalogue().resolve_member("core", "core:nothing:default").has_value());
  // A bare member resolves within the manifest it is looked up in; core:resources holds its own
  // allow-close.
  auto own = catalogue().resolve_member("core:resources", "allow-close");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->entry()->allowed_commands, Strings{"close"});
}

TEST(PermissionCatalogue, LookupsAreByManifest) {
  // Lookups are per manifest: the core manifest has no entries, so allow-app-hide is found only
  // under core:app.
  EXPECT_EQ(catalogue().find_entry("core", "allow-app-hide"), nullptr);
  EXPECT_EQ(entry("core:app", "allow-app-hide").allowed_commands, Strings{"app_hide"});
  EXPECT_EQ(catalogue().find("core:nothing"), nullptr);
  EXPECT_EQ(catalogue().find_entry("core:nothing", "allow-new"), nullptr);

  struct Row {
    std::string id;
    Strings keys;
    std::string command;
  };
  // Each id appears in several manifests, naming the same command every time; holders come back in
  // key order.
  const std::vector<Row> rows = {
      {"allow-new", {"core:image", "core:menu", "core:tray"}, "new"},
      {"allow-set-icon", {"core:menu", "core:tray", "core:window"}, "set_icon"},
      {"allow-close", {"core:resources", "core:window"}, "close"},
  };
  for (const Row& r : rows) {
    Strings holders;
    for (const auto& [key, m] : catalogue().manifests) {
      if (const PermissionEntry* e = m.find_entry(r.id)) {
        holders.push_back(key);
        EXPECT_EQ(e->allowed_commands, Strings{r.command});
      }
    }
    EXPECT_EQ(holders, r.keys) << r.id;
  }
  // "allow-app-hide" is in no default set.
  for (const auto& [key, m] : catalogue().manifests) {
    const auto& members = m.default_set->member_ids;
    EXPECT_EQ(std::count(members.begin(), members.end(), "allow-app-hide"), 0) << key;
  }
}

TEST(PermissionCatalogue, EntriesRunInByteOrderWhileDefaultSetsKeepTheirStoredOrder) {
  Strings app = entry_ids(manifest("core:app"));
  EXPECT_EQ(app.front(), "allow-app-hide");
  EXPECT_EQ(app.back(), "deny-version");
  // core:app has 30 entries, 15 with each prefix. Because allow- sorts before deny-, index 14 is
  // the last allow- entry and index 15 the first deny- entry. The default set still starts with
  // allow-version, in stored order.
  EXPECT_EQ(app[14], "allow-version");
  EXPECT_EQ(app[15], "deny-app-hide");
  EXPECT_EQ(manifest("core:app").default_set->member_ids.front(), "allow-version");
  EXPECT_EQ(manifest("core:app").default_set->member_ids[1], "allow-name");

  struct Before {
    std::string key, first, second;
  };
  // Each pair must be adjacent, which shows bytewise order. A prefix sorts before its extensions,
  // as allow-remove before allow-remove-at. A hyphen sorts before letters, as allow-set-max-size
  // before allow-set-maximizable and scope-app-recursive before scope-appcache.
  const std::vector<Before> rows = {
      {"core:menu", "allow-is-checked", "allow-is-enabled"},
      {"core:menu", "allow-is-enabled", "allow-items"},
      {"core:menu", "allow-remove", "allow-remove-at"},
      {"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
      {"core:window", "allow-set-max-size", "allow-set-maximizable"},
      {"core:window", "allow-set-size", "allow-set-size-constraints"},
      {"core:window", "allow-set-size-constraints", "allow-set-skip-taskbar"},
      {"fs", "allow-read", "allow-read-dir"},
      {"fs", "allow-start-accessing-security-scoped-resource", "allow-stat"},
      {"fs", "deny-watch", "deny-webview-data-linux"},
      {"fs", "read-meta", "scope"},
      {"fs", "scope-app-recursive", "scope-appcache"},
  };
  for (const Before& r : rows) {
    Strings ids = entry_ids(manifest(r.key));
    auto a = position(ids, r.first), b = position(ids, r.second);
    ASSERT_GE(a, 0) << r.first;
    EXPECT_EQ(b, a + 1) << r.first << " then " << r.second;
  }

  Strings window = entry_ids(manifest("core:window"));
  EXPECT_EQ(window.front(), "allow-activity-name");
  EXPECT_EQ(window.back(), "deny-unminimize");
  // core:window's 156 entries split 78 and 78, so index 77 ends the allow- entries.
  EXPECT_EQ(window[77], "allow-unminimize");
  EXPECT_EQ(window[78], "deny-activity-name");

  Strings fs = entry_ids(manifest("fs"));
  EXPECT_EQ(fs.front(), "allow-copy-file");
  EXPECT_EQ(fs.back(), "write-files");

  // This is stored order: download-and-install comes last here, though it sorts before install
  // among the entries.
  EXPECT_EQ(manifest("updater").default_set->member_ids,
            (Strings{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
}

TEST(PermissionCatalogue, WindowDefaultSetHoldsReadersNotSetters) {
  const Strings& members = manifest("core:window").default_set->member_ids;
  // The default set holds reading and internal entries. The setters left out of it still exist as
  // entries, as checked below.
  EXPECT_EQ(members.front(), "allow-get-all-windows");
  EXPECT_EQ(members.back(), "allow-internal-toggle-maximize");
  for (const char* in : {"allow-internal-toggle-maximize", "allow-title", "allow-theme"}) {
    EXPECT_GE(position(members, in), 0) << in;
  }
  for (const char* out : {"allow-toggle-maximize", "allow-maximize", "allow-unmaximize", "allow-set-title",
                          "allow-set-theme"}) {
    EXPECT_EQ(position(members, out), -1) << out;
    EXPECT_NE(catalogue().find_entry("core:window", out), nullptr) << out;
  }
}

TEST(PermissionCatalogue, DialogAndDeepLinkManifests) {
  // ask, confirm and message all govern the single message command, which makes ask and confirm
  // naming-rule exceptions.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(entry("dialog", id).allowed_commands, Strings{"message"}) << id;
    EXPECT_TRUE(entry("dialog", id).denied_commands.empty()) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(entry("dialog", id).denied_commands, Strings{"message"}) << id;
  }
  std::set<std::string> named;
  for (const auto& [id, e] : manifest("dialog").entries) {
    named.insert(e.allowed_commands.begin(), e.allowed_commands.end());
    named.insert(e.denied_commands.begin(), e.denied_commands.end());
  }
  // Across all dialog entries, only three commands are named; the default set keeps message, save,
  // open in stored order.
  EXPECT_EQ(named, (std::set<std::string>{"message", "open", "save"}));
  EXPECT_EQ(manifest("dialog").default_set->member_ids, (Strings{"allow-message", "allow-save", "allow-open"}));

  EXPECT_EQ(manifest("deep-link").default_set->member_ids, Strings{"allow-get-current"});
  EXPECT_EQ(entry_ids(manifest("deep-link")),
            (Strings{"allow-get-current", "allow-is-registered", "allow-register", "allow-unregister",
                     "deny-get-current", "deny-is-registered", "deny-register", "deny-unregister"}));
}

TEST(PermissionCatalogue, FsCommandEntries) {
  struct Row {
    std::string id;
    Strings allowed, denied;
  };
  // deny-write-file denies only write_file, although allow-write-file allows three commands. The
  // webview entries and the plain scope entry name no command and carry no scope_allow.
  const std::vector<Row> rows = {
      {"allow-write-file", {"write_file", "open", "write"}, {}},
      {"deny-write-file", {}, {"write_file"}},
      {"allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
      {"deny-read-text-file-lines", {}, {"read_text_file_lines"}},
      {"allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
      {"allow-copy-file", {"copy_file"}, {}},
      {"deny-start-accessing-security-scoped-resource", {}, {"start_accessing_security_scoped_resource"}},
      {"create-app-specific-dirs", {"mkdir"}, {}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists"},
       {}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"},
       {}},
      {"deny-webview-data-linux", {}, {}},
      {"deny-webview-data-windows", {}, {}},
      {"scope", {}, {}},
  };
  for (const Row& r : rows) {
    const PermissionEntry& e = entry("fs", r.id);
    EXPECT_EQ(e.allowed_commands, r.allowed) << r.id;
    EXPECT_EQ(e.denied_commands, r.denied) << r.id;
    EXPECT_FALSE(e.scope_allow.has_value()) << r.id;
  }
  EXPECT_EQ(entry("fs", "read-all").allowed_commands.size(), 14u);
  EXPECT_EQ(entry("fs", "read-files").allowed_commands.size(), 11u);
  EXPECT_EQ(entry("fs", "write-all").allowed_commands.size(), 10u);
  EXPECT_EQ(entry("fs", "write-all").allowed_commands.front(), "mkdir");

  // 27 commands, each with its pair.
  std::set<std::string> paired;
  for (const auto& [id, e] : manifest("fs").entries) {
    // Only deny- entries that name a command count, so the commandless webview entries are left
    // out. Each command then maps back to an allow- id, as read_dir to allow-read-dir.
    if (id.starts_with("deny-") && !e.denied_commands.empty()) paired.insert(e.denied_commands.front());
  }
  EXPECT_EQ(paired.size(), 27u);
  for (const std::string& c : paired) {
    std::string rem = c;
    std::replace(rem.begin(), rem.end(), '_', '-');
    EXPECT_NE(manifest("fs").find_entry("allow-" + rem), nullptr) << c;
  }

  EXPECT_EQ(manifest("fs").default_set->member_ids,
            (Strings{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  // deny-default is a group, not an entry, so the fs default set mixes two entries and one group.
  EXPECT_EQ(manifest("fs").find_entry("deny-default"), nullptr);
  const PermissionGroup* deny_default = manifest("fs").find_group("deny-default");
  ASSERT_NE(deny_default, nullptr);
  EXPECT_EQ(deny_default->member_ids, (Strings{"deny-webview-data-linux", "deny-webview-data-windows"}));
}

// Throws if the entry has no scope list or an object lacks path, which fails the calling test.
std::vector<std::string> paths_of(const PermissionEntry& e) {
  std::vector<std::string> paths;
  for (const nlohmann::json& o : e.scope_allow.value()) paths.push_back(o.at("path").get<std::string>());
  return paths;
}

TEST(PermissionCatalogue, FsScopeEntries) {
  size_t scope_entries = 0, objects = 0;
  for (const auto& [id, e] : manifest("fs").entries) {
    if (!e.scope_allow) continue;
    ++scope_entries;
    objects += e.scope_allow->size();
    EXPECT_TRUE(id.starts_with("scope-")) << id;
    EXPECT_TRUE(e.allowed_commands.empty() && e.denied_commands.empty()) << id;
    const size_t n = e.scope_allow->size();
    EXPECT_TRUE(n == 1 || n == 2 || n == 5 || n == 10) << id;
    for (const nlohmann::json& o : *e.scope_allow) EXPECT_TRUE(o.contains("path")) << id;
  }
  EXPECT_EQ(scope_entries, 75u);
  EXPECT_EQ(objects, 145u);

  struct Row {
    std::string id;
    Strings paths;
  };
  const std::vector<Row> rows = {
      {"scope-appconfig", {"$APPCONFIG", "$APPCONFIG/*"}},
      {"scope-appconfig-index", {"$APPCONFIG"}},
      {"scope-appconfig-recursive", {"$APPCONFIG", "$APPCONFIG/**"}},
      {"scope-exe-recursive", {"$EXE", "$EXE/**"}},
      {"scope-applocaldata-index", {"$APPLOCALDATA"}},
      {"scope-log", {"$LOG", "$LOG/*"}},
      {"scope-video-recursive", {"$VIDEO", "$VIDEO/**"}},
      {"scope-app",
       {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE",
        "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}},
      {"scope-app-index", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
      {"scope-app-recursive",
       {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE",
        "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}},
  };
  for (const Row& r : rows) EXPECT_EQ(paths_of(entry("fs", r.id)), r.paths) << r.id;
}

// 25 names in byte order give 150 groups at six kinds each, and deny-default sorts after all of
// them as the 151st.
const Strings kDirectories = {"app",     "appcache", "appconfig", "appdata",  "applocaldata", "applog",   "audio",
                              "cache",   "config",   "data",      "desktop",  "document",     "download", "exe",
                              "font",    "home",     "localdata", "log",      "picture",      "public",   "resource",
                              "runtime", "temp",     "template",  "video"};

TEST(PermissionCatalogue, DirectoryAccessSetsPairACommandEntryWithAScopeEntry) {
  const PluginPermissions& fs = manifest("fs");
  Strings groups = group_ids(fs);
  ASSERT_EQ(groups.size(), 151u);
  EXPECT_EQ(groups[149], "allow-video-write-recursive");
  EXPECT_EQ(groups[150], "deny-default");

  // Kinds are listed in the order their suffixes sort (-meta, -meta-recursive, -read, and so on),
  // so walking directories then kinds reproduces the group order exactly.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"-meta", "read-meta"},  {"-meta-recursive", "read-meta"}, {"-read", "read-all"},
      {"-read-recursive", "read-all"}, {"-write", "write-all"},  {"-write-recursive", "write-all"},
  };
  size_t i = 0;
  for (const std::string& dir : kDirectories) {
    for (const auto& [suffix, command_entry] : kinds) {
      SCOPED_TRACE(dir + suffix);
      // i advances once per group, so each of the first 150 groups is checked in its position.
      ASSERT_EQ(groups[i++], "allow-" + dir + suffix);
      const PermissionGroup& g = *fs.find_group("allow-" + dir + suffix);
      ASSERT_EQ(g.member_ids.size(), 2u);
      EXPECT_EQ(g.member_ids[0], command_entry);
      const std::string& scope = g.member_ids[1];
      EXPECT_TRUE(fs.find_entry(scope) && fs.find_entry(scope)->scope_allow) << scope;
      EXPECT_TRUE(fs.find_entry(g.member_ids[0]) && !fs.find_entry(g.member_ids[0])->scope_allow);
      // The index scope only for metadata; plain scopes only for reading and writing.
      const bool recursive = suffix.ends_with("-recursive");
      const bool meta = suffix.starts_with("-meta");
      // Recursive kinds use the -recursive scope, plain meta uses the -index scope, and plain read
      // or write uses the bare scope. For example, allow-log-read pairs read-all with scope-log,
      // and allow-app-meta pairs read-meta with scope-app-index.
      std::string expected_scope = "scope-" + dir + (recursive ? "-recursive" : meta ? "-index" : "");
      EXPECT_EQ(scope, expected_scope);
    }
  }

  struct Row {
    std::string id;
    Strings members;
  };
  const std::vector<Row> rows = {
      {"allow-app-meta", {"read-meta", "scope-app-index"}},
      {"allow-app-write-recursive", {"write-all", "scope-app-recursive"}},
      {"allow-log-read", {"read-all", "scope-log"}},
  };
  for (const Row& r : rows) EXPECT_EQ(fs.find_group(r.id)->member_ids, r.members) << r.id;

  // These names fall outside the pattern: an unknown directory, an unknown kind, a doubled suffix
  // and a variable-style name.
  for (const char* absent : {"allow-foo-read", "allow-app-execute", "allow-appdata-meta-index", "allow-$app-read"}) {
    EXPECT_EQ(fs.find_group(absent), nullptr) << absent;
    EXPECT_EQ(fs.find_entry(absent), nullptr) << absent;
  }
  // Identifiers are unique across entries and groups.
  for (const std::string& g : groups) EXPECT_EQ(fs.find_entry(g), nullptr) << g;
}

TEST(PermissionCatalogue, LogOpenerAndUpdaterManifests) {
  Strings keys;
  for (const auto& [key, m] : catalogue().manifests) keys.push_back(key);
  EXPECT_EQ(Strings(keys.end() - 4, keys.end()), (Strings{"fs", "log", "opener", "updater"}));

  for (const char* key : {"log", "opener", "updater"}) EXPECT_TRUE(manifest(key).groups.empty()) << key;
  EXPECT_EQ(manifest("log").default_set->member_ids, Strings{"allow-log"});
  EXPECT_EQ(entry("log", "allow-log").allowed_commands, Strings{"log"});

  // This is the only scoped opener entry; it names no command and lists four url patterns in
  // stored order.
  const PermissionEntry& urls = entry("opener", "allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.scope_deny.has_value());
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_EQ(*urls.scope_allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                            {{"url", "tel:*"}},
                                                            {{"url", "http://*"}},
                                                            {{"url", "https://*"}}}));
  EXPECT_EQ(manifest("opener").default_set->member_ids,
            (Strings{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(entry_ids(manifest("updater")),
            (Strings{"allow-check", "allow-download", "allow-download-and-install", "allow-install", "deny-check",
                     "deny-download", "deny-download-and-install", "deny-install"}));
}

}  // namespace
