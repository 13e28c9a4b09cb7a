/*
 * Reads the updater's settings when the shell initializes the plug-in and keeps them for later
 * use. get_update_checker finds that plug-in on the main thread and builds a checker from its
 * settings plus the product name, version and process arguments. install_update prepares an
 * installer in the temporary directory, passing on the start arguments that follow the program
 * path. It launches the installer detached, and only once it has started does it run the exit
 * clean-up and end the process with status 0.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/core/fatal.h"
#include "platform/plugins/plugins.h"
#include "platform/updater/install.h"

namespace platform::plugins {

namespace {

class UpdaterPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  // A failed read returns its error before settings_ is touched, so the stored settings change
  // only on success.
  Result<void> initialize(shell::ApplicationHandle&, const nlohmann::json* settings) override {
    auto read = updater::read_updater_settings(settings);
    if (!read) return read.error();
    settings_ = std::move(read).value();
    return success();
  }

  const updater::UpdaterSettings& settings() const { return settings_; }

 private:
  updater::UpdaterSettings settings_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

Result<updater::UpdateChecker> get_update_checker(const shell::ApplicationHandle& app) {
  const UpdaterPlugin* plugin = nullptr;
  // find_plugin walks the plug-in lists unlocked, so the lookup runs on the main thread.
  // dynamic_cast yields null when "updater" names a plug-in of another type.
  auto found = app.run_on_main_thread([&] { plugin = dynamic_cast<const UpdaterPlugin*>(app.find_plugin("updater")); });
  if (!found) return found.error();
  if (!plugin) return Error{"the updater facility is not registered"};
  updater::CheckerOptions options;
  options.app_name = app.config().product_info.product_name;
  options.current_version = app.config().product_info.product_version;
  options.start_arguments = shell::process_arguments();
  return updater::make_update_checker(plugin->settings(), std::move(options));
}

Result<void> install_update(const shell::ApplicationHandle& app, const updater::AvailableUpdate& update,
                            std::vector<std::uint8_t> package) {
  std::vector<std::string> start_arguments;
  const auto& args = shell::process_arguments();
  // args[0] is the program path; only what follows it is handed to the installer.
  if (!args.empty()) start_arguments.assign(args.begin() + 1, args.end());
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return Error{ec.message()};
  auto launch = updater::prepare_installer(app.config().product_info.product_name, update.version, package,
                                           start_arguments, temp);
  package.clear();
  package.shrink_to_fit();
  if (!launch) return launch.error();
  // The clean-up releases the single-instance lock and closes the page's files, which cannot be
  // undone: it waits until the installer has started, so a failed start leaves the program whole.
  if (auto started = updater::launch_detached(*launch); !started) {
    std::error_code ignored;
    // Removes the prepared installer folder; a removal failure is ignored so the launch error is
    // what returns.
    std::filesystem::remove_all(launch->folder, ignored);
    return started.error();
  }
  app.run_exit_cleanup();
  exit_process(0);
}

}  // namespace platform::plugins
