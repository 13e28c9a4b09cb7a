// The grant that decides which page calls the shell carries out, and the check it runs for each.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/shell/permission_catalogue.h"
#include "platform/values/label_pattern.h"
#include "platform/values/url.h"
#include "platform/values/url_pattern.h"

namespace platform::shell {

// The origin of the pages a grant entry admits.
struct CallOrigin {
  struct Local {};
  struct Remote {
    platform::UrlPattern pattern;
  };
  std::variant<Local, Remote> value;

  static CallOrigin local() { return {Local{}}; }
  static CallOrigin remote(platform::UrlPattern pattern) { return {Remote{std::move(pattern)}}; }
  bool is_local() const { return std::holds_alternative<Local>(value); }
  const platform::UrlPattern* remote_pattern() const;
};

struct GrantEntry {
  std::optional<std::uint64_t> scope_id;  // key into command_scopes
  std::vector<platform::LabelPattern> window_patterns;
  std::vector<platform::LabelPattern> webview_patterns;
  CallOrigin origin;
};

// Scope objects whose members belong to the facility that reads them ("path", "url").
struct ScopeLists {
  std::vector<nlohmann::json> allow_list;
  std::vector<nlohmann::json> deny_list;

  bool operator==(const ScopeLists&) const = default;
};

// Command key ("plugin:<plug-in>|<command>") to its entries; matching entries reach the command
// in list order.
using CommandGrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
using DeniedCommandTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
using CommandScopeTable = std::map<std::uint64_t, ScopeLists>;
using PluginScopeTable = std::map<std::string, ScopeLists, std::less<>>;

// What the configuration makes; the assembly adds the shell's caches.
struct GrantTables {
  CommandGrantTable command_grants;
  DeniedCommandTable command_denials;
  CommandScopeTable command_scopes;
  PluginScopeTable plugin_scopes;
  bool own_commands_need_grant = false;
};

struct PermissionGrant {
  PermissionCatalogue catalogue;  // carried along; the check never reads it
  CommandGrantTable command_grants;
  DeniedCommandTable command_denials;
  CommandScopeTable command_scopes;
  PluginScopeTable plugin_scopes;
  // Scopes converted into a facility's own form on first use. A slot holds a
  // std::shared_ptr<const Form>; the assembly makes one empty slot per scope id.
  mutable std::map<std::uint64_t, std::any> command_scope_cache;
  mutable std::map<std::string, std::any, std::less<>> plugin_scope_cache;
  bool own_commands_need_grant = false;

  // Guards only the caches: everything else is fixed once assembled. Held by pointer so the
  // record stays movable.
  std::unique_ptr<std::mutex> cache_mutex = std::make_unique<std::mutex>();

  // The scope under scope_id in the form that convert (const ScopeLists& -> Form) makes,
  // converted once and kept. Null when there is no such scope.
  template <class Form, class Convert>
  std::shared_ptr<const Form> command_scope_as(std::uint64_t scope_id, Convert&& convert) const {
    auto scope = command_scopes.find(scope_id);
    if (scope == command_scopes.end()) return nullptr;
    std::lock_guard lock(*cache_mutex);
    return cached_form<Form>(command_scope_cache[scope_id], scope->second, convert);
  }

  // The plug-in-wide scope of plugin in the form that convert makes. Null when it has none.
  template <class Form, class Convert>
  std::shared_ptr<const Form> plugin_scope_as(std::string_view plugin, Convert&& convert) const {
    auto scope = plugin_scopes.find(plugin);
    if (scope == plugin_scopes.end()) return nullptr;
    std::lock_guard lock(*cache_mutex);
    auto slot = plugin_scope_cache.find(plugin);
    if (slot == plugin_scope_cache.end()) slot = plugin_scope_cache.emplace(std::string(plugin), std::any()).first;
    return cached_form<Form>(slot->second, scope->second, convert);
  }

 private:
  template <class Form, class Convert>
  static std::shared_ptr<const Form> cached_form(std::any& slot, const ScopeLists& lists, Convert& convert) {
    if (auto* kept = std::any_cast<std::shared_ptr<const Form>>(&slot)) return *kept;
    auto made = std::make_shared<const Form>(convert(lists));
    // A slot already holding another facility's form keeps it; this form is then made per call.
    if (!slot.has_value()) slot = made;
    return made;
  }
};

PermissionGrant assemble_permission_grant(PermissionCatalogue catalogue, GrantTables tables);

// The frame that calls: a page the shell serves itself, or a remote page with its URL.
struct CallerOrigin {
  enum Kind { Local, Remote } kind = Local;
  std::optional<platform::Url> url;  // the calling frame's URL; set for Remote

  static CallerOrigin local() { return {Local, std::nullopt}; }
  static CallerOrigin remote(platform::Url page_url) { return {Remote, std::move(page_url)}; }

  // The origin as limits count it and their refusals name it: "https://host" for a page URL.
  std::string text() const;
};

struct CommandScope {
  std::uint64_t id;
  const ScopeLists* lists;
};

// What a permitted call may do. Points into the grant, which outlives every call.
struct CallGrant {
  enum Target {
    Plugin,   // "plugin:<plugin>|<command>": goes to the facility registered as plugin
    Program,  // any other key: a command of the program's own; command holds the whole key
  } target = Plugin;
  std::string plugin;
  std::string command;
  std::vector<const GrantEntry*> entries;  // the passing entries, in list order
  std::vector<CommandScope> command_scopes;  // of the passing entries that name one, in list order
  const ScopeLists* plugin_scope = nullptr;  // the plug-in-wide scope of plugin, if any
};

// "Command <key> not allowed by ACL"
std::string command_not_allowed_text(std::string_view key);
// "Command <name> not found"
std::string command_not_found_text(std::string_view name);

// Decides a call of key from a page in the given window and webview. The caller holds the shell's
// lock on the grant. Refused calls give the error text the page receives. A key without
// "plugin:" from a local page skips the grant while own_commands_need_grant is false.
Result<CallGrant> check_page_call(const PermissionGrant& grant, std::string_view key, std::string_view window_label,
                                  std::string_view webview_label, const CallerOrigin& caller);

}  // namespace platform::shell
