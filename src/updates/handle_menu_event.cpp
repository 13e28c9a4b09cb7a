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
  // The kept release is gone: the entry no longer offers it, and tells the user the install failed.
  if (auto entry = platform::shell::find_menu_entry(app, kUpdateEntryId)) {
    (void)entry->set_enabled(false);
    (void)entry->set_text("Installeren van update mislukt");
  }
}

}  // namespace casewarden
