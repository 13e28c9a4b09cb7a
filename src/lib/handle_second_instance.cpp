#include "src/lib/app.h"

namespace casewarden {

void handle_second_instance(platform::shell::ApplicationHandle& app, std::vector<std::string> /*arguments*/,
                            std::string /*working_directory*/) {
  if (auto window = app.find_window("main")) (void)window->focus();
}

}  // namespace casewarden
