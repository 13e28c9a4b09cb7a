// The built-in configuration: everything the shell is started with, made from constants.
#pragma once

#include <string_view>

#include "platform/shell/configuration.h"

namespace casewarden {

// The pages built into the program: "/index.html", Brotli-compressed at build time.
platform::shell::EmbeddedPages make_embedded_pages();

// The whole record, in its fixed order. A value that does not parse is a fatal error.
platform::shell::BuiltInConfiguration build_configuration(platform::shell::EmbeddedPages pages);

// Window "main": its start page is service_origin + "/new" (fatal if that does not parse).
platform::shell::WindowSettings make_main_window_settings(std::string_view service_origin,
                                                          std::string_view product_name);

// The deployment settings this library was built with.
struct DeploymentSettings {
  std::string_view service_origin;
  std::string_view second_origin;
  std::string_view updater_pubkey;
};
const DeploymentSettings& deployment_settings();

}  // namespace casewarden
