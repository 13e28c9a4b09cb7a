/*
 * Looks things up in the catalogue of plug-in permission lists. Each lookup goes through find_in,
 * which searches a transparently ordered map with a string_view key and gives a pointer into the
 * catalogue itself or null. resolve_member adds the member syntax on top: it splits the reference,
 * picks the manifest and then tries the default set, an entry and a group in that order.
 */
#include "platform/shell/permission_catalogue.h"

namespace platform::shell {

namespace {

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

const PermissionEntry* PluginPermissions::find_entry(std::string_view identifier) const {
  return find_in(entries, identifier);
}

const PermissionGroup* PluginPermissions::find_group(std::string_view identifier) const {
  return find_in(groups, identifier);
}

const PermissionEntry* PermissionMember::entry() const {
  auto* e = std::get_if<const PermissionEntry*>(&target);
  return e ? *e : nullptr;
}

const PermissionGroup* PermissionMember::group() const {
  auto* g = std::get_if<const PermissionGroup*>(&target);
  return g ? *g : nullptr;
}

MemberReference MemberReference::split(std::string_view member_id) {
  // rfind keeps colons inside the key: "core:path:default" splits into key "core:path" and
  // identifier "default", while "read-files" has no key.
  auto colon = member_id.rfind(':');
  if (colon == std::string_view::npos) return {std::nullopt, member_id};
  return {member_id.substr(0, colon), member_id.substr(colon + 1)};
}

const PluginPermissions* PermissionCatalogue::find(std::string_view plugin_key) const {
  return find_in(manifests, plugin_key);
}

const PermissionEntry* PermissionCatalogue::find_entry(std::string_view plugin_key, std::string_view identifier) const {
  const PluginPermissions* manifest = find(plugin_key);
  return manifest ? manifest->find_entry(identifier) : nullptr;
}

const PermissionGroup* PermissionCatalogue::find_group(std::string_view plugin_key, std::string_view identifier) const {
  const PluginPermissions* manifest = find(plugin_key);
  return manifest ? manifest->find_group(identifier) : nullptr;
}

std::optional<PermissionMember> PermissionCatalogue::resolve_member(std::string_view own_plugin_key,
                                                                    std::string_view member_id) const {
  MemberReference ref = MemberReference::split(member_id);
  auto manifest_it = manifests.find(ref.plugin_key.value_or(own_plugin_key));
  if (manifest_it == manifests.end()) return std::nullopt;
  const PluginPermissions& manifest = manifest_it->second;
  // The key is taken from the map, not from member_id, so PermissionMember's view points into the
  // catalogue.
  std::string_view key = manifest_it->first;
  // Only the prefixed form names the default set; an unprefixed "default" is looked up as an entry
  // or group name.
  if (ref.plugin_key && ref.identifier == "default") {
    if (!manifest.default_set) return std::nullopt;
    return PermissionMember{key, &*manifest.default_set};
  }
  // An entry wins over a group that has the same identifier.
  if (const PermissionEntry* entry = manifest.find_entry(ref.identifier)) return PermissionMember{key, entry};
  if (const PermissionGroup* group = manifest.find_group(ref.identifier)) return PermissionMember{key, group};
  return std::nullopt;
}

}  // namespace platform::shell
