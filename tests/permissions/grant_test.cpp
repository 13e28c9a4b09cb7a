/*
 * Checks the permission grant built from the catalogue and the grant tables: its keys, entries and
 * origin signatures, its scope tables and flags, how assembly keeps its inputs and adds empty
 * caches, how scope conversions are cached across threads, that an origin that does not parse is
 * fatal, and that the grant agrees with the catalogue's default sets as visit and reach walk them
 * here. Tests that only read share the one record configured_grant builds. Tests that move the
 * record or fill its caches assemble one of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "grant_fixture.h"
#include "platform/core/fatal.h"

namespace {

using namespace permissions_test;
using platform::shell::GrantEntry;
using platform::shell::PermissionCatalogue;
using platform::shell::PermissionGrant;
using platform::shell::PermissionGroup;
using platform::shell::ScopeLists;
using KeySet = std::set<std::string>;

// Takes the plug-in name between the "plugin:" prefix and the first '|': "plugin:fs|write" gives
// "fs". The prefix is skipped by its length without being checked, so only keys that start with it
// may be passed. A key with no '|' yields everything after the prefix.
std::string plugin_of(std::string_view key) {
  std::string_view rest = key.substr(std::string_view("plugin:").size());
  return std::string(rest.substr(0, rest.find('|')));
}

// Everything after the first '|': "plugin:fs|write" gives "write". With no '|', find returns npos
// and npos + 1 wraps to 0, so the whole key comes back.
std::string command_of(std::string_view key) { return std::string(key.substr(key.find('|') + 1)); }

TEST(PermissionGrant, HoldsNinetyNineKeysWithTheirEntries) {
  const PermissionGrant& grant = configured_grant();
  size_t entries = 0, remote = 0;
  std::map<std::string, std::string> signatures;
  // Each key's signature joins its entries' signatures with spaces, in entry order. For example,
  // "L1 S1 T1" is a key granted to the local origin and to both deployment origins, each under
  // scope 1.
  for (const auto& [key, list] : grant.command_grants) {
    ASSERT_FALSE(list.empty()) << key;
    std::string sig;
    for (const GrantEntry& e : list) {
      ++entries;
      if (!e.origin.is_local()) ++remote;
      sig += (sig.empty() ? "" : " ") + signature(e);
      // Every entry names exactly one window pattern, and it must match "main" exactly: no longer
      // label, no other case and no empty label.
      ASSERT_EQ(e.window_patterns.size(), 1u) << key;
      EXPECT_TRUE(e.window_patterns[0].matches("main")) << key;
      EXPECT_FALSE(e.window_patterns[0].matches("main2")) << key;
      EXPECT_FALSE(e.window_patterns[0].matches("Main")) << key;
      EXPECT_FALSE(e.window_patterns[0].matches("")) << key;
      EXPECT_TRUE(e.webview_patterns.empty()) << key;
    }
    signatures[key] = sig;
  }
  // The totals follow from the tables below. The 88 local-only keys plus the 11 remote keys make
  // 99. Entries come to 88 + 7 keys of three (21) + 4 event keys of four (16) = 125. Each remote
  // key has one S and one T entry, so 11 × 2 = 22 entries are remote.
  EXPECT_EQ(grant.command_grants.size(), 99u);
  EXPECT_EQ(entries, 125u);
  EXPECT_EQ(remote, 22u);

  // The keys granted beyond the local origin, with their full signatures. The event keys have two
  // local entries each, and the file-system keys are the only ones here carrying a scope id.
  const std::map<std::string, std::string> remote_keys = {
      {"plugin:deep-link|get_current", "L S T"},     {"plugin:dialog|save", "L S T"},
      {"plugin:event|emit", "L L S T"},              {"plugin:event|emit_to", "L L S T"},
      {"plugin:event|listen", "L L S T"},            {"plugin:event|unlisten", "L L S T"},
      {"plugin:fs|open", "L1 S1 T1"},                {"plugin:fs|write", "L1 S1 T1"},
      {"plugin:fs|write_file", "L1 S1 T1"},          {"plugin:opener|open_url", "L S T"},
      {"plugin:opener|reveal_item_in_dir", "L S T"},
  };
  // Counts, per plug-in, the keys whose signature is exactly "L". The expected counts
  // 8+5+22+8+1+12+4+28 sum to the 88 local-only keys.
  std::map<std::string, size_t> local_only_per_plugin;
  for (const auto& [key, sig] : signatures) {
    auto it = remote_keys.find(key);
    if (it != remote_keys.end()) {
      EXPECT_EQ(sig, it->second) << key;
    } else {
      EXPECT_EQ(sig, "L") << key;
      ++local_only_per_plugin[plugin_of(key)];
    }
  }
  // The reverse check is needed because the loop above only walks keys the grant has. A remote key
  // missing from the grant would otherwise pass unnoticed.
  for (const auto& [key, sig] : remote_keys) EXPECT_TRUE(signatures.contains(key)) << key;
  EXPECT_EQ(local_only_per_plugin, (std::map<std::string, size_t>{{"app", 8},
                                                                  {"image", 5},
                                                                  {"menu", 22},
                                                                  {"path", 8},
                                                                  {"resources", 1},
                                                                  {"tray", 12},
                                                                  {"webview", 4},
                                                                  {"window", 28}}));

  // A plug-in name is recorded only when it differs from the previous key's. A plug-in whose keys
  // were not contiguous would therefore appear twice and fail the comparison, and the alphabetical
  // expected list also requires the plug-ins to come in that order.
  std::vector<std::string> plugin_order;
  for (const auto& [key, list] : grant.command_grants) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    if (plugin_order.empty() || plugin_order.back() != plugin_of(key)) plugin_order.push_back(plugin_of(key));
  }
  EXPECT_EQ(plugin_order, (std::vector<std::string>{"app", "deep-link", "dialog", "event", "fs", "image", "menu",
                                                    "opener", "path", "resources", "tray", "webview", "window"}));
}

TEST(PermissionGrant, ScopeTablesDenialsAndFlag) {
  const PermissionGrant& grant = configured_grant();
  EXPECT_TRUE(grant.command_denials.empty());
  EXPECT_FALSE(grant.own_commands_need_grant);
  // Exactly one command scope exists: id 1, the one the file-system entries carry. Its allow list
  // is [{"path": "**"}] and its deny list is empty.
  ASSERT_EQ(grant.command_scopes.size(), 1u);
  ASSERT_TRUE(grant.command_scopes.contains(1));
  EXPECT_EQ(grant.command_scopes.at(1), (ScopeLists{{nlohmann::json{{"path", "**"}}}, {}}));
  EXPECT_TRUE(grant.command_scopes.at(1).allow_list[0].at("path").is_string());
  ASSERT_EQ(grant.plugin_scopes.size(), 1u);
  // The opener's plug-in scope allows four URL patterns and denies nothing.
  // ScopesAreConvertedOnceAndKept expects this count of four from its conversion.
  EXPECT_EQ(grant.plugin_scopes.at("opener"),
            (ScopeLists{{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}, {}}));
}

TEST(PermissionGrant, AssemblyKeepsWhatItIsGivenAndAddsEmptyCaches) {
  auto tables = casewarden::build_grant_tables(kServiceOrigin, kSecondOrigin);
  // Adds a second command scope, under id 7, that no configured entry refers to. Assembly must
  // still carry it over, which raises the expected totals to 2 scopes and 2 cache slots.
  tables.command_scopes.emplace(7, ScopeLists{{nlohmann::json{{"path", "$HOME"}}}, {}});
  const size_t keys = tables.command_grants.size();
  PermissionGrant grant = platform::shell::assemble_permission_grant(casewarden::build_permission_catalogue(),
                                                                     std::move(tables));
  EXPECT_EQ(grant.command_grants.size(), keys);
  EXPECT_EQ(grant.catalogue.manifests.size(), 16u);
  EXPECT_EQ(grant.command_scopes.size(), 2u);
  // Assembly makes one empty cache slot for each command scope id and none for plug-in scopes. The
  // later test shows the plug-in cache gaining an entry only once a scope is first asked for.
  ASSERT_EQ(grant.command_scope_cache.size(), 2u);
  for (const auto& [id, slot] : grant.command_scope_cache) {
    EXPECT_TRUE(grant.command_scopes.contains(id));
    EXPECT_FALSE(slot.has_value());
  }
  EXPECT_TRUE(grant.plugin_scope_cache.empty());

  // The record moves whole, its caches' lock with it.
  PermissionGrant moved = std::move(grant);
  EXPECT_EQ(moved.command_grants.size(), keys);
  // Converting scope 7 after the move shows that the moved record still reaches both its tables
  // and its cache. The allow list of id 7 has one member, so the converted form is 1.
  auto form = moved.command_scope_as<size_t>(7, [](const ScopeLists& l) { return l.allow_list.size(); });
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(*form, 1u);
}

TEST(PermissionGrant, ScopesAreConvertedOnceAndKept) {
  PermissionGrant grant = platform::shell::assemble_permission_grant(
      casewarden::build_permission_catalogue(), casewarden::build_grant_tables(kServiceOrigin, kSecondOrigin));
  // Atomic because the conversion may run on any of the eight threads below.
  std::atomic<int> conversions = 0;
  auto count_paths = [&](const ScopeLists& l) {
    ++conversions;
    return l.allow_list.size();
  };

  // Eight threads ask for slot 1 at once. Exactly one conversion may run, and every thread must
  // receive the same shared object.
  std::vector<std::shared_ptr<const size_t>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = grant.command_scope_as<size_t>(1, count_paths); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(conversions, 1);
  for (const auto& s : seen) {
    ASSERT_NE(s, nullptr);
    // Compares addresses, not values: a second conversion would produce an equal value at a
    // different address.
    EXPECT_EQ(s.get(), seen[0].get());
  }
  EXPECT_EQ(*seen[0], 1u);
  EXPECT_TRUE(grant.command_scope_cache.at(1).has_value());

  // An id with no scope returns nullptr without calling the conversion, so the count stays at 1.
  EXPECT_EQ(grant.command_scope_as<size_t>(2, count_paths), nullptr);
  EXPECT_EQ(conversions, 1);

  // A second form of a filled slot is made per call and does not displace the first.
  auto text = [](const ScopeLists& l) { return l.allow_list[0].dump(); };
  EXPECT_EQ(*grant.command_scope_as<std::string>(1, text), R"({"path":"**"})");
  // The size_t form still returns the first cached pointer after the string form was made, and
  // count_paths is not called again.
  EXPECT_EQ(grant.command_scope_as<size_t>(1, count_paths).get(), seen[0].get());

  // Plug-in scopes are cached the same way, keyed by plug-in name. The opener's four allow entries
  // convert once, the second call returns the same pointer, and the conversion count reaches 2.
  auto opener = grant.plugin_scope_as<size_t>("opener", count_paths);
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(*opener, 4u);
  EXPECT_EQ(grant.plugin_scope_as<size_t>("opener", count_paths).get(), opener.get());
  EXPECT_EQ(conversions, 2);
  // A plug-in without a scope returns nullptr and leaves no cache entry behind, so the cache holds
  // the opener alone.
  EXPECT_EQ(grant.plugin_scope_as<size_t>("fs", count_paths), nullptr);
  EXPECT_EQ(grant.plugin_scope_cache.size(), 1u);
}

TEST(PermissionGrant, AnOriginThatDoesNotParseIsFatal) {
  // One origin has no scheme and one has a space in its host; neither may parse.
  for (std::string_view bad : {"casewarden.example", "https://bad host.example"}) {
    // Stderr is captured so the report written on the fatal path can be inspected. Both branches
    // end the capture with GetCapturedStderr, so each CaptureStderr is matched by exactly one
    // call.
    testing::internal::CaptureStderr();
    try {
      (void)casewarden::build_grant_tables(bad, kSecondOrigin);
      (void)testing::internal::GetCapturedStderr();
      // Reached only if build_grant_tables returned instead of throwing.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const platform::FatalError& e) {
      std::string report = testing::internal::GetCapturedStderr();
      // The message must start with the unwrap prefix and carry something after it.
      EXPECT_TRUE(e.message().starts_with("called `Result::unwrap()` on an `Err` value: ")) << e.message();
      EXPECT_GT(e.message().size(), std::string_view("called `Result::unwrap()` on an `Err` value: ").size());
      // The captured report must contain the source location text the test expects.
      EXPECT_NE(report.find("src\\lib:61:14"), std::string::npos) << report;
    }
  }
}

// Reaching commands from a default set, walked here independently of the program.
struct Reached {
  // Keys are formed as "plugin:<name>|<command>", the same shape as the grant's keys, so the two
  // sets compare directly.
  KeySet allowed;
  KeySet denied;
};

// Walks the members of one group of manifest `key`. A member with a colon refers into another
// manifest and is split at the last colon, so "core:app:default" gives manifest "core:app" and id
// "default". "default" descends into that manifest's default set, a group id into that group, and
// any other id is an entry whose commands are collected. A member without a colon is looked up
// first as a group of the same manifest, then as an entry. Every lookup uses at(), so an unknown
// id throws and fails the test.
void visit(const PermissionCatalogue& catalogue, const std::string& key, const PermissionGroup& group, Reached& out) {
  const auto& manifest = catalogue.manifests.at(key);
  for (const std::string& member : group.member_ids) {
    auto colon = member.rfind(':');
    if (colon != std::string::npos) {
      std::string other = member.substr(0, colon);
      std::string id = member.substr(colon + 1);
      const auto& target = catalogue.manifests.at(other);
      if (id == "default") {
        visit(catalogue, other, *target.default_set, out);
      } else if (target.groups.contains(id)) {
        visit(catalogue, other, target.groups.at(id), out);
      } else {
        const auto& e = target.entries.at(id);
        // Core manifests are keyed "core:<plugin>", but their commands are granted under the bare
        // plug-in name.
        std::string plugin = other.starts_with("core:") ? other.substr(5) : other;
        for (const auto& c : e.allowed_commands) out.allowed.insert("plugin:" + plugin + "|" + c);
        for (const auto& c : e.denied_commands) out.denied.insert("plugin:" + plugin + "|" + c);
      }
      continue;
    }
    if (manifest.groups.contains(member)) {
      visit(catalogue, key, manifest.groups.at(member), out);
      continue;
    }
    const auto& e = manifest.entries.at(member);
    std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
    for (const auto& c : e.allowed_commands) out.allowed.insert("plugin:" + plugin + "|" + c);
    for (const auto& c : e.denied_commands) out.denied.insert("plugin:" + plugin + "|" + c);
  }
}

Reached reach(const PermissionCatalogue& catalogue, const std::string& key) {
  Reached out;
  // Starts from the manifest's default set, which is dereferenced without a check, so the manifest
  // must have one.
  visit(catalogue, key, *catalogue.manifests.at(key).default_set, out);
  return out;
}

KeySet grant_keys_of(const PermissionGrant& grant, const std::set<std::string>& plugins) {
  KeySet keys;
  for (const auto& [key, list] : grant.command_grants) {
    if (plugins.contains(plugin_of(key))) keys.insert(key);
  }
  return keys;
}

TEST(PermissionGrant, AgreesWithTheCatalogue) {
  const PermissionGrant& grant = configured_grant();
  const PermissionCatalogue& catalogue = grant.catalogue;

  // The core default set reaches exactly the grant's keys of the core plug-ins.
  Reached core = reach(catalogue, "core");
  // 92 is the 88 local-only keys, all of them from core plug-ins, plus the four event keys.
  EXPECT_EQ(core.allowed.size(), 92u);
  EXPECT_TRUE(core.denied.empty());
  // Equality runs both ways: the grant has no core key outside the default set, and the default
  // set reaches no command the grant lacks.
  EXPECT_EQ(core.allowed, grant_keys_of(grant, {"app", "event", "image", "menu", "path", "resources", "tray",
                                                "webview", "window"}));
  // The resources plug-in has a single granted key, and this names it.
  EXPECT_TRUE(core.allowed.contains("plugin:resources|close"));

  // No default set reaches a denied command.
  for (const auto& [key, m] : catalogue.manifests) EXPECT_TRUE(reach(catalogue, key).denied.empty()) << key;

  EXPECT_EQ(grant_keys_of(grant, {"deep-link"}), reach(catalogue, "deep-link").allowed);
  EXPECT_EQ(grant_keys_of(grant, {"opener"}), reach(catalogue, "opener").allowed);

  // The dialog grant is the entry "allow-save" alone, not the dialog default set.
  const auto& save = catalogue.find_entry("dialog", "allow-save")->allowed_commands;
  // The first command of the save entry forms the only dialog key. The comparison is with a
  // one-member set, so any further dialog key fails it.
  EXPECT_EQ(grant_keys_of(grant, {"dialog"}), KeySet{"plugin:dialog|" + save.at(0)});
  EXPECT_NE(grant_keys_of(grant, {"dialog"}), reach(catalogue, "dialog").allowed);

  // The file-system grant is the entry "allow-write-file".
  KeySet write_file;
  for (const auto& c : catalogue.find_entry("fs", "allow-write-file")->allowed_commands) {
    write_file.insert("plugin:fs|" + c);
  }
  EXPECT_EQ(grant_keys_of(grant, {"fs"}), write_file);

  // Every granted command is allowed by some entry of its plug-in's manifest.
  for (const auto& [key, list] : grant.command_grants) {
    std::string plugin = plugin_of(key);
    // A plug-in is catalogued under its own name or, for core plug-ins, under the "core:"-prefixed
    // name, so both are tried.
    const auto* m = catalogue.find(plugin);
    if (!m) m = catalogue.find("core:" + plugin);
    ASSERT_NE(m, nullptr) << key;
    bool allowed = false;
    for (const auto& [id, e] : m->entries) {
      // The flag only accumulates across all entries, so one entry allowing the command is enough.
      for (const auto& c : e.allowed_commands) allowed = allowed || c == command_of(key);
    }
    EXPECT_TRUE(allowed) << key;
  }

  // The opener's plug-in scope is the scope of its default set's scope entry.
  EXPECT_EQ(grant.plugin_scopes.at("opener").allow_list,
            *catalogue.find_entry("opener", "allow-default-urls")->scope_allow);
  // Nothing of the updater or of log is granted.
  EXPECT_TRUE(grant_keys_of(grant, {"updater", "log"}).empty());
}

}  // namespace
