// Installer hand-off: turns a verified update package into an installer file in a fresh folder
// and the command line it is started with, and starts it detached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::updater {

enum class PackageKind { Zip, Nsis, Msi };

// Decided from the leading bytes alone.
Result<PackageKind> detect_package_kind(std::span<const std::uint8_t> package);

// One start argument as the NSIS installer's command-line parser expects it.
std::string escape_nsis_argument(std::string_view argument);
// One start argument as it goes inside the quoted LAUNCHAPPARGS property.
std::string escape_msi_argument(std::string_view argument);

struct InstallerLaunch {
  std::filesystem::path folder;  // "{product}-{version}-updater-XXXXXX", kept once the installer started
  std::string program;           // the installer file (NSIS) or the installer tool (MSI)
  std::string parameters;        // all arguments in one text, joined with single blanks
  PackageKind kind = PackageKind::Nsis;  // of the installer that is started (never Zip)
  std::filesystem::path installer;       // the installer file inside `folder`
};

// Creates the folder in `temp_dir`, writes or unpacks the package and builds the command line.
// `start_arguments` are the process's own arguments without the program path. Nothing is started.
// On failure the folder is removed again, with whatever was written into it.
Result<InstallerLaunch> prepare_installer(std::string_view product_name, std::string_view version,
                                          std::span<const std::uint8_t> package,
                                          const std::vector<std::string>& start_arguments,
                                          const std::filesystem::path& temp_dir);

// Splits a parameter text into arguments by the rules of the Windows C runtime, so the installer
// sees the argument list it would see there.
std::vector<std::string> split_command_line(std::string_view parameters);

// Starts `launch.program` with the arguments of `launch.parameters` in a new session, not as a
// child of this process, with standard streams on /dev/null. Comes back once the program has
// started, or with the reason it could not: not found, not executable (a file system mounted
// noexec), of a format this system cannot run, or the start refused. A text file the system
// cannot run directly is run by /bin/sh, as the system's shell would; a binary one is not.
Result<void> launch_detached(const InstallerLaunch& launch);

}  // namespace platform::updater
