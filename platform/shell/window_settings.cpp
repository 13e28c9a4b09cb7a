/*
 * Turns a JSON window record into WindowSettings. from_json walks the object's members and looks
 * each name up in a NameIndex, which maps serialized, kebab-case and extra spellings to an entry
 * of kKeys. It then runs that entry's reader, which dispatches by the field's type to one of the
 * overloaded read functions. Each read either assigns its field or returns an Error quoting the
 * key as the record spelled it, and the first error ends the whole read. from_json_text parses
 * text first, watching parser events to refuse names repeated inside any object before the parsed
 * value merges them, then hands the value to from_json.
 */
#include "platform/shell/window_settings.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace platform::shell {

namespace {

using nlohmann::json;

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Names a value's JSON type for error messages. Signed, unsigned and floating numbers all read as
// "a number", so the wording does not depend on how a number was written.
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a text";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    // Reached for the library's remaining value types, such as binary and discarded values.
    default:
      return "an unsupported value";
  }
}

// Every field error shares this prefix; for example invalid("width", "too big") gives: invalid
// value for window setting "width": too big.
Error invalid(std::string_view name, std::string_view why) {
  return Error{"invalid value for window setting " + in_quotes(name) + ": " + std::string(why)};
}
// Builds the common type-mismatch message; for example a string given for "center" yields ...:
// expected a boolean, found a text.
Error expected(std::string_view name, std::string_view what, const json& found) {
  return invalid(name, "expected " + std::string(what) + ", found " + kind_of(found));
}

// Compares byte by byte, folding only ASCII A-Z. The four-iterator std::equal returns false when
// the lengths differ, so "Dark" matches "dark" but "darker" does not. Non-ASCII bytes must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Each reader fills its field from a value; name is the name the key was given under. Declared
// up front so that the reader of optional values finds every one.
Result<void> read(const json& v, std::string_view name, bool& out);
Result<void> read(const json& v, std::string_view name, double& out);
Result<void> read(const json& v, std::string_view name, std::string& out);
Result<void> read(const json& v, std::string_view name, WindowUrl& out);
Result<void> read(const json& v, std::string_view name, Url& out);
Result<void> read(const json& v, std::string_view name, std::filesystem::path& out);
Result<void> read(const json& v, std::string_view name, PreventOverflow& out);
Result<void> read(const json& v, std::string_view name, Position& out);
Result<void> read(const json& v, std::string_view name, Color& out);
Result<void> read(const json& v, std::string_view name, WindowEffects& out);
Result<void> read(const json& v, std::string_view name, std::array<std::uint8_t, 16>& out);
Result<void> read(const json& v, std::string_view name, Theme& out);
Result<void> read(const json& v, std::string_view name, TitleBarStyle& out);
Result<void> read(const json& v, std::string_view name, ScrollBarStyle& out);
Result<void> read(const json& v, std::string_view name, BackgroundThrottling& out);

Result<void> read(const json& v, std::string_view name, bool& out) {
  if (!v.is_boolean()) return expected(name, "a boolean", v);
  out = v.get<bool>();
  return success();
}

// Integer and floating JSON numbers are both accepted, so 800 and 800.5 each read.
Result<void> read(const json& v, std::string_view name, double& out) {
  if (!v.is_number()) return expected(name, "a number", v);
  out = v.get<double>();
  return success();
}

Result<void> read(const json& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  out = v.get<std::string>();
  return success();
}

// Reads a JSON integer into an unsigned type of any width, refusing floats (even 1.0), negatives
// and values above the type's maximum. For std::uint8_t the message says "a whole number from 0 to
// 255", and 256 is reported with its dumped text.
template <class Unsigned>
Result<void> read_unsigned(const json& v, std::string_view name, Unsigned& out) {
  constexpr auto max = std::numeric_limits<Unsigned>::max();
  std::string what = "a whole number from 0 to " + std::to_string(max);
  if (!v.is_number_integer()) return expected(name, what, v);
  // A signed JSON integer is negative only when its int64 value is, and an unsigned one never is.
  // Testing the sign before the upper bound keeps -1 from being read as a huge unsigned value.
  bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
  if (negative || v.get<std::uint64_t>() > max) return invalid(name, "expected " + what + ", found " + v.dump());
  out = static_cast<Unsigned>(v.get<std::uint64_t>());
  return success();
}

