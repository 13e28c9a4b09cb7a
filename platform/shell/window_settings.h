// The settings one window is created from, with the value every key takes when it is absent, and
// the shell's reading of such a record from JSON under its serialized keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"
#include "platform/values/url.h"

namespace platform::shell {

// Where a window's page comes from.
struct WindowUrl {
  struct External {  // http or https
    Url url;
    bool operator==(const External&) const = default;
  };
  struct CustomProtocol {  // an absolute URL of any other scheme
    Url url;
    bool operator==(const CustomProtocol&) const = default;
  };
  struct EmbeddedPath {  // a path into the embedded pages
    std::string path;
    bool operator==(const EmbeddedPath&) const = default;
  };
  std::variant<External, CustomProtocol, EmbeddedPath> kind = EmbeddedPath{"index.html"};

  // An absolute URL is external for http and https and a custom protocol otherwise; any text
  // that is no absolute URL is an embedded path.
  static WindowUrl from_text(std::string_view text);

  const External* external() const { return std::get_if<External>(&kind); }
  const CustomProtocol* custom_protocol() const { return std::get_if<CustomProtocol>(&kind); }
  const EmbeddedPath* embedded_path() const { return std::get_if<EmbeddedPath>(&kind); }

  bool operator==(const WindowUrl&) const = default;
};

struct OverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverflowMargin&) const = default;
};
// On/off, or on with a margin.
using PreventOverflow = std::variant<bool, OverflowMargin>;

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

// Effect names and states belong to the backend that applies them; they are kept as given.
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

struct WindowSettings {
  std::string label = "main";
  bool create = true;
  WindowUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = std::string(kPlaceholderTitle);
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Position> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<Url> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  // The title of a window whose record names none.
  static constexpr std::string_view kPlaceholderTitle = "Untitled";

  // Reads a record from a JSON object; absent keys keep their defaults. Unknown names and a key
  // given under two of its names are errors.
  static Result<WindowSettings> from_json(const nlohmann::json& value);
  // As from_json, from JSON text; also refuses a name repeated within any object, which a parsed
  // JSON value can no longer show.
  static Result<WindowSettings> from_json_text(std::string_view text);

  // The 97 names the JSON reading accepts: each serialized key, and the kebab-case form of every
  // key of more than one word except "windowClassname", and "disable_input_accessory_view".
  static const std::vector<std::string_view>& accepted_names();

  bool operator==(const WindowSettings&) const = default;
};

}  // namespace platform::shell
