// The file-system facility's manifest: per-command pairs, entries that allow several commands,
// path scopes per base directory and the directory access sets that pair the two.
#include "config/permission_catalogue_rules.h"

namespace casewarden::catalogue_rules {

namespace {

using platform::shell::PluginPermissions;

// Each gets an allow/deny pair, in the order of their identifiers.
constexpr std::string_view kFsCommands =
    "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
    "read_text_file_lines read_text_file_lines_next remove rename seek size "
    "start_accessing_security_scoped_resource stat stop_accessing_security_scoped_resource truncate unwatch "
    "watch write write_file write_text_file";
static_assert(count_words(kFsCommands) == 27 && in_identifier_order(kFsCommands));

struct CommandsRow {
  std::string_view id;
  std::string_view allowed;  // in stored order
};

// Allow entries of the pairs that allow more than their own command; their deny twins don't.
constexpr CommandsRow kWiderAllowEntries[] = {
    {"allow-read-text-file-lines", "read_text_file_lines read_text_file_lines_next"},
    {"allow-write-file", "write_file open write"},
};

// The published lists of the first two also carry "scope-app-index" and "scope-app-recursive",
// scope identifiers that name no command; they are left out here.
constexpr CommandsRow kMultiCommandEntries[] = {
    {"create-app-specific-dirs", "mkdir"},
    {"read-all",
     "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat "
     "fstat exists watch unwatch"},
    {"read-app-specific-dirs-recursive",
     "read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next exists"},
    {"read-dirs", "read_dir stat lstat fstat exists"},
    {"read-files",
     "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat fstat "
     "exists"},
    {"read-meta", "read_dir stat lstat fstat exists size"},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"write-files", "create copy_file remove rename truncate ftruncate write write_file write_text_file"},
};

// Entries that stand for nothing: no command, no scope.
constexpr std::string_view kEmptyEntries = "deny-webview-data-linux deny-webview-data-windows scope";

constexpr std::string_view kDefaultSet = "create-app-specific-dirs read-app-specific-dirs-recursive deny-default";
constexpr std::string_view kDenyDefault = "deny-webview-data-linux deny-webview-data-windows";

// Base directories; each is the path variable "$" + the word in capitals.
constexpr std::string_view kDirectoryWords =
    "appcache appconfig appdata applocaldata applog audio cache config data desktop document download exe font "
    "home localdata log picture public resource runtime temp template video";
static_assert(count_words(kDirectoryWords) == 24 && in_identifier_order(kDirectoryWords));

// "app" stands for these five, in this order (not byte order).
constexpr std::string_view kAppDirectoryWords = "appconfig appdata applocaldata appcache applog";

// Scope entries per directory: "scope-" + directory + suffix, allowing the variable alone and,
// unless below is empty, the variable followed by below.
struct ScopeKind {
  std::string_view suffix;
  std::string_view below;
};
constexpr ScopeKind kScopeKinds[] = {{"", "/*"}, {"-index", ""}, {"-recursive", "/**"}};

// Directory access sets: "allow-" + directory + suffix = command entry + scope entry of that directory.
struct AccessKind {
  std::string_view suffix;
  std::string_view command_entry;
  std::string_view scope_suffix;
};
constexpr AccessKind kAccessKinds[] = {
    {"-meta", "read-meta", "-index"},      {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},             {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},           {"-write-recursive", "write-all", "-recursive"},
};

std::string path_variable(std::string_view word) {
  std::string v = "$";
  for (char c : word) v.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return v;
}

void append_paths(std::vector<nlohmann::json>& scope, std::string_view word, const ScopeKind& kind) {
  std::string variable = path_variable(word);
  scope.push_back({{"path", variable}});
  if (!kind.below.empty()) scope.push_back({{"path", variable + std::string(kind.below)}});
}

// "app" first, then the base directories: byte order of the identifiers.
std::vector<std::string> access_set_directories() {
  std::vector<std::string> dirs{"app"};
  for (std::string& w : words(kDirectoryWords)) dirs.push_back(std::move(w));
  return dirs;
}

}  // namespace

PluginPermissions fs_manifest() {
  PluginPermissions fs;
  fs.default_set = group("default", kDefaultSet);

  std::string_view commands = kFsCommands;
  for (std::string_view c = next_word(commands); !c.empty(); c = next_word(commands)) add_pair(fs, c);
  for (const CommandsRow& row : kWiderAllowEntries) put(fs, command_entry(std::string(row.id), row.allowed, ""));
  for (const CommandsRow& row : kMultiCommandEntries) put(fs, command_entry(std::string(row.id), row.allowed, ""));
  for (std::string& id : words(kEmptyEntries)) put(fs, command_entry(std::move(id), "", ""));

  for (const ScopeKind& kind : kScopeKinds) {
    std::vector<nlohmann::json> app_scope;
    for (const std::string& w : words(kAppDirectoryWords)) append_paths(app_scope, w, kind);
    put(fs, scope_entry("scope-app" + std::string(kind.suffix), std::move(app_scope)));
    for (const std::string& w : words(kDirectoryWords)) {
      std::vector<nlohmann::json> scope;
      append_paths(scope, w, kind);
      put(fs, scope_entry("scope-" + w + std::string(kind.suffix), std::move(scope)));
    }
  }

  for (const std::string& dir : access_set_directories()) {
    for (const AccessKind& kind : kAccessKinds) {
      put(fs, group("allow-" + dir + std::string(kind.suffix),
                    std::vector<std::string>{std::string(kind.command_entry),
                                             "scope-" + dir + std::string(kind.scope_suffix)}));
    }
  }
  put(fs, group("deny-default", kDenyDefault));
  return fs;
}

}  // namespace casewarden::catalogue_rules
