/*
 * Runs the background half of the update flow: checks for a newer release, downloads its package
 * and keeps both in the PendingUpdate slot before offering them on the menu entry. Each failure is
 * logged under kLogTarget and, except when no checker can be obtained, also written as the entry's
 * text; the entry then stays greyed. For a kept release the text changes and the entry is enabled
 * only after the content is stored, so the menu handler finds it there.
 */
#include "platform/core/log.h"
#include "platform/plugins/plugins.h"
#include "src/updates/updates.h"

namespace casewarden {

void update_task(platform::shell::ApplicationHandle app, platform::shell::MenuEntry entry, std::stop_token stop) {
  check_and_download_update(app, entry, stop);
}

void check_and_download_update(platform::shell::ApplicationHandle& app, const platform::shell::MenuEntry& entry,
                               std::stop_token stop) {
  namespace log = platform::log;

  std::optional<platform::updater::AvailableUpdate> offered;
  {
    auto checker = platform::plugins::get_update_checker(app);
    if (!checker) {
      log::error(kLogTarget, [&] { return "Kon updater niet initialiseren: " + checker.error().display(); });
      return;
    }
    // The result nests twice: an error, an empty optional when there is no newer release (a 204 or
    // the same version in the tests), or the release.
    auto checked = platform::updater::check_for_update(*checker, stop);
    if (!checked) {
      log::error(kLogTarget, [&] { return "Controle op updates mislukt: " + checked.error().display(); });
      (void)entry.set_text("Controle op updates mislukt");
      return;
    }
    if (!checked->has_value()) {
      (void)entry.set_text("Casewarden is up-to-date");
      return;
    }
    // Moved out so the checker's scope can end before the download starts.
    offered = std::move(**checked);
  }  // the checker is released before the download

  // Copied because offered is moved into the slot below, before the text that names the version is
  // set.
  const std::string version = offered->version;
  auto package = platform::updater::download_update(*offered, stop);
  if (!package) {
    log::error(kLogTarget, [&] { return "Downloaden van update mislukt: " + package.error().display(); });
    (void)entry.set_text("Update downloaden mislukt");
    return;
  }

  auto pending = app.find_state<PendingUpdate>();
  {
    // The lock is held only for the assignment; the entry is changed after the guard is gone.
    auto guard = pending->lock();
    guard.content() = PendingContent{std::move(*offered), std::move(*package)};
  }
  (void)entry.set_text("Herstart om bij te werken naar v" + version);
  (void)entry.set_enabled(true);
}

}  // namespace casewarden
