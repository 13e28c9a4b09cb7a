// The rules the catalogue's data follows, shared by the files that hold the data. Lists of names
// are written as one text with blanks between the names, so a row reads like the list it is.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/permission_catalogue.h"

namespace casewarden::catalogue_rules {

// The four URL patterns of the opener's default set; the grant gives the opener the same scope.
inline constexpr std::string_view kDefaultOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The next name of a blank-separated list, or "" at its end.
constexpr std::string_view next_word(std::string_view& list) {
  std::size_t start = list.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    list = {};
    return {};
  }
  list.remove_prefix(start);
  std::size_t end = list.find(' ');
  std::string_view word = list.substr(0, end);
  list.remove_prefix(end == std::string_view::npos ? list.size() : end);
  return word;
}

constexpr std::size_t count_words(std::string_view list) {
  std::size_t n = 0;
  while (!next_word(list).empty()) ++n;
  return n;
}

// Identifiers write a command's "_" as "-".
constexpr bool remainder_names(std::string_view remainder, std::string_view command) {
  if (remainder.size() != command.size()) return false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i] == '_' ? '-' : command[i];
    if (remainder[i] != c) return false;
  }
  return true;
}

// Byte order of the identifiers the commands get, strictly rising.
constexpr bool in_identifier_order(std::string_view commands) {
  auto identifier_less = [](std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      unsigned char x = a[i] == '_' ? '-' : a[i];
      unsigned char y = b[i] == '_' ? '-' : b[i];
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  };
  std::string_view previous = next_word(commands);
  for (std::string_view word = next_word(commands); !word.empty(); word = next_word(commands)) {
    if (!identifier_less(previous, word)) return false;
    previous = word;
  }
  return true;
}

// An identifier remainder that does not spell its command ("ask" standing for "message").
struct Alias {
  std::string_view remainder;
  std::string_view command;
};

// A manifest made of allow/deny pairs: every command gets "allow-<c>" and "deny-<c>" with "_"
// written "-", every alias its pair for the aliased command.
struct PairedManifest {
  std::string_view key;
  std::string_view commands;     // in the order of their identifiers
  std::string_view default_set;  // stored order
  std::span<const Alias> aliases = {};
};

// Every default member is "allow-" and the remainder of a command or alias of the manifest.
constexpr bool default_set_names_own_allow_entries(const PairedManifest& m) {
  std::string_view members = m.default_set;
  for (std::string_view member = next_word(members); !member.empty(); member = next_word(members)) {
    if (!member.starts_with("allow-")) return false;
    std::string_view remainder = member.substr(6);
    bool found = false;
    std::string_view commands = m.commands;
    for (std::string_view c = next_word(commands); !c.empty() && !found; c = next_word(commands)) {
      found = remainder_names(remainder, c);
    }
    for (const Alias& a : m.aliases) found = found || a.remainder == remainder;
    if (!found) return false;
  }
  return true;
}

std::vector<std::string> words(std::string_view list);
std::string identifier(std::string_view prefix, std::string_view command);

platform::shell::PermissionEntry command_entry(std::string id, std::string_view allowed, std::string_view denied);
platform::shell::PermissionEntry scope_entry(std::string id, std::vector<nlohmann::json> scope_allow);
platform::shell::PermissionGroup group(std::string id, std::string_view members);
platform::shell::PermissionGroup group(std::string id, std::vector<std::string> members);

// A manifest with its default set and pair entries, no groups.
platform::shell::PluginPermissions paired_manifest(const PairedManifest& m);

// Adds the allow/deny pair of command under the remainder (the command itself when empty).
void add_pair(platform::shell::PluginPermissions& manifest, std::string_view command, std::string_view remainder = {});

// Insert-or-replace, as the catalogue's maps do with a key they hold already.
void put(platform::shell::PluginPermissions& manifest, platform::shell::PermissionEntry entry);
void put(platform::shell::PluginPermissions& manifest, platform::shell::PermissionGroup group);

// The fs manifest, in its own file for its size.
platform::shell::PluginPermissions fs_manifest();

}  // namespace casewarden::catalogue_rules
