// Which pages may call which commands in window "main", and within which scopes. Written out
// directly rather than derived from the catalogue, which nothing consults at run time.
#include <span>

#include "config/permission_catalogue_rules.h"
#include "config/permissions.h"
#include "platform/core/fatal.h"

namespace casewarden {

namespace {

using catalogue_rules::next_word;
using platform::shell::CallOrigin;
using platform::shell::GrantEntry;
using platform::shell::GrantTables;
using platform::shell::ScopeLists;

// Who an entry admits: the shell's own pages, the service origin or the second origin; the
// scoped forms carry the path scope kPathScopeId.
enum class Admit { L, S, T, L1, S1, T1 };
constexpr std::uint64_t kPathScopeId = 1;

// Commands of the core plug-ins that the shell's own pages may call, and nothing else.
struct LocalOnlyRow {
  std::string_view plugin;
  std::string_view commands;
};
constexpr LocalOnlyRow kLocalOnly[] = {
    {"app",
     "bundle_type framework_version identifier name register_listener remove_listener supports_multiple_windows "
     "version"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
     "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
     "outer_position outer_size primary_monitor scale_factor scene_identifier theme title"},
};

using enum Admit;
constexpr Admit kEveryOrigin[] = {L, S, T};
constexpr Admit kEveryOriginInPathScope[] = {L1, S1, T1};
// The core default set reaches the event commands locally once more.
constexpr Admit kEventEntries[] = {L, L, S, T};

// The commands that the remote origins may call as well, with their entries in list order.
struct RemoteRow {
  std::string_view key;
  std::span<const Admit> entries;
};
constexpr RemoteRow kRemote[] = {
    {"plugin:deep-link|get_current", kEveryOrigin},
    {"plugin:dialog|save", kEveryOrigin},
    {"plugin:event|emit", kEventEntries},
    {"plugin:event|emit_to", kEventEntries},
    {"plugin:event|listen", kEventEntries},
    {"plugin:event|unlisten", kEventEntries},
    {"plugin:fs|open", kEveryOriginInPathScope},
    {"plugin:fs|write", kEveryOriginInPathScope},
    {"plugin:fs|write_file", kEveryOriginInPathScope},
    {"plugin:opener|open_url", kEveryOrigin},
    {"plugin:opener|reveal_item_in_dir", kEveryOrigin},
};

constexpr std::string_view kWindowLabel = "main";
constexpr std::string_view kAnyPath = "**";

// A value the configuration takes for granted did not parse.
[[noreturn]] void unwrap_failed(const platform::Error& error) {
  platform::raise_fatal(platform::unwrap_failed_message(error.display()), platform::SourceLocation{"src\\lib", 61, 14});
}

template <class T>
T unwrap(platform::Result<T> result) {
  if (!result.ok()) unwrap_failed(result.error());
  return std::move(result).value();
}

class EntryMaker {
 public:
  EntryMaker(std::string_view service_origin, std::string_view second_origin)
      : service_origin_(service_origin), second_origin_(second_origin) {}

  GrantEntry make(Admit admit) const {
    GrantEntry entry;
    if (admit == L1 || admit == S1 || admit == T1) entry.scope_id = kPathScopeId;
    entry.window_patterns.push_back(unwrap(platform::parse_label_pattern(kWindowLabel)));
    switch (admit) {
      case L:
      case L1:
        entry.origin = CallOrigin::local();
        break;
      case S:
      case S1:
        entry.origin = CallOrigin::remote(unwrap(platform::parse_origin_pattern(service_origin_)));
        break;
      case T:
      case T1:
        entry.origin = CallOrigin::remote(unwrap(platform::parse_origin_pattern(second_origin_)));
        break;
    }
    return entry;
  }

 private:
  std::string_view service_origin_;
  std::string_view second_origin_;
};

}  // namespace

GrantTables build_grant_tables(std::string_view service_origin, std::string_view second_origin) {
  GrantTables tables;
  EntryMaker maker(service_origin, second_origin);

  for (const LocalOnlyRow& row : kLocalOnly) {
    std::string_view commands = row.commands;
    for (std::string_view c = next_word(commands); !c.empty(); c = next_word(commands)) {
      std::vector<GrantEntry> entries;
      entries.push_back(maker.make(L));
      tables.command_grants.insert_or_assign("plugin:" + std::string(row.plugin) + "|" + std::string(c),
                                             std::move(entries));
    }
  }
  for (const RemoteRow& row : kRemote) {
    std::vector<GrantEntry> entries;
    for (Admit admit : row.entries) entries.push_back(maker.make(admit));
    tables.command_grants.insert_or_assign(std::string(row.key), std::move(entries));
  }

  tables.command_scopes.emplace(kPathScopeId, ScopeLists{{nlohmann::json{{"path", kAnyPath}}}, {}});

  ScopeLists opener;
  for (std::string_view url : catalogue_rules::kDefaultOpenerUrls) opener.allow_list.push_back({{"url", url}});
  tables.plugin_scopes.emplace("opener", std::move(opener));

  tables.own_commands_need_grant = false;
  return tables;
}

}  // namespace casewarden
