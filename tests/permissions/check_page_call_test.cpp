/*
 * Checks that platform::shell::check_page_call decides, from a permission grant, whether a page
 * may call a command key, given the window and webview labels and the caller's origin. A table of
 * cases runs against the fixture's configured grant and checks either the refusal text or the
 * signatures of the passing entries. Further tests check how a permitted plugin key is split into
 * plugin and command and which scopes are attached, and how a page's own commands skip the grant.
 * Grants built in the test check that denials win and how webview and window patterns admit
 * entries. Results hold pointers into their grant, so each grant stays alive while its results are
 * inspected.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "grant_fixture.h"

namespace {

using namespace permissions_test;
using platform::shell::CallerOrigin;
using platform::shell::CallGrant;
using platform::shell::CallOrigin;
using platform::shell::GrantEntry;
using platform::shell::GrantTables;
using platform::shell::PermissionGrant;
using platform::shell::ScopeLists;

// Builds callers for the tables; url() comes from the fixture and turns a page address into the
// remote caller's URL.
CallerOrigin local() { return CallerOrigin::local(); }
CallerOrigin remote(std::string_view page) { return CallerOrigin::remote(url(page)); }

// Joins the signature of each passing entry with single spaces, in the order check_page_call
// returned them; two entries that both sign as "L" give "L L", which the table compares against.
std::string signatures(const CallGrant& call) {
  std::string s;
  for (const GrantEntry* e : call.entries) s += (s.empty() ? "" : " ") + signature(*e);
  return s;
}

// The exact refusal text check_page_call reports; for the key "greet" it is "Command greet not
// allowed by ACL".
std::string not_allowed(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// One row of the decision table: the command key, the window label (also used as webview label)
// and the caller. Exactly one of entries and refusal is set.
struct Case {
  std::string name;
  std::string key;
  std::string window;
  CallerOrigin caller;
  // Either the passing entries ("L L", "S1") or the refusal text.
  std::optional<std::string> entries;
  std::optional<std::string> refusal;
};

// Builds an accepted row; the window defaults to "main", the label the configured grant's entries
// are written for.
Case allowed(std::string name, std::string key, CallerOrigin caller, std::string entries, std::string window = "main") {
  return {std::move(name), std::move(key), std::move(window), std::move(caller), std::move(entries), std::nullopt};
}

Case refused(std::string name, std::string key, CallerOrigin caller, std::string window = "main") {
  // The refusal text is taken from key here, before key is moved into the returned Case.
  std::string text = not_allowed(key);
  return {std::move(name), std::move(key), std::move(window), std::move(caller), std::nullopt, std::move(text)};
}

std::vector<Case> cases() {
  // Copies the origin constants into std::string so that appending a path with + yields strings.
  const std::string service = std::string(kServiceOrigin);
  const std::string second = std::string(kSecondOrigin);
  // Accepted rows cover local pages, the service origin (any path, query or fragment, and with its
  // default port 443 spelled out) and the second origin. Refused rows cover: a local-only key
  // called from a remote page, a third host or a subdomain, http instead of https, another port,
  // another window or a label differing only in case, and dialog, updater or fs commands absent
  // from the grant. They also cover keys that differ by case, a trailing blank or a missing
  // "|command", and an own command from a remote page.
  return {
      allowed("local window title", "plugin:window|title", local(), "L"),
      allowed("local menu new", "plugin:menu|new", local(), "L"),
      allowed("local resources close", "plugin:resources|close", local(), "L"),
      allowed("local event emit passes both local entries", "plugin:event|emit", local(), "L L"),
      allowed("local event unlisten", "plugin:event|unlisten", local(), "L L"),
      allowed("local fs write_file in the path scope", "plugin:fs|write_file", local(), "L1"),
      allowed("service start page writes a file", "plugin:fs|write_file", remote(service + "/new"), "S1"),
      allowed("service any path, query and fragment", "plugin:fs|open", remote(service + "/a/b?x=1&y#frag"), "S1"),
      allowed("service with its default port written", "plugin:event|emit", remote("https://service.test:443/"), "S"),
      allowed("service event emit_to", "plugin:event|emit_to", remote(service + "/"), "S"),
      allowed("service event listen", "plugin:event|listen", remote(service + "/new"), "S"),
      allowed("service deep link", "plugin:deep-link|get_current", remote(service + "/new"), "S"),
      allowed("service save dialog", "plugin:dialog|save", remote(service + "/new"), "S"),
      allowed("service opener", "plugin:opener|open_url", remote(service + "/new"), "S"),
      allowed("second origin fs write", "plugin:fs|write", remote(second + "/docs?q"), "T1"),
      allowed("second origin event emit", "plugin:event|emit", remote(second + "/"), "T"),
      allowed("second origin reveal", "plugin:opener|reveal_item_in_dir", remote(second + "/x"), "T"),
      refused("service calls a local-only key", "plugin:window|title", remote(service + "/new")),
      refused("second origin calls a local-only key", "plugin:menu|new", remote(second + "/")),
      refused("third origin write", "plugin:fs|write_file", remote("https://third.test/new")),
      refused("third origin event", "plugin:event|emit", remote("https://third.test/")),
      refused("third origin under the service's domain", "plugin:event|emit", remote("https://sub.service.test/")),
      refused("http on the service host", "plugin:fs|write_file", remote("http://service.test/new")),
      refused("http on the service host, event", "plugin:event|listen", remote("http://service.test/")),
      refused("service on another port", "plugin:event|listen", remote("https://service.test:8443/")),
      refused("service in another window", "plugin:fs|write_file", remote(service + "/new"), "other"),
      refused("service in another window, event", "plugin:event|emit", remote(service + "/new"), "other"),
      refused("local in another window", "plugin:window|title", local(), "other"),
      refused("window label differs in case", "plugin:window|title", local(), "Main"),
      refused("alert goes to dialog message", "plugin:dialog|message", local()),
      refused("confirm goes to dialog confirm", "plugin:dialog|confirm", remote(service + "/new")),
      refused("dialog open is not granted", "plugin:dialog|open", local()),
      refused("updater from a local page", "plugin:updater|check", local()),
      refused("updater from the service", "plugin:updater|download_and_install", remote(service + "/new")),
      refused("absent fs command", "plugin:fs|remove", local()),
      refused("key compared byte by byte", "plugin:window|Title", local()),
      refused("key with trailing blank", "plugin:window|title ", local()),
      refused("plugin key without a command", "plugin:window", local()),
      refused("core prefix is no command key", "plugin:core:window|title", local()),
      refused("own command from a remote page", "greet", remote(service + "/new")),
  };
}

TEST(CheckPageCall, DecidesByKeyOriginAndWindow) {
  const PermissionGrant& grant = configured_grant();
  for (const Case& c : cases()) {
    // Names the failing row in gtest output, since all rows share one test.
    SCOPED_TRACE(c.name);
    // The same label is passed as window and as webview label.
    auto result = platform::shell::check_page_call(grant, c.key, c.window, c.window, c.caller);
    if (c.entries) {
      // ASSERT stops the whole loop at the first wrongly refused row, printing the refusal text.
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_EQ(signatures(*result), *c.entries);
      // Every accepted row in the table is a plugin key, so the target is always Plugin here.
      EXPECT_EQ(result->target, CallGrant::Plugin);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display(), *c.refusal);
    }
  }
}

TEST(CheckPageCall, SplitsThePermittedKeyAndAttachesItsScopes) {
  const PermissionGrant& grant = configured_grant();
  // A permitted key is split at the "plugin:" prefix and the "|" into plugin "fs" and command
  // "write_file".
  auto write = platform::shell::check_page_call(grant, "plugin:fs|write_file", "main", "main",
                                                remote(std::string(kServiceOrigin) + "/new"));
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write->plugin, "fs");
  EXPECT_EQ(write->command, "write_file");
  ASSERT_EQ(write->command_scopes.size(), 1u);
  EXPECT_EQ(write->command_scopes[0].id, 1u);
  // The scope is compared by address, so the result refers to the grant's own scope lists rather
  // than a copy.
  EXPECT_EQ(write->command_scopes[0].lists, &grant.command_scopes.at(1));
  EXPECT_EQ(write->command_scopes[0].lists->allow_list, (std::vector<nlohmann::json>{{{"path", "**"}}}));
  EXPECT_EQ(write->plugin_scope, nullptr);

  auto open_url = platform::shell::check_page_call(grant, "plugin:opener|open_url", "main", "main",
                                                   remote(std::string(kSecondOrigin) + "/"));
  ASSERT_TRUE(open_url.ok());
  EXPECT_EQ(open_url->plugin, "opener");
  EXPECT_EQ(open_url->command, "open_url");
  // For opener no command scope is attached, but the plugin-wide scope is, again by address into
  // grant.plugin_scopes.
  EXPECT_TRUE(open_url->command_scopes.empty());
  ASSERT_NE(open_url->plugin_scope, nullptr);
  EXPECT_EQ(open_url->plugin_scope, &grant.plugin_scopes.at("opener"));
  EXPECT_EQ(open_url->plugin_scope->allow_list.size(), 4u);

  auto emit = platform::shell::check_page_call(grant, "plugin:event|emit", "main", "main", local());
  ASSERT_TRUE(emit.ok());
  const auto& list = grant.command_grants.at("plugin:event|emit");
  // Both local entries for event emit pass, and they come back in the grant's order, pointing at
  // the grant's list.
  ASSERT_EQ(emit->entries.size(), 2u);
  EXPECT_EQ(emit->entries[0], &list[0]);
  EXPECT_EQ(emit->entries[1], &list[1]);
  EXPECT_TRUE(emit->command_scopes.empty());
  EXPECT_EQ(emit->plugin_scope, nullptr);

  auto deep_link = platform::shell::check_page_call(grant, "plugin:deep-link|get_current", "main", "main", local());
  ASSERT_TRUE(deep_link.ok());
  // A hyphen in the plugin name stays part of the plugin; the split is only at the "|".
  EXPECT_EQ(deep_link->plugin, "deep-link");
  EXPECT_EQ(deep_link->command, "get_current");
}

TEST(CheckPageCall, OwnCommandsOfLocalPagesSkipTheGrantUnlessItIsRequired) {
  const PermissionGrant& grant = configured_grant();
  // Keys without the exact "plugin:" prefix count as the program's own commands, including the
  // empty key, "plugin" alone and a capitalised "Plugin:".
  for (std::string_view key : {"greet", "", "plugin", "Plugin:window|title"}) {
    auto local_call = platform::shell::check_page_call(grant, key, "main", "main", local());
    ASSERT_TRUE(local_call.ok()) << key;
    // Own commands target the program, keep the whole key as command and carry no entries.
    EXPECT_EQ(local_call->target, CallGrant::Program);
    EXPECT_EQ(local_call->command, key);
    EXPECT_TRUE(local_call->entries.empty());
    // Whatever window the local page is in: the grant is not consulted.
    EXPECT_TRUE(platform::shell::check_page_call(grant, key, "other", "other", local()).ok()) << key;
  }
  EXPECT_EQ(platform::shell::command_not_found_text("greet"), "Command greet not found");

  // Rebuilds the fixture's tables with own_commands_need_grant set; then "greet", which has no
  // grant entry, is refused with the ACL text instead of passing.
  GrantTables tables = casewarden::build_grant_tables(kServiceOrigin, kSecondOrigin);
  tables.own_commands_need_grant = true;
  PermissionGrant strict = platform::shell::assemble_permission_grant({}, std::move(tables));
  auto refused = platform::shell::check_page_call(strict, "greet", "main", "main", local());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Command greet not allowed by ACL");
}

// A grant made in the test: the configured one has no denial and no webview pattern.
PermissionGrant grant_with(std::vector<std::pair<std::string, std::vector<GrantEntry>>> grants,
                           std::vector<std::pair<std::string, std::vector<GrantEntry>>> denials) {
  // Puts each key's entry list into the tables as a grant or a denial.
  GrantTables tables;
  for (auto& [key, list] : grants) tables.command_grants.emplace(key, std::move(list));
  for (auto& [key, list] : denials) tables.command_denials.emplace(key, std::move(list));
  // Registers command scope 5 with one allow value and an empty second list; no other scope id
  // exists in these grants.
  tables.command_scopes.emplace(5, ScopeLists{{nlohmann::json{{"path", "$HOME/**"}}}, {}});
  return platform::shell::assemble_permission_grant({}, std::move(tables));
}

// Unwraps the parse result; every label passed in these tests is meant to parse.
platform::LabelPattern label(std::string_view text) { return platform::parse_label_pattern(text).value(); }

// An entry admits through either its window patterns or its webview patterns, and only for callers
// fitting its origin; the scope id, if set, names the command scope to attach.
GrantEntry entry_for(std::vector<std::string_view> windows, std::vector<std::string_view> webviews, CallOrigin origin,
                     std::optional<std::uint64_t> scope_id = std::nullopt) {
  GrantEntry e;
  e.scope_id = scope_id;
  for (auto w : windows) e.window_patterns.push_back(label(w));
  for (auto w : webviews) e.webview_patterns.push_back(label(w));
  e.origin = std::move(origin);
  return e;
}

CallOrigin service_pattern() {
  return CallOrigin::remote(platform::parse_origin_pattern(kServiceOrigin).value());
}

TEST(CheckPageCall, DenialsComeFirstWhateverTheEntries) {
  std::vector<std::pair<std::string, std::vector<GrantEntry>>> grants;
  grants.emplace_back("plugin:fs|write_file", std::vector<GrantEntry>{});
  grants.back().second.push_back(entry_for({"main"}, {}, CallOrigin::local(), 5));
  grants.emplace_back("plugin:fs|open", std::vector<GrantEntry>{});
  grants.back().second.push_back(entry_for({"main"}, {}, CallOrigin::local(), 5));
  // A denial entry that would not even match the call still refuses it.
  std::vector<std::pair<std::string, std::vector<GrantEntry>>> denials;
  denials.emplace_back("plugin:fs|write_file", std::vector<GrantEntry>{});
  // The denial's entry names window "elsewhere" and the service origin, yet it refuses a local
  // call from "main": a denial under the key is enough.
  denials.back().second.push_back(entry_for({"elsewhere"}, {}, service_pattern()));
  PermissionGrant grant = grant_with(std::move(grants), std::move(denials));

  auto denied = platform::shell::check_page_call(grant, "plugin:fs|write_file", "main", "main", local());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(), not_allowed("plugin:fs|write_file"));

  // The sibling key has no denial and passes, with its scope id 5 attached.
  auto open = platform::shell::check_page_call(grant, "plugin:fs|open", "main", "main", local());
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->command_scopes.size(), 1u);
  EXPECT_EQ(open->command_scopes[0].id, 5u);
}

TEST(CheckPageCall, WebviewPatternsAdmitBeforeWindowPatterns) {
  std::vector<std::pair<std::string, std::vector<GrantEntry>>> grants;
  grants.emplace_back("plugin:event|emit", std::vector<GrantEntry>{});
  auto& list = grants.back().second;
  list.push_back(entry_for({"main"}, {"panel"}, CallOrigin::local()));
  // With an empty webview list the entry admits only by window label.
  list.push_back(entry_for({"other"}, {}, service_pattern()));
  // With an empty window list the entry admits only by webview label.
  list.push_back(entry_for({}, {"panel"}, service_pattern(), 5));
  list.push_back(entry_for({"main"}, {}, CallOrigin::local(), 9));  // a scope id with no scope
  PermissionGrant grant = grant_with(std::move(grants), {});

  struct Row {
    std::string window, webview;
    CallerOrigin caller;
    std::vector<size_t> passing;  // indexes into the key's entries
  };
  const std::string page = std::string(kServiceOrigin) + "/new";
  const std::vector<Row> rows = {
      {"main", "main", local(), {0, 3}},
      {"elsewhere", "panel", local(), {0}},
      {"elsewhere", "elsewhere", local(), {}},
      {"other", "panel", remote(page), {1, 2}},
      {"main", "panel", remote(page), {2}},
      {"other", "other", remote(page), {1}},
      {"other", "panel", remote("https://third.test/"), {}},
  };
  const auto& entries = grant.command_grants.at("plugin:event|emit");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.window + "/" + r.webview);
    auto result = platform::shell::check_page_call(grant, "plugin:event|emit", r.window, r.webview, r.caller);
    if (r.passing.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display(), not_allowed("plugin:event|emit"));
      continue;
    }
    ASSERT_TRUE(result.ok());
    std::vector<size_t> passing;
    // Turns each returned pointer back into an index by subtracting the start of the grant's list;
    // this works only because results point into the grant.
    for (const GrantEntry* e : result->entries) passing.push_back(static_cast<size_t>(e - entries.data()));
    EXPECT_EQ(passing, r.passing);
    // Only scope ids that name a scope are attached.
    for (const auto& scope : result->command_scopes) EXPECT_EQ(scope.id, 5u);
  }
}

TEST(CheckPageCall, ARemoteCallerWithoutAUrlFitsNoRemoteEntry) {
  // A remote caller with no URL; the configured grant admits event emit for the service origin,
  // yet this caller fits no remote entry and is refused.
  CallerOrigin caller{CallerOrigin::Remote, std::nullopt};
  auto result = platform::shell::check_page_call(configured_grant(), "plugin:event|emit", "main", "main", caller);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), not_allowed("plugin:event|emit"));
}

}  // namespace
