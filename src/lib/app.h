// Start-up, application set-up and the second start.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/shell/application.h"

namespace casewarden {

int process_entry(int argc, char** argv);
void app_main();
void run_application();

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The shell builder with the facilities and callbacks in their fixed order.
platform::shell::Builder assemble_shell_builder();
// Builds the configuration on a thread of its own with an 8 MiB stack; a fatal error there ends
// the process with status 101 after one line on standard error.
platform::shell::BuiltInConfiguration build_configuration_on_context_thread(
    std::function<platform::shell::BuiltInConfiguration(platform::shell::EmbeddedPages)> build,
    std::size_t stack_size = kContextStackSize);

platform::Result<void> setup_application(platform::shell::ApplicationHandle& app);
void handle_second_instance(platform::shell::ApplicationHandle& app, std::vector<std::string> arguments,
                            std::string working_directory);

}  // namespace casewarden
