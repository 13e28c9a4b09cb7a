#include "src/lib/app.h"

namespace casewarden {

void handle_second_instance(platform::shell::ApplicationHandle& app, std::vector<std::string> /*arguments*/,
                            std::string /*working_directory*/) {
  auto window = app.find_window("main");
  if (!window) return;
  // With no tray and no taskbar entry, a second start is the only way back to a window that
  // "&Hide" hid. A minimized one stays so: the taskbar brings it back.
  if (auto visible = window->is_visible(); visible && !*visible) (void)window->show();
  (void)window->focus();
}

}  // namespace casewarden
