// The page's native abilities beyond plugins.h: the scope rules of the file-system and opener
// facilities, and the outermost system calls behind small interfaces so that tests can put a
// recording stand-in in their place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/plugins/plugins.h"
#include "platform/shell/permissions.h"
#include "platform/values/url.h"
#include "platform/values/url_pattern.h"

namespace platform::plugins {

// ---- Hand-off to the desktop ----

// The last step of opening a link or revealing a file: everything before it (scope decisions,
// path checks, the fallback) is the facility's own.
class SystemHandoff {
 public:
  virtual ~SystemHandoff() = default;
  // Opens the URI with the desktop's default handler for its scheme or type.
  virtual Result<void> open_uri(const std::string& uri) = 0;
  // Asks the desktop's file manager to show these file URIs selected in their folders.
  virtual Result<void> show_items(const std::vector<std::string>& file_uris) = 0;
};

// ---- Native dialogs ----

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct SaveDialogRequest {
  std::string window_label;  // the window the dialog belongs to
  std::optional<std::string> title;
  std::optional<std::string> folder;     // the folder shown first
  std::optional<std::string> file_name;  // the name proposed
  std::vector<DialogFilter> filters;
  bool can_create_directories = true;
};

// The chosen path, or nothing when the user cancelled.
using SaveDialogAnswer = std::function<void(Result<std::optional<std::string>>)>;

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // Shows the dialog without blocking; answer is called once, on the main thread (possibly before
  // show_save returns).
  virtual void show_save(SaveDialogRequest request, SaveDialogAnswer answer) = 0;
  // Closes the save dialog shown for that window, if any: it answers as if cancelled.
  virtual void close_save(const std::string& window_label) = 0;
};

// Defined by the linked backend: the real hand-off and dialogs of its desktop.
std::shared_ptr<SystemHandoff> make_system_handoff();
std::shared_ptr<NativeDialogs> make_native_dialogs();

// ---- Base directories and path scopes ----

// Where the base-directory variables of path patterns point for this user.
struct DirectoryEnvironment {
  // Reads an environment variable; nothing when unset.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::string app_identifier;   // names the application's own folders
  std::string executable_path;  // the running program, for $RESOURCE

  // The process environment and /proc/self/exe.
  static DirectoryEnvironment of_process(std::string app_identifier);
};

// The folder that a variable such as "$HOME" or "$APPDATA" stands for (the "$" included);
// nothing when the variable is unknown or the user has no such folder.
std::optional<std::string> resolve_base_directory(std::string_view variable, const DirectoryEnvironment& environment);

// A path pattern with its variable resolved: "*" and "?" match within one component, "**" as a
// whole component any number of components, "[...]" one character of a class.
class PathPattern {
 public:
  // Fails for an unknown variable, a variable the user has no folder for, or a relative pattern.
  static Result<PathPattern> parse(std::string_view pattern, const DirectoryEnvironment& environment);
  // path must be absolute and normalised.
  bool matches(std::string_view path) const;

 private:
  struct Token {
    enum Kind { Literal, Star, AnyChar, Class, Globstar } kind;
    std::string text;  // literal text, or the class body
  };
  static bool match_from(const std::vector<Token>& tokens, std::size_t t, std::string_view path, std::size_t p);
  std::vector<Token> tokens_;
  bool everything_ = false;
};

// One scope's allow and deny patterns in the file-system facility's form.
class PathScope {
 public:
  // A pattern that cannot be resolved admits nothing; in the deny list it denies everything.
  static PathScope from_lists(const shell::ScopeLists& lists, const DirectoryEnvironment& environment);
  bool allows(std::string_view path) const;
  bool denies(std::string_view path) const;

 private:
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
  bool deny_all_ = false;
};

// A path a call may use: one of the call's scopes allows it and none denies it. path must be
// absolute and normalised.
bool scopes_admit(const std::vector<std::shared_ptr<const PathScope>>& scopes, std::string_view path);

// The normalised absolute form of a path a page names ("." and ".." resolved lexically, no
// trailing "/"), or the error text the page receives.
Result<std::string> normalize_page_path(const nlohmann::json& value, std::string_view argument);

// One scope's URL patterns ("url" members) in the opener's form.
class UrlScope {
 public:
  static UrlScope from_lists(const shell::ScopeLists& lists);
  bool allows(const Url& url) const;
  bool denies(const Url& url) const;

 private:
  std::vector<UrlPattern> allow_;
  std::vector<UrlPattern> deny_;
  bool deny_all_ = false;
};

bool scopes_admit(const std::vector<std::shared_ptr<const UrlScope>>& scopes, const Url& url);

// ---- Facilities with their outermost parts given ----

std::unique_ptr<shell::Plugin> make_opener_plugin(OpenerOptions options, std::shared_ptr<SystemHandoff> handoff);
std::unique_ptr<shell::Plugin> make_dialog_plugin(std::shared_ptr<NativeDialogs> dialogs);
// Without an environment, the process's own, named after the application identifier.
std::unique_ptr<shell::Plugin> make_file_system_plugin(std::optional<DirectoryEnvironment> environment);

// The file URI of an absolute path, each byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace platform::plugins
