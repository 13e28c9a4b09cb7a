// The desktop hand-off and dialogs of the headless backend: nothing is launched or shown. What a
// facility asks for is reported like every other event of the backend (with
// CASEWARDEN_HEADLESS_STDIO=1), and a dialog is answered as if its user had cancelled it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/plugins/abilities.h"

namespace platform::plugins {

namespace {

void report(const nlohmann::json& line) {
  const char* stdio = std::getenv("CASEWARDEN_HEADLESS_STDIO");
  if (!stdio || std::string_view(stdio) != "1") return;
  std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

class HeadlessHandoff final : public SystemHandoff {
 public:
  Result<void> open_uri(const std::string& uri) override {
    report({{"ev", "open-uri"}, {"uri", uri}});
    return success();
  }
  Result<void> show_items(const std::vector<std::string>& file_uris) override {
    report({{"ev", "show-items"}, {"uris", file_uris}});
    return success();
  }
};

class HeadlessDialogs final : public NativeDialogs {
 public:
  void show_save(SaveDialogRequest request, SaveDialogAnswer answer) override {
    report({{"ev", "save-dialog"}, {"label", request.window_label}, {"title", request.title.value_or("")}});
    answer(std::optional<std::string>());
  }
  // Its dialogs are answered as they are shown.
  void close_save(const std::string&) override {}
};

}  // namespace

std::shared_ptr<SystemHandoff> make_system_handoff() { return std::make_shared<HeadlessHandoff>(); }
std::shared_ptr<NativeDialogs> make_native_dialogs() { return std::make_shared<HeadlessDialogs>(); }

}  // namespace platform::plugins
