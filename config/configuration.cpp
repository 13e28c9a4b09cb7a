/*
 * Builds the shell's built-in configuration from compile-time constants and build-generated data:
 * product identity, the main window, deep-link and updater plugin settings, the embedded pages,
 * the icon and the permission grant. build_configuration puts these together, calling
 * make_main_window_settings and make_plugin_settings with the deployment's service origin. The
 * permission grant comes from the catalogue and from grant tables built for both deployment
 * origins. A parse failure does not come back as a value: unwrap hands it to raise_fatal.
 */
#include "config/configuration.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "config/permissions.h"
#include "platform/core/fatal.h"
#include "platform/shell/permissions.h"
#include "platform/values/semver.h"
#include "platform/values/url.h"

namespace casewarden::generated {
// Made at build time from dist/index.html and icons/32x32.png.
extern const std::uint8_t index_html_br[];
// Each size gives the byte count of the array declared just before it.
extern const std::size_t index_html_br_size;
extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
}  // namespace casewarden::generated

namespace casewarden {

namespace {

using namespace platform::shell;

constexpr std::string_view kProductName = "Casewarden";
constexpr std::string_view kProductVersion = "0.1.1";
constexpr std::string_view kAppIdentifier = "nl.casewarden.app";
constexpr std::string_view kPageSourceFolder = "../dist";
constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};
constexpr std::string_view kDeepLinkScheme = "casewarden";
constexpr std::string_view kStartPath = "/new";
constexpr std::string_view kUpdateEndpointPath = "/downloads/latest.json";
constexpr std::string_view kAuthors = "you";
constexpr std::string_view kDescription = "Desktop app";  // a placeholder of eleven characters
constexpr std::string_view kPackageName = "app";
constexpr std::uint32_t kIconSize = 32;

// The three fields come from macros set at build time, and the views point into string literals.
// That lets deployment_settings hand out a reference that never dangles.
constexpr DeploymentSettings kDeployment{CASEWARDEN_SERVICE_ORIGIN_TEXT, CASEWARDEN_SECOND_ORIGIN_TEXT,
                                         CASEWARDEN_UPDATER_PUBKEY_TEXT};

// Where the program's parse failures are reported.
platform::SourceLocation unwrap_location() { return {"src\\lib", 61, 14}; }

// On an error result, the error's display text goes to raise_fatal together with the fixed
// unwrap_location. Otherwise the value is moved out.
template <class T>
T unwrap(platform::Result<T> result) {
  if (!result) platform::raise_fatal(platform::unwrap_failed_message(result.error().display()), unwrap_location());
  return std::move(result).value();
}

// Produces
// {"deep-link":{"desktop":{"schemes":["casewarden"]}},"updater":{"endpoints":[origin+"/downloads/latest.json"],"pubkey":key}}.
// emplace leaves a key untouched if it already exists, so it relies on the map starting empty.
PluginSettings make_plugin_settings(std::string_view service_origin, std::string_view pubkey) {
  PluginSettings settings;
  nlohmann::json desktop = nlohmann::json::object();
  desktop["schemes"] = nlohmann::json::array({std::string(kDeepLinkScheme)});
  nlohmann::json deep_link = nlohmann::json::object();
  deep_link["desktop"] = std::move(desktop);
  settings.emplace("deep-link", std::move(deep_link));

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(service_origin) + std::string(kUpdateEndpointPath)});
  updater["pubkey"] = std::string(pubkey);
  settings.emplace("updater", std::move(updater));
  return settings;
}

}  // namespace

const DeploymentSettings& deployment_settings() { return kDeployment; }

// A single page whose span points at the generated static array, not at a copy. The other two
// arguments are left empty.
EmbeddedPages make_embedded_pages() {
  std::vector<EmbeddedPage> pages{
      {"/index.html", std::span<const std::uint8_t>(generated::index_html_br, generated::index_html_br_size)}};
  return EmbeddedPages(std::move(pages), {}, {});
}

WindowSettings make_main_window_settings(std::string_view service_origin, std::string_view product_name) {
  WindowSettings window;
  std::string start = std::string(service_origin) + std::string(kStartPath);
  window.url = WindowUrl{WindowUrl::External{unwrap(platform::Url::parse(start))}};
  window.min_width = 420;
  window.min_height = 600;
  window.title = std::string(product_name);
  window.width = 1280;
  window.height = 832;
  window.drag_drop_enabled = false;
  return window;
}

// The product version must also parse as a semantic version, so a bad kProductVersion is fatal at
// start-up. The pages are moved into a shared_ptr, so whoever holds the configuration shares one
// instance. The icon is passed as kIconSize square.
BuiltInConfiguration build_configuration(EmbeddedPages pages) {
  ApplicationConfiguration configuration;
  configuration.product_name = std::string(kProductName);
  configuration.main_binary_name = std::string(kProductName);
  configuration.product_version = std::string(kProductVersion);
  configuration.app_identifier = std::string(kAppIdentifier);
  configuration.window_list.push_back(make_main_window_settings(kDeployment.service_origin, kProductName));
  configuration.page_source_folder = std::string(kPageSourceFolder);
  configuration.bundle.icons.assign(std::begin(kBundleIcons), std::end(kBundleIcons));
  configuration.plugin_settings = make_plugin_settings(kDeployment.service_origin, kDeployment.updater_pubkey);

  auto embedded_pages = std::make_shared<EmbeddedPages>(std::move(pages));

  ProductInfo product_info{std::string(kProductName), unwrap(platform::SemVer::parse(kProductVersion)),
                           std::string(kAuthors), std::string(kDescription), std::string(kPackageName)};

  PermissionCatalogue catalogue = build_permission_catalogue();
  GrantTables tables = build_grant_tables(kDeployment.service_origin, kDeployment.second_origin);
  PermissionGrant grant = assemble_permission_grant(std::move(catalogue), std::move(tables));

  return BuiltInConfiguration{std::move(configuration), std::move(embedded_pages), std::move(product_info),
                              std::move(grant), Image{generated::window_icon_rgba, kIconSize, kIconSize}};
}

}  // namespace casewarden
