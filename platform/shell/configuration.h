// What the shell is started with: everything fixed when the program is built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/embedded_pages.h"
#include "platform/shell/permissions.h"
#include "platform/shell/window_settings.h"
#include "platform/values/semver.h"

namespace platform::shell {

// Plug-in name to the JSON settings that facility reads when it is initialised.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

// Settings only the packaging reads; nothing consults them at run time.
struct BundleSettings {
  std::vector<std::string> icons;
};

struct ApplicationConfiguration {
  std::string product_name;
  std::string main_binary_name;  // the product name again; only the shell reads it
  std::string product_version;
  std::string app_identifier;
  std::vector<WindowSettings> window_list;
  std::string page_source_folder;
  BundleSettings bundle;
  PluginSettings plugin_settings;
};

struct ProductInfo {
  std::string product_name;
  platform::SemVer product_version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// RGBA, not premultiplied, rows top to bottom. The bytes are constant data of the program.
struct Image {
  const std::uint8_t* rgba = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct BuiltInConfiguration {
  ApplicationConfiguration configuration;
  std::shared_ptr<EmbeddedPages> embedded_pages;
  ProductInfo product_info;
  PermissionGrant permission_grant;
  Image default_window_icon;
};

}  // namespace platform::shell