// An explicit null resets an optional field to absent instead of being a type error. Any other
// value goes to the reader of T, through a local, so a failed read leaves out unchanged.
template <class T>
Result<void> read(const json& v, std::string_view name, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  T value{};
  if (auto r = read(v, name, value); !r) return r;
  out = std::move(value);
  return success();
}

// Every text is accepted here; WindowUrl::from_text picks the kind, so text that does not parse as
// a URL becomes an embedded path, not an error.
Result<void> read(const json& v, std::string_view name, WindowUrl& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  out = WindowUrl::from_text(v.get_ref<const std::string&>());
  return success();
}

// Unlike the window URL, this URL must parse, and the parser's own error text becomes the reason
// in the message.
Result<void> read(const json& v, std::string_view name, Url& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  auto parsed = Url::parse(v.get_ref<const std::string&>());
  if (!parsed) return invalid(name, parsed.error().display());
  out = std::move(parsed).value();
  return success();
}

// Any text becomes a path; nothing here checks that it exists.
Result<void> read(const json& v, std::string_view name, std::filesystem::path& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  out = std::filesystem::path(v.get<std::string>());
  return success();
}

// Finds a required member of a nested object and points out at it. The error names the outer
// setting and the missing member, for example missing member "height", and out is left unchanged.
Result<void> member(const json& object, std::string_view name, const char* key, const json*& out) {
  auto it = object.find(key);
  if (it == object.end()) return invalid(name, std::string("missing member ") + in_quotes(key));
  out = &*it;
  return success();
}

// true or false selects the plain on/off alternative. An object must hold both width and height as
// 32-bit unsigned integers, so {"width": 10} fails on the missing height; other members of the
// object are ignored.
Result<void> read(const json& v, std::string_view name, PreventOverflow& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return success();
  }
  if (!v.is_object()) return expected(name, "a boolean or an object with \"width\" and \"height\"", v);
  OverflowMargin margin;
  const json* w = nullptr;
  const json* h = nullptr;
  // Both members are located before either is read, so a missing member is reported ahead of a bad
  // value.
  if (auto r = member(v, name, "width", w); !r) return r;
  if (auto r = member(v, name, "height", h); !r) return r;
  if (auto r = read_unsigned(*w, name, margin.width); !r) return r;
  if (auto r = read_unsigned(*h, name, margin.height); !r) return r;
  out = margin;
  return success();
}

// Accepts [x, y] or {"x": ..., "y": ...}; a list of any other length falls through to the error.
// Coordinates go straight into out, so a failure on y leaves x already written.
Result<void> read(const json& v, std::string_view name, Position& out) {
  const json* x = nullptr;
  const json* y = nullptr;
  if (v.is_array() && v.size() == 2) {
    x = &v[0];
    y = &v[1];
  } else if (v.is_object()) {
    if (auto r = member(v, name, "x", x); !r) return r;
    if (auto r = member(v, name, "y", y); !r) return r;
  } else {
    return expected(name, "a list of two numbers or an object with \"x\" and \"y\"", v);
  }
  if (auto r = read(*x, name, out.x); !r) return r;
  return read(*y, name, out.y);
}

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses RGB, RRGGBB or RRGGBBAA digits, with or without a leading #. Alpha stays 255 unless eight
// digits are given.
Result<void> read_hex_color(std::string_view text, std::string_view name, Color& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) {
    return invalid(name, "a colour text needs 3, 6 or 8 hexadecimal digits, found " + in_quotes(text));
  }
  std::vector<int> nibbles;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return invalid(name, "not a hexadecimal colour: " + in_quotes(text));
    nibbles.push_back(d);
  }
  std::uint8_t channels[4] = {0, 0, 0, 255};
  // The short form repeats each digit: 17 * d maps f to 255 and 8 to 136, so "#f80" reads as
  // "#ff8800".
  if (digits.size() == 3) {
    for (int i = 0; i < 3; ++i) channels[i] = static_cast<std::uint8_t>(nibbles[i] * 17);
  } else {
    // Six digits fill three channels and eight fill four, each from a digit pair; for example "80"
    // gives 8 * 16 + 0 = 128.
    for (std::size_t i = 0; i < digits.size() / 2; ++i) {
      channels[i] = static_cast<std::uint8_t>(nibbles[2 * i] * 16 + nibbles[2 * i + 1]);
    }
  }
  out = Color{channels[0], channels[1], channels[2], channels[3]};
  return success();
}

