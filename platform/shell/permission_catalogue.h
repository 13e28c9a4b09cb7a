// The permission lists that the shell's plug-ins publish: per plug-in key a default set, named
// entries that allow or deny commands (some with scope objects) and named groups of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell {

enum class TargetPlatform { Windows, Linux, MacOS, Android, IOS };

// Optional fields stay optional: an absent list is not the same as an empty one.
struct PermissionEntry {
  std::string permission_id;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> permission_description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<TargetPlatform>> target_platforms;
  std::optional<std::uint64_t> permission_version;  // never 0 when present

  bool operator==(const PermissionEntry&) const = default;
};

struct PermissionGroup {
  std::string group_id;
  std::string group_description;
  std::vector<std::string> member_ids;  // in stored order, which need not be byte order

  bool operator==(const PermissionGroup&) const = default;
};

// std::string's ordering compares like memcmp, so these maps iterate in byte order.
template <class T>
using IdentifierMap = std::map<std::string, T, std::less<>>;

struct PluginPermissions {
  std::optional<PermissionGroup> default_set;  // reached only here, never by identifier
  IdentifierMap<PermissionEntry> entries;
  IdentifierMap<PermissionGroup> groups;
  std::optional<nlohmann::json> plugin_value;

  const PermissionEntry* find_entry(std::string_view identifier) const;
  const PermissionGroup* find_group(std::string_view identifier) const;
};

// What a member identifier of a group names.
struct PermissionMember {
  std::string_view plugin_key;  // the manifest it was found in
  std::variant<const PermissionEntry*, const PermissionGroup*> target;

  const PermissionEntry* entry() const;
  const PermissionGroup* group() const;
};

// The member form "<plug-in key>:<identifier>" splits at the last colon, since keys hold colons
// themselves ("core:path:default").
struct MemberReference {
  std::optional<std::string_view> plugin_key;  // absent: the member's own manifest
  std::string_view identifier;

  static MemberReference split(std::string_view member_id);
};

struct PermissionCatalogue {
  IdentifierMap<PluginPermissions> manifests;

  const PluginPermissions* find(std::string_view plugin_key) const;
  const PermissionEntry* find_entry(std::string_view plugin_key, std::string_view identifier) const;
  const PermissionGroup* find_group(std::string_view plugin_key, std::string_view identifier) const;

  // Resolves a member listed in a group of the manifest own_plugin_key. In the prefixed form the
  // identifier "default" names that manifest's default set. Nothing when it names nothing.
  std::optional<PermissionMember> resolve_member(std::string_view own_plugin_key, std::string_view member_id) const;
};

}  // namespace platform::shell
