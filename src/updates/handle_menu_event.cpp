#include "platform/core/log.h"
#include "platform/plugins/plugins.h"
#include "src/updates/updates.h"

namespace casewarden {

void handle_menu_event(platform::shell::ApplicationHandle& app, const platform::shell::MenuActivation& activation) {
  if (activation.id != kUpdateEntryId) return;
  auto pending = app.find_state<PendingUpdate>();
  if (!pending) return;
  std::optional<PendingContent> content;
  {
    auto guard = pending->lock();
    content = std::exchange(guard.content(), std::nullopt);
  }
  if (!content) return;

  auto installed = platform::plugins::install_update(app, content->update, std::move(content->package));
  if (installed) app.restart();
  platform::log::error(kLogTarget, [&] { return "Installeren van update mislukt: " + installed.error().display(); });
}

}  // namespace casewarden