// Colours come as hex text, as a list [r, g, b] or [r, g, b, a], or as an object that must hold
// all four of red, green, blue and alpha. Every channel must lie from 0 to 255, and a
// three-element list keeps alpha at 255.
Result<void> read(const json& v, std::string_view name, Color& out) {
  if (v.is_string()) return read_hex_color(v.get_ref<const std::string&>(), name, out);
  std::uint8_t channels[4] = {0, 0, 0, 255};
  if (v.is_array()) {
    if (v.size() != 3 && v.size() != 4) return invalid(name, "a colour list needs 3 or 4 numbers");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = read_unsigned(v[i], name, channels[i]); !r) return r;
    }
  } else if (v.is_object()) {
    const char* keys[] = {"red", "green", "blue", "alpha"};
    for (int i = 0; i < 4; ++i) {
      const json* m = nullptr;
      if (auto r = member(v, name, keys[i], m); !r) return r;
      if (auto r = read_unsigned(*m, name, channels[i]); !r) return r;
    }
  } else {
    return expected(name, "a colour text, a list of numbers or an object", v);
  }
  out = Color{channels[0], channels[1], channels[2], channels[3]};
  return success();
}

// effects is required and must be a list of texts. state, radius and color are optional and go
// through the optional reader, so an explicit null leaves them absent. The object is built in a
// local, so out is replaced only when everything reads.
Result<void> read(const json& v, std::string_view name, WindowEffects& out) {
  if (!v.is_object()) return expected(name, "an object", v);
  const json* effects = nullptr;
  if (auto r = member(v, name, "effects", effects); !r) return r;
  if (!effects->is_array()) return expected(name, "a list of effect names", *effects);
  WindowEffects result;
  for (const json& e : *effects) {
    std::string effect;
    if (auto r = read(e, name, effect); !r) return r;
    result.effects.push_back(std::move(effect));
  }
  if (auto it = v.find("state"); it != v.end()) {
    if (auto r = read(*it, name, result.state); !r) return r;
  }
  if (auto it = v.find("radius"); it != v.end()) {
    if (auto r = read(*it, name, result.radius); !r) return r;
  }
  if (auto it = v.find("color"); it != v.end()) {
    if (auto r = read(*it, name, result.color); !r) return r;
  }
  out = std::move(result);
  return success();
}

// Needs exactly 16 integers, each from 0 to 255. Bytes are written into out as they are read, so a
// failure partway leaves the earlier ones set.
Result<void> read(const json& v, std::string_view name, std::array<std::uint8_t, 16>& out) {
  if (!v.is_array() || v.size() != 16) return invalid(name, "expected a list of 16 numbers from 0 to 255");
  for (std::size_t i = 0; i < 16; ++i) {
    if (auto r = read_unsigned(v[i], name, out[i]); !r) return r;
  }
  return success();
}

