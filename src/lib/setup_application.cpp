/*
 * Sets up the running application: registers the updater plugin, builds a three-submenu
 * application menu around a greyed update entry, installs it, creates the empty PendingUpdate slot
 * and starts the detached update task. Each step returns its error at once, so a failure leaves
 * the later steps undone; the test shows a refused updater setting leaves no menu set. The slot
 * and the menu must both be in place before the task starts.
 */
#include "platform/plugins/plugins.h"
#include "src/lib/app.h"
#include "src/updates/updates.h"

namespace casewarden {

using platform::shell::PredefinedKind;

platform::Result<void> setup_application(platform::shell::ApplicationHandle& app) {
  namespace shell = platform::shell;

  // The updater is registered here rather than in assemble_shell_builder; its settings are checked
  // now, so an endpoint without https fails before any menu exists.
  if (auto registered = app.register_plugin_at_run_time(platform::plugins::make_updater_plugin()); !registered) {
    return registered.error();
  }

  // false creates the entry greyed and std::nullopt gives it no accelerator, as the test expects;
  // handle_menu_event matches activations against this id.
  auto entry = shell::create_menu_entry(app, std::string(kUpdateEntryId), "Zoeken naar updates\u2026", false, std::nullopt);
  if (!entry) return entry.error();

  // The update entry sits third, between two separators; the test reads it at that position.
  auto first = shell::SubmenuBuilder(app, "Casewarden")
                   .add_predefined_entry(PredefinedKind::About)
                   .add_predefined_entry(PredefinedKind::Separator)
                   .add_entry(*entry)
                   .add_predefined_entry(PredefinedKind::Separator)
                   .add_predefined_entry(PredefinedKind::Services)
                   .add_predefined_entry(PredefinedKind::Separator)
                   .add_predefined_entry(PredefinedKind::Hide)
                   .add_predefined_entry(PredefinedKind::HideOthers)
                   .add_predefined_entry(PredefinedKind::ShowAll)
                   .add_predefined_entry(PredefinedKind::Separator)
                   .add_predefined_entry(PredefinedKind::Quit)
                   .build();
  if (!first) return first.error();

  auto second = shell::SubmenuBuilder(app, "Wijzig")
                    .add_predefined_entry(PredefinedKind::Undo)
                    .add_predefined_entry(PredefinedKind::Redo)
                    .add_predefined_entry(PredefinedKind::Separator)
                    .add_predefined_entry(PredefinedKind::Cut)
                    .add_predefined_entry(PredefinedKind::Copy)
                    .add_predefined_entry(PredefinedKind::Paste)
                    .add_predefined_entry(PredefinedKind::SelectAll)
                    .build();
  if (!second) return second.error();

  auto third = shell::SubmenuBuilder(app, "Venster")
                   .add_predefined_entry(PredefinedKind::Minimize)
                   .add_predefined_entry(PredefinedKind::Maximize)
                   .add_predefined_entry(PredefinedKind::Fullscreen)
                   .add_predefined_entry(PredefinedKind::Separator)
                   .add_predefined_entry(PredefinedKind::CloseWindow)
                   .build();
  if (!third) return third.error();

  // The submenus are moved in this order, which is the order their titles appear in.
  auto menu = shell::build_menu(app, {std::move(*first), std::move(*second), std::move(*third)});
  if (!menu) return menu.error();

  if (auto previous = shell::set_application_menu(app, std::move(*menu)); !previous) return previous.error();

  // The task relies on both: the slot exists and the entry is in the menu before it starts.
  (void)app.emplace_state<PendingUpdate>();

  // Copies go into the task because it outlives this call; the stop token is supplied by
  // spawn_detached_task.
  shell::ApplicationHandle task_app = app;
  shell::MenuEntry task_entry = *entry;
  app.spawn_detached_task([task_app, task_entry](std::stop_token stop) mutable {
    update_task(std::move(task_app), std::move(task_entry), stop);
  });
  return platform::success();
}

}  // namespace casewarden
