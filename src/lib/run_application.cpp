/*
 * Starts the program and runs it to its end. process_entry records the arguments and hands
 * app_main to the language runtime, which calls run_application. That assembles the shell builder
 * with its plugins and callbacks, builds the built-in configuration on a thread of its own with a
 * large stack, and moves both into the event loop. A thread that cannot start, or an event loop
 * that fails, is raised as a fatal error; a failed join of the configuration thread ends the
 * process with status 101.
 */
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/configuration.h"
#include "platform/core/fatal.h"
#include "platform/core/thread.h"
#include "platform/plugins/plugins.h"
#include "src/lib/app.h"
#include "src/updates/updates.h"

namespace casewarden {

namespace {
// 32 characters: names the job of the thread.
constexpr const char* kContextThreadName = "build the built-in configuration";
// One line of 55 characters with its line end.
constexpr const char* kContextFailedLine = "building the built-in configuration hit a fatal error.\n";
// 37 characters.
constexpr const char* kRunFailedMessage = "error while running shell application";
}  // namespace

int process_entry(int argc, char** argv) {
  // The arguments are recorded before the runtime starts, so later code that needs the program's
  // own arguments can read them.
  platform::shell::set_process_arguments(argc, argv);
  // The runtime's status becomes main's exit status; startup_test shows it is 101 when app_main
  // ends by a fatal error.
  return platform::enter_language_runtime(app_main);
}

void app_main() { run_application(); }

platform::shell::Builder assemble_shell_builder() {
  using namespace platform::plugins;
  platform::shell::Builder builder = platform::shell::create_shell_builder();
  // The registration order is fixed; startup_test expects single-instance, deep-link, opener,
  // dialog, fs, in that order.
  builder.register_plugin(make_single_instance_plugin(handle_second_instance));
  builder.register_plugin(make_deep_link_plugin());
  builder.register_plugin(make_opener_plugin(OpenerOptions{.open_links_script = true}));
  builder.register_plugin(make_dialog_plugin());
  builder.register_plugin(make_file_system_plugin());
  builder.add_menu_event_callback(handle_menu_event);
  builder.set_setup_callback(setup_application);
  return builder;
}

platform::shell::BuiltInConfiguration build_configuration_on_context_thread(
    std::function<platform::shell::BuiltInConfiguration(platform::shell::EmbeddedPages)> build,
    std::size_t stack_size) {
  std::optional<platform::shell::BuiltInConfiguration> result;
  auto thread = platform::spawn_named_thread(
      kContextThreadName, stack_size,
      [&result, build = std::move(build), pages = make_embedded_pages()]() mutable {
        result.emplace(build(std::move(pages)));
      });
  if (!thread) platform::raise_fatal("unable to create thread with 8MiB stack: " + thread.error().display());
  // A failed join means build did not finish normally, so result stays empty and must not be read.
  if (!thread->join()) {
    std::fputs(kContextFailedLine, stderr);
    platform::exit_process(101);
  }
  // Reached only after a successful join, when emplace has filled result.
  return std::move(*result);
}

void run_application() {
  platform::shell::Builder builder = assemble_shell_builder();
  // The builder exists before the configuration thread runs; both are moved into the loop, whose
  // error is raised with kRunFailedMessage and ": " in front.
  platform::shell::BuiltInConfiguration config = build_configuration_on_context_thread(build_configuration);
  auto ran = platform::shell::run_event_loop(std::move(builder), std::move(config));
  if (!ran) platform::raise_fatal(std::string(kRunFailedMessage) + ": " + ran.error().display());
}

}  // namespace casewarden