// Case-insensitive "dark" gives Dark. Any other text, including an unknown word, gives Light
// rather than an error.
Result<void> read(const json& v, std::string_view name, Theme& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  out = equals_ignoring_case(v.get_ref<const std::string&>(), "dark") ? Theme::Dark : Theme::Light;
  return success();
}

// Same lenient rule: "transparent" and "overlay" match in any case, and every other text gives
// Visible.
Result<void> read(const json& v, std::string_view name, TitleBarStyle& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  const auto& s = v.get_ref<const std::string&>();
  out = equals_ignoring_case(s, "transparent") ? TitleBarStyle::Transparent
        : equals_ignoring_case(s, "overlay")   ? TitleBarStyle::Overlay
                                               : TitleBarStyle::Visible;
  return success();
}

// Unlike theme and title bar style, matching here is exact and case-sensitive, and an unknown word
// is an error.
Result<void> read(const json& v, std::string_view name, ScrollBarStyle& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  const auto& s = v.get_ref<const std::string&>();
  if (s == "default") {
    out = ScrollBarStyle::Default;
  } else if (s == "fluentOverlay") {
    out = ScrollBarStyle::FluentOverlay;
  } else {
    return invalid(name, "unknown value " + in_quotes(s) + ", expected \"default\" or \"fluentOverlay\"");
  }
  return success();
}

// Exact, case-sensitive match against three words; anything else is an error listing them.
Result<void> read(const json& v, std::string_view name, BackgroundThrottling& out) {
  if (!v.is_string()) return expected(name, "a text", v);
  const auto& s = v.get_ref<const std::string&>();
  if (s == "disabled") {
    out = BackgroundThrottling::Disabled;
  } else if (s == "suspend") {
    out = BackgroundThrottling::Suspend;
  } else if (s == "throttle") {
    out = BackgroundThrottling::Throttle;
  } else {
    return invalid(name, "unknown value " + in_quotes(s) + ", expected \"disabled\", \"suspend\" or \"throttle\"");
  }
  return success();
}

using Reader = Result<void> (*)(const json&, std::string_view, WindowSettings&);

// One entry per settings field: its camelCase serialized name, the reader that stores into that
// field, whether a kebab-case spelling is also accepted, and an optional further spelling.
struct Key {
  std::string_view name;  // the serialized key
  Reader reader;
  bool kebab_alias;  // also accepted in kebab case
  std::string_view extra_alias = {};
};

// Wraps the field's type-specific read overload in a lambda that captures nothing, so it converts
// to the plain Reader pointer.
#define FIELD(member) [](const json& v, std::string_view n, WindowSettings& w) { return read(v, n, w.member); }

