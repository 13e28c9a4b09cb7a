// The opener facility: links the scope admits go to the system's default handler, and files are
// shown selected in the file manager (or, failing that, their folders are opened).
#include <sys/stat.h>

#include <filesystem>

#include "platform/plugins/abilities.h"
#include "platform/plugins/command_args.h"
#include "platform/plugins/page_scripts.h"
#include "platform/shell/page_limits.h"

namespace platform::plugins {

namespace {

class OpenerPlugin final : public shell::Plugin {
 public:
  OpenerPlugin(OpenerOptions options, std::shared_ptr<SystemHandoff> handoff)
      : options_(options), handoff_(std::move(handoff)) {}

  std::string_view name() const override { return "opener"; }

  Result<void> initialize(shell::ApplicationHandle&, const nlohmann::json*) override {
    if (!handoff_) handoff_ = make_system_handoff();
    return success();
  }

  // The script is empty when open_links_script is off, so the page then gets no link handling from
  // this plugin.
  std::string page_script() const override {
    return options_.open_links_script ? std::string(page_scripts::open_links) : std::string();
  }

  // For "open_url" and "reveal_item_in_dir" the reply receives either null or the error from the
  // matching method, and true is returned; any other command gets no reply and false.
  bool handle_command(shell::ApplicationHandle& app, std::string_view command, shell::CommandContext context,
                      shell::PageReply reply) override {
    if (command == "open_url") {
      reply(open_url(app, context));
    } else if (command == "reveal_item_in_dir") {
      reply(reveal(context));
    } else {
      return false;
    }
    return true;
  }

 private:
  // Converts each command scope in the grant, plus the plugin-wide scope when the grant includes
  // it, into a UrlScope; a scope whose conversion yields nothing is skipped, so the list may be
  // empty.
  std::vector<std::shared_ptr<const UrlScope>> scopes(const shell::ApplicationHandle& app,
                                                      const shell::CallGrant& grant) const {
    const auto& permissions = app.config().permission_grant;
    auto convert = [](const shell::ScopeLists& lists) { return UrlScope::from_lists(lists); };
    std::vector<std::shared_ptr<const UrlScope>> result;
    for (const auto& scope : grant.command_scopes) {
      if (auto form = permissions.command_scope_as<UrlScope>(scope.id, convert)) result.push_back(std::move(form));
    }
    if (grant.plugin_scope) {
      if (auto form = permissions.plugin_scope_as<UrlScope>(name(), convert)) result.push_back(std::move(form));
    }
    return result;
  }

  // Checks run in order (object args, string url, absent "with", byte length, parse, scope
  // admission), and the handoff is only called once all pass; success replies with JSON null.
  Result<nlohmann::json> open_url(const shell::ApplicationHandle& app, const shell::CommandContext& context) {
    if (!context.args.is_object()) return invalid("args", "expected an object");
    const auto* text = find(context.args, "url");
    if (!text || !text->is_string()) return invalid("url", "expected a string");
    // A "with" key is refused whatever its value, even null, since only its presence is tested.
    if (find(context.args, "with")) return invalid("with", "only the system's default handler opens links");
    // The limit applies to the raw string before parsing, so an oversized input never reaches
    // Url::parse.
    if (text->get_ref<const std::string&>().size() > shell::kMaxUrlBytes) {
      return invalid("url", "longer than " + std::to_string(shell::kMaxUrlBytes) + " bytes");
    }
    auto url = Url::parse(text->get_ref<const std::string&>());
    if (!url) return invalid("url", "not a URL: " + url.error().display());
    if (!scopes_admit(scopes(app, context.grant), *url)) return Error{"Not allowed to open url " + url->href()};
    auto opened = handoff_->open_uri(url->href());
    if (!opened) return Error{"Failed to open " + url->href() + ": " + opened.error().display()};
    return nlohmann::json(nullptr);
  }

  // Every path must normalise and exist before anything is shown; one bad path fails the whole
  // request with nothing revealed.
  Result<nlohmann::json> reveal(const shell::CommandContext& context) {
    if (!context.args.is_object()) return invalid("args", "expected an object");
    const auto* paths = find(context.args, "paths");
    if (!paths || !paths->is_array() || paths->empty()) return invalid("paths", "expected a non-empty array of paths");
    if (paths->size() > shell::kMaxRevealedItems) {
      return invalid("paths", "more than " + std::to_string(shell::kMaxRevealedItems) + " items");
    }
    std::vector<std::string> items;
    std::vector<std::string> folders;
    for (const auto& value : *paths) {
      auto path = normalize_page_path(value, "paths");
      if (!path) return path.error();
      struct stat st {};
      // lstat does not follow links, so a symlink whose target is gone still counts as present.
      if (::lstat(path->c_str(), &st) != 0) return Error{"Failed to reveal " + *path + ": no such file or folder"};
      items.push_back(file_uri(*path));
      // For "/home/a/b.txt" the folder is "/home/a"; for "/x" it is "/". Duplicates are dropped,
      // keeping first-seen order.
      std::string folder = std::filesystem::path(*path).parent_path().string();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    auto shown = handoff_->show_items(items);
    if (shown) return nlohmann::json(nullptr);
    // No file manager answers the desktop's interface: open the folders instead.
    for (const auto& folder : folders) {
      // The trailing slash makes the URI name the folder itself; "/" already ends in one and stays
      // "/" rather than "//". The first failure stops the loop, leaving earlier folders opened,
      // and the error reports both the show and the open failure.
      auto opened = handoff_->open_uri(file_uri(folder == "/" ? folder : folder + "/"));
      if (!opened) {
        return Error{"Failed to reveal items: " + shown.error().display() + "; opening " + folder + ": " +
                     opened.error().display()};
      }
    }
    return nlohmann::json(nullptr);
  }

  OpenerOptions options_;
  std::shared_ptr<SystemHandoff> handoff_;
};

}  // namespace

// The plugin takes ownership of the handoff; a null one is replaced by the system handoff in
// initialize.
std::unique_ptr<shell::Plugin> make_opener_plugin(OpenerOptions options, std::shared_ptr<SystemHandoff> handoff) {
  return std::make_unique<OpenerPlugin>(options, std::move(handoff));
}

std::unique_ptr<shell::Plugin> make_opener_plugin(OpenerOptions options) { return make_opener_plugin(options, nullptr); }

}  // namespace platform::plugins
