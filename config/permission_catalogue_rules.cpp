/*
 * Builds permission manifests from blank-separated name lists. words splits a list, identifier
 * spells a command as an id, and the entry and group makers build the pieces that put files under
 * their own id. paired_manifest sets the default group and then adds, through add_pair, an
 * allow/deny pair for each command and then for each alias. A later put with an id already held
 * replaces the earlier value.
 */
#include "config/permission_catalogue_rules.h"

namespace casewarden::catalogue_rules {

using platform::shell::PermissionEntry;
using platform::shell::PermissionGroup;
using platform::shell::PluginPermissions;

std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  // Runs of blanks are skipped, so "a  b" gives two words and "" gives none.
  for (std::string_view w = next_word(list); !w.empty(); w = next_word(list)) out.emplace_back(w);
  return out;
}

std::string identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  // Only the command is respelled: prefix "allow-" with "get_all" gives "allow-get-all".
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

PermissionEntry command_entry(std::string id, std::string_view allowed, std::string_view denied) {
  PermissionEntry entry;
  entry.permission_id = std::move(id);
  entry.allowed_commands = words(allowed);
  entry.denied_commands = words(denied);
  return entry;
}

PermissionEntry scope_entry(std::string id, std::vector<nlohmann::json> scope_allow) {
  PermissionEntry entry;
  entry.permission_id = std::move(id);
  entry.scope_allow = std::move(scope_allow);
  return entry;
}

PermissionGroup group(std::string id, std::string_view members) { return group(std::move(id), words(members)); }

PermissionGroup group(std::string id, std::vector<std::string> members) {
  PermissionGroup g;
  g.group_id = std::move(id);
  g.member_ids = std::move(members);
  return g;
}

void put(PluginPermissions& manifest, PermissionEntry entry) {
  // Copied first, so the key is not read from entry after entry is moved into the map.
  std::string key = entry.permission_id;
  manifest.entries.insert_or_assign(std::move(key), std::move(entry));
}

void put(PluginPermissions& manifest, PermissionGroup g) {
  std::string key = g.group_id;
  manifest.groups.insert_or_assign(std::move(key), std::move(g));
}

void add_pair(PluginPermissions& manifest, std::string_view command, std::string_view remainder) {
  // An alias such as {"ask", "message"} yields "allow-ask" allowing "message" and "deny-ask"
  // denying it.
  std::string_view spelled = remainder.empty() ? command : remainder;
  put(manifest, command_entry(identifier("allow-", spelled), command, ""));
  put(manifest, command_entry(identifier("deny-", spelled), "", command));
}

PluginPermissions paired_manifest(const PairedManifest& m) {
  PluginPermissions manifest;
  manifest.default_set = group("default", m.default_set);
  std::string_view commands = m.commands;
  // Aliases come after commands, so an alias pair whose id equals a command pair's id replaces
  // that pair.
  for (std::string_view c = next_word(commands); !c.empty(); c = next_word(commands)) add_pair(manifest, c);
  for (const Alias& a : m.aliases) add_pair(manifest, a.command, a.remainder);
  return manifest;
}

}  // namespace casewarden::catalogue_rules
