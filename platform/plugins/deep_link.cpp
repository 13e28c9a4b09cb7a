#include <algorithm>

#include "platform/plugins/plugins.h"
#include "platform/values/url.h"

namespace platform::plugins {

std::vector<std::string> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// The announcer runs while the lock is held, so announcements come in the same order as the stores
// they report.
void DeepLinkState::set_current(std::vector<std::string> links, const std::function<void()>& announce) {
  std::lock_guard lock(mutex_);
  current_ = std::move(links);
  if (announce) announce();
}

void hand_arguments_to_deep_link(const shell::ApplicationHandle& app, DeepLinkState& state,
                                 const std::vector<std::string>& arguments) {
  if (state.schemes().empty() || arguments.size() != 2) return;
  auto url = Url::parse(arguments[1]);
  if (!url) return;
  const std::string scheme = url->scheme();
  if (std::find(state.schemes().begin(), state.schemes().end(), scheme) == state.schemes().end()) return;
  const std::string link = url->href();
  // The announcer captures app and link by reference, which is safe because set_current calls it
  // before this function returns.
  state.set_current({link}, [&] { (void)app.emit("deep-link://new-url", nlohmann::json::array({link})); });
}

namespace {

class DeepLinkPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  Result<void> initialize(shell::ApplicationHandle& app, const nlohmann::json* settings) override {
    std::vector<std::string> schemes;
    if (settings && settings->is_object()) {
      auto desktop = settings->find("desktop");
      if (desktop != settings->end() && desktop->is_object()) {
        auto list = desktop->find("schemes");
        if (list != desktop->end() && list->is_array()) {
          for (const auto& s : *list) {
            if (s.is_string()) schemes.push_back(s.get<std::string>());
          }
        }
      }
    }
    app.emplace_state<DeepLinkState>(std::move(schemes));
    state_ = app.find_state<DeepLinkState>();
    // A lone link given to this start becomes the current link before any page exists.
    hand_arguments_to_deep_link(app, *state_, shell::process_arguments());
    return success();
  }

  bool handle_command(shell::ApplicationHandle&, std::string_view command, shell::CommandContext,
                      shell::PageReply reply) override {
    if (command != "get_current") return false;
    auto links = state_ ? state_->current() : std::vector<std::string>();
    reply(links.empty() ? nlohmann::json(nullptr) : nlohmann::json(links));
    return true;
  }

 private:
  std::shared_ptr<DeepLinkState> state_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace platform::plugins
