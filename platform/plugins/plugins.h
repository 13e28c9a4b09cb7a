// The facilities the program registers with the shell, and the operations it calls on them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/application.h"
#include "platform/updater/updater.h"

namespace platform::plugins {

// ---- Single instance ----
using SecondInstanceCallback =
    std::function<void(shell::ApplicationHandle&, std::vector<std::string> arguments, std::string working_directory)>;
std::unique_ptr<shell::Plugin> make_single_instance_plugin(SecondInstanceCallback callback);

// ---- Deep links ----
// The deep-link facility's state, stored in the application state when it is initialised.
class DeepLinkState {
 public:
  explicit DeepLinkState(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::vector<std::string> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }
  // Stores the links and announces them while the lock is held.
  void set_current(std::vector<std::string> links, const std::function<void()>& announce);

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};
std::unique_ptr<shell::Plugin> make_deep_link_plugin();
// A lone link of a configured scheme after the program path becomes the current link and is
// announced to the page as "deep-link://new-url"; anything else changes nothing.
void hand_arguments_to_deep_link(const shell::ApplicationHandle& app, DeepLinkState& state,
                                 const std::vector<std::string>& arguments);

// ---- Opener, dialogs, file system ----
struct OpenerOptions {
  bool open_links_script = true;  // sends link clicks that would open a new window to the opener
};
std::unique_ptr<shell::Plugin> make_opener_plugin(OpenerOptions options);
std::unique_ptr<shell::Plugin> make_dialog_plugin();
std::unique_ptr<shell::Plugin> make_file_system_plugin();

// ---- Updates ----
std::unique_ptr<shell::Plugin> make_updater_plugin();
Result<updater::UpdateChecker> get_update_checker(const shell::ApplicationHandle& app);
// Writes the package's installer out, starts the installer, runs the exit clean-up and ends the
// process with status 0; comes back only with an error, the program untouched when the
// installer could not be started.
Result<void> install_update(const shell::ApplicationHandle& app, const updater::AvailableUpdate& update,
                            std::vector<std::uint8_t> package);

}  // namespace platform::plugins