// In the record's order.
const Key kKeys[] = {
    {"label", FIELD(label), false},
    {"create", FIELD(create), false},
    {"url", FIELD(url), false},
    {"userAgent", FIELD(user_agent), true},
    {"dragDropEnabled", FIELD(drag_drop_enabled), true},
    {"center", FIELD(center), false},
    {"x", FIELD(x), false},
    {"y", FIELD(y), false},
    {"width", FIELD(width), false},
    {"height", FIELD(height), false},
    {"minWidth", FIELD(min_width), true},
    {"minHeight", FIELD(min_height), true},
    {"maxWidth", FIELD(max_width), true},
    {"maxHeight", FIELD(max_height), true},
    {"preventOverflow", FIELD(prevent_overflow), true},
    {"resizable", FIELD(resizable), false},
    {"maximizable", FIELD(maximizable), false},
    {"minimizable", FIELD(minimizable), false},
    {"closable", FIELD(closable), false},
    {"title", FIELD(title), false},
    {"fullscreen", FIELD(fullscreen), false},
    {"focus", FIELD(focus), false},
    {"focusable", FIELD(focusable), false},
    {"transparent", FIELD(transparent), false},
    {"maximized", FIELD(maximized), false},
    {"visible", FIELD(visible), false},
    {"decorations", FIELD(decorations), false},
    {"alwaysOnBottom", FIELD(always_on_bottom), true},
    {"alwaysOnTop", FIELD(always_on_top), true},
    {"visibleOnAllWorkspaces", FIELD(visible_on_all_workspaces), true},
    {"contentProtected", FIELD(content_protected), true},
    {"skipTaskbar", FIELD(skip_taskbar), true},
    {"windowClassname", FIELD(window_classname), false},
    {"theme", FIELD(theme), false},
    {"titleBarStyle", FIELD(title_bar_style), true},
    {"trafficLightPosition", FIELD(traffic_light_position), true},
    {"hiddenTitle", FIELD(hidden_title), true},
    {"acceptFirstMouse", FIELD(accept_first_mouse), true},
    {"tabbingIdentifier", FIELD(tabbing_identifier), true},
    {"additionalBrowserArgs", FIELD(additional_browser_args), true},
    {"shadow", FIELD(shadow), false},
    {"windowEffects", FIELD(window_effects), true},
    {"incognito", FIELD(incognito), false},
    {"parent", FIELD(parent), false},
    {"proxyUrl", FIELD(proxy_url), true},
    {"zoomHotkeysEnabled", FIELD(zoom_hotkeys_enabled), true},
    {"browserExtensionsEnabled", FIELD(browser_extensions_enabled), true},
    {"useHttpsScheme", FIELD(use_https_scheme), true},
    {"devtools", FIELD(devtools), false},
    {"backgroundColor", FIELD(background_color), true},
    {"backgroundThrottling", FIELD(background_throttling), true},
    {"javascriptDisabled", FIELD(javascript_disabled), true},
    {"allowLinkPreview", FIELD(allow_link_preview), true},
    {"disableInputAccessoryView", FIELD(disable_input_accessory_view), true, "disable_input_accessory_view"},
    {"dataDirectory", FIELD(data_directory), true},
    {"dataStoreIdentifier", FIELD(data_store_identifier), true},
    {"scrollBarStyle", FIELD(scroll_bar_style), true},
    {"activityName", FIELD(activity_name), true},
    {"createdByActivityName", FIELD(created_by_activity_name), true},
    {"requestedBySceneIdentifier", FIELD(requested_by_scene_identifier), true},
    {"generalAutofillEnabled", FIELD(general_autofill_enabled), true},
};

#undef FIELD

constexpr std::size_t kKeyCount = std::size(kKeys);

// Puts a dash before each ASCII capital and lowers it, so "minWidth" gives "min-width". A name
// without capitals comes back unchanged.
std::string kebab_case(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Maps every accepted spelling to its index in kKeys. names holds views: serialized names and
// extra aliases view static literals, and kebab aliases view the strings in storage.
struct NameIndex {
  std::vector<std::string> storage;                             // the generated aliases
  std::vector<std::pair<std::string_view, std::size_t>> names;  // accepted name -> key index
  std::vector<std::string_view> accepted;

  NameIndex() {
    storage.reserve(kKeyCount);
    // storage is filled completely before any view into it is taken, since a later push_back could
    // move its strings and leave views dangling.
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      if (kKeys[i].kebab_alias) storage.push_back(kebab_case(kKeys[i].name));
    }
    // alias walks storage in the same key order as the loop that filled it, pairing each kebab
    // string with its own key.
    std::size_t alias = 0;
    // names is ordered as serialized names, then kebab aliases, then extra aliases, and accepted
    // repeats that order.
    for (std::size_t i = 0; i < kKeyCount; ++i) names.emplace_back(kKeys[i].name, i);
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      if (kKeys[i].kebab_alias) names.emplace_back(storage[alias++], i);
    }
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      if (!kKeys[i].extra_alias.empty()) names.emplace_back(kKeys[i].extra_alias, i);
    }
    for (const auto& [name, index] : names) accepted.push_back(name);
  }

  // Linear search with exact, case-sensitive comparison, returning the key's index or nullopt for
  // an unknown spelling.
  std::optional<std::size_t> find(std::string_view name) const {
    for (const auto& [n, index] : names) {
      if (n == name) return index;
    }
    return std::nullopt;
  }
};

