/*
 * Decides whether a page may make a call. check_page_call splits the command key and refuses
 * denied or unlisted keys. It then keeps the key's grant entries whose origin fits the caller and
 * whose webview or window patterns match, collecting their command scopes and the plug-in-wide
 * scope. assemble_permission_grant moves the configured tables into a PermissionGrant and prepares
 * its scope caches, and CallerOrigin::text gives the string that per-origin limits count by.
 */
#include "platform/shell/permissions.h"

namespace platform::shell {

std::string CallerOrigin::text() const {
  if (kind == Local) return "the application's own origin";
  // A remote caller without a URL counts as "null".
  return url ? url->origin() : "null";
}


namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// An empty pattern list matches nothing.
bool any_matches(const std::vector<platform::LabelPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

bool origin_fits(const CallOrigin& origin, const CallerOrigin& caller) {
  // Local entries admit only local callers; a remote entry needs a remote caller whose URL its
  // pattern accepts.
  if (origin.is_local()) return caller.kind == CallerOrigin::Local;
  if (caller.kind != CallerOrigin::Remote || !caller.url) return false;
  return origin.remote_pattern()->test(*caller.url);
}

}  // namespace

const platform::UrlPattern* CallOrigin::remote_pattern() const {
  auto* remote = std::get_if<Remote>(&value);
  return remote ? &remote->pattern : nullptr;
}

PermissionGrant assemble_permission_grant(PermissionCatalogue catalogue, GrantTables tables) {
  PermissionGrant grant;
  grant.catalogue = std::move(catalogue);
  grant.command_grants = std::move(tables.command_grants);
  grant.command_denials = std::move(tables.command_denials);
  grant.command_scopes = std::move(tables.command_scopes);
  grant.plugin_scopes = std::move(tables.plugin_scopes);
  // One empty slot per command scope id; plugin_scope_cache starts empty and gains slots on first
  // use.
  for (const auto& [id, lists] : grant.command_scopes) grant.command_scope_cache.emplace(id, std::any());
  grant.own_commands_need_grant = tables.own_commands_need_grant;
  return grant;
}

std::string command_not_allowed_text(std::string_view key) {
  std::string text = "Command ";
  text.append(key);
  text.append(" not allowed by ACL");
  return text;
}

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name);
  text.append(" not found");
  return text;
}

Result<CallGrant> check_page_call(const PermissionGrant& grant, std::string_view key, std::string_view window_label,
                                  std::string_view webview_label, const CallerOrigin& caller) {
  CallGrant call;
  const bool plugin_key = key.starts_with(kPluginPrefix);
  if (plugin_key) {
    std::string_view rest = key.substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    // "plugin:fs|read_file" gives plugin "fs" and command "read_file"; without a bar the whole
    // rest is the plugin and command stays empty.
    call.plugin = std::string(rest.substr(0, bar));
    call.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  } else {
    call.target = CallGrant::Program;
    call.command = std::string(key);
    // The program's own commands are open to its own pages unless it asks for a grant.
    if (caller.kind == CallerOrigin::Local && !grant.own_commands_need_grant) return call;
  }

  // Denials are checked by the whole key before grants, so a denied key is refused even when
  // granted; both refusals read the same.
  if (grant.command_denials.contains(key)) return Error{command_not_allowed_text(key)};
  auto granted = grant.command_grants.find(key);
  if (granted == grant.command_grants.end()) return Error{command_not_allowed_text(key)};

  for (const GrantEntry& entry : granted->second) {
    if (!origin_fits(entry.origin, caller)) continue;
    // An entry passes when either its webview patterns match the webview label or its window
    // patterns match the window label.
    if (!any_matches(entry.webview_patterns, webview_label) && !any_matches(entry.window_patterns, window_label)) {
      continue;
    }
    call.entries.push_back(&entry);
    if (entry.scope_id) {
      auto scope = grant.command_scopes.find(*entry.scope_id);
      // A scope id with no table entry is skipped without refusing the call.
      if (scope != grant.command_scopes.end()) call.command_scopes.push_back({scope->first, &scope->second});
    }
  }
  if (call.entries.empty()) return Error{command_not_allowed_text(key)};

  if (plugin_key) {
    auto scope = grant.plugin_scopes.find(call.plugin);
    if (scope != grant.plugin_scopes.end()) call.plugin_scope = &scope->second;
  }
  return call;
}

}  // namespace platform::shell