// Built on first use and then shared; a function-local static is initialized only once, even when
// the first calls are concurrent.
const NameIndex& name_index() {
  static const NameIndex index;
  return index;
}

}  // namespace

// Text that Url::parse refuses is kept unchanged as an embedded path. A parsed URL is External
// only when scheme() returns exactly "http" or "https", and a CustomProtocol for every other
// scheme.
WindowUrl WindowUrl::from_text(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) return WindowUrl{EmbeddedPath{std::string(text)}};
  std::string scheme = parsed->scheme();
  if (scheme == "http" || scheme == "https") return WindowUrl{External{std::move(parsed).value()}};
  return WindowUrl{CustomProtocol{std::move(parsed).value()}};
}

const std::vector<std::string_view>& WindowSettings::accepted_names() { return name_index().accepted; }

// Members are handled in the object's iteration order, and the first error ends the read with no
// partial result. given_as records the spelling each key arrived under, so "minWidth" and
// "min-width" in one record are refused, naming both spellings.
Result<WindowSettings> WindowSettings::from_json(const json& value) {
  if (!value.is_object()) return Error{"a window record must be a JSON object, found " + kind_of(value)};
  const NameIndex& index = name_index();
  WindowSettings settings;
  std::vector<std::string> given_as(kKeyCount);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& name = it.key();
    auto key = index.find(name);
    if (!key) return Error{"unknown window setting " + in_quotes(name)};
    if (!given_as[*key].empty()) {
      return Error{"window setting " + in_quotes(kKeys[*key].name) + " is given more than once (as " +
                   in_quotes(given_as[*key]) + " and " + in_quotes(name) + ")"};
    }
    given_as[*key] = name;
    // The reader gets the spelling actually used, so its messages quote the name as the record
    // wrote it.
    if (auto r = kKeys[*key].reader(*it, name, settings); !r) return r.error();
  }
  return settings;
}

// The parser calls watch for each event. open_objects keeps the names seen in every object still
// open, innermost last. Size one means the record itself, and any deeper object lies inside a
// setting, which record_key names for the message.
Result<WindowSettings> WindowSettings::from_json_text(std::string_view text) {
  // A parsed value keeps only the last of repeated names, so they are caught while parsing.
  std::vector<std::set<std::string>> open_objects;
  std::string record_key;  // the record's key that the parser is inside of
  std::optional<Error> repeated;
  json::parser_callback_t watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    // After the first repeat the parse is simply let run; returning true keeps every value, and
    // only that first repeat is reported.
    if (repeated) return true;
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open_objects.empty()) break;
        const auto& name = parsed.get_ref<const std::string&>();
        // insert reports false in .second when this object already held the name.
        bool fresh = open_objects.back().insert(name).second;
        if (open_objects.size() == 1) {
          if (!fresh) repeated = Error{"window setting " + in_quotes(name) + " is given more than once"};
          record_key = name;
        } else if (!fresh) {
          repeated = Error{"member " + in_quotes(name) + " is given more than once in window setting " +
                           in_quotes(record_key)};
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  json value;
  try {
    // A syntax error throws even after a repeat was noted, so malformed JSON is reported ahead of
    // repeated names.
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.N] " prefix.
    std::string_view what = e.what();
    // Removes everything up to and including the first "] ", leaving only the library's
    // description of the syntax error.
    if (auto close = what.find("] "); close != std::string_view::npos && what.starts_with("[json.")) {
      what.remove_prefix(close + 2);
    }
    return Error{"the window record is no valid JSON: " + std::string(what)};
  }
  // Repeats are reported only once the text has parsed.
  if (repeated) return *repeated;
  return from_json(value);
}

}  // namespace platform::shell
