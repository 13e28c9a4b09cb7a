/*
 * Tests how WindowSettings reads a window record from JSON text or a json value: the defaults of a
 * nearly empty record, the camelCase and kebab-case names of each key, the full list of accepted
 * names, the error texts for unknown and repeated names, and the accepted and rejected forms of
 * each value. must_read and read_error wrap from_json_text, record a failure on the unexpected
 * outcome and still return something, so table-driven loops run every case. Expected records are a
 * default WindowSettings changed only in the stated fields and compared whole, so a stray change
 * to any other field fails. The last test checks which WindowUrl kind from_text picks.
 */
#include "platform/shell/window_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using namespace platform::shell;
using nlohmann::json;

// On a read error, records the failure with the text and error, then returns defaults so the
// caller's comparison still runs.
WindowSettings must_read(const std::string& text) {
  auto r = WindowSettings::from_json_text(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : WindowSettings{};
}

// Returns the error's display text, or an empty string after recording a failure when the record
// was read without error.
std::string read_error(const std::string& text) {
  auto r = WindowSettings::from_json_text(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().display();
}

TEST(WindowSettingsDefaults, ARecordWithOnlyALabel) {
  WindowSettings w = must_read(R"({"label": "other"})");
  EXPECT_EQ(w.label, "other");
  EXPECT_TRUE(w.create);
  // A missing url defaults to the embedded path index.html, without a leading slash.
  ASSERT_NE(w.url.embedded_path(), nullptr);
  EXPECT_EQ(w.url.embedded_path()->path, "index.html");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // The default title is kPlaceholderTitle; the configuration test uses it to show the main
  // window's title was set.
  EXPECT_EQ(w.title, WindowSettings::kPlaceholderTitle);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
  // Every optional key is absent.
  EXPECT_FALSE(w.user_agent || w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height ||
               w.prevent_overflow || w.window_classname || w.theme || w.traffic_light_position ||
               w.tabbing_identifier || w.additional_browser_args || w.window_effects || w.parent || w.proxy_url ||
               w.devtools || w.background_color || w.background_throttling || w.data_directory ||
               w.data_store_identifier || w.activity_name || w.created_by_activity_name ||
               w.requested_by_scene_identifier);
  // Comparing with a default record changed only in label also covers fields not named above.
  WindowSettings expected;
  expected.label = "other";
  EXPECT_EQ(w, expected);
  // An empty object reads with the default label main.
  EXPECT_EQ(must_read("{}").label, "main");
}

// Every boolean key: its default, and that both of its names set exactly its own field.
struct BooleanKey {
  // The camelCase name; kebab() derives the second name from it.
  const char* name;
  // A pointer to member, so one loop can read and set any boolean field of a WindowSettings.
  bool WindowSettings::*field;
  // The value a default-constructed WindowSettings must hold.
  bool default_value;
};
// Each key is later written with the opposite of its default, so its effect shows in the
// comparison.
const BooleanKey kBooleanKeys[] = {
    {"create", &WindowSettings::create, true},
    {"dragDropEnabled", &WindowSettings::drag_drop_enabled, true},
    {"center", &WindowSettings::center, false},
    {"resizable", &WindowSettings::resizable, true},
    {"maximizable", &WindowSettings::maximizable, true},
    {"minimizable", &WindowSettings::minimizable, true},
    {"closable", &WindowSettings::closable, true},
    {"fullscreen", &WindowSettings::fullscreen, false},
    {"focus", &WindowSettings::focus, true},
    {"focusable", &WindowSettings::focusable, true},
    {"transparent", &WindowSettings::transparent, false},
    {"maximized", &WindowSettings::maximized, false},
    {"visible", &WindowSettings::visible, true},
    {"decorations", &WindowSettings::decorations, true},
    {"alwaysOnBottom", &WindowSettings::always_on_bottom, false},
    {"alwaysOnTop", &WindowSettings::always_on_top, false},
    {"visibleOnAllWorkspaces", &WindowSettings::visible_on_all_workspaces, false},
    {"contentProtected", &WindowSettings::content_protected, false},
    {"skipTaskbar", &WindowSettings::skip_taskbar, false},
    {"hiddenTitle", &WindowSettings::hidden_title, false},
    {"acceptFirstMouse", &WindowSettings::accept_first_mouse, false},
    {"shadow", &WindowSettings::shadow, true},
    {"incognito", &WindowSettings::incognito, false},
    {"zoomHotkeysEnabled", &WindowSettings::zoom_hotkeys_enabled, false},
    {"browserExtensionsEnabled", &WindowSettings::browser_extensions_enabled, false},
    {"useHttpsScheme", &WindowSettings::use_https_scheme, false},
    {"javascriptDisabled", &WindowSettings::javascript_disabled, false},
    {"allowLinkPreview", &WindowSettings::allow_link_preview, true},
    {"disableInputAccessoryView", &WindowSettings::disable_input_accessory_view, false},
    {"generalAutofillEnabled", &WindowSettings::general_autofill_enabled, true},
};

// Turns camelCase into kebab-case by putting a hyphen before each capital and lowering it:
// dragDropEnabled gives drag-drop-enabled, and a name with no capitals, such as center, comes back
// unchanged.
std::string kebab(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      // Adding the distance from 'A' to 'a' lowers an ASCII capital.
      out += static_cast<char>(c + ('a' - 'A'));
    } else {
      out += c;
    }
  }
  return out;
}

TEST(WindowSettingsDefaults, EveryBooleanKeyUnderEachOfItsNames) {
  for (const auto& key : kBooleanKeys) {
    WindowSettings defaults;
    EXPECT_EQ(defaults.*key.field, key.default_value) << key.name;

    std::vector<std::string> names{key.name};
    // A one-word key has only one name, so it is tried once.
    if (kebab(key.name) != key.name) names.push_back(kebab(key.name));
    for (const auto& name : names) {
      WindowSettings expected;
      expected.*key.field = !key.default_value;
      // The inner braces make a one-member object, with the key written as the opposite of its
      // default.
      json record{{name, !key.default_value}};
      // The read record must differ from the defaults only in this field, so the name sets its own
      // field and no other.
      EXPECT_EQ(must_read(record.dump()), expected) << name;
    }
  }
  // disableInputAccessoryView also takes a snake_case name, which kebab() does not make, so it is
  // tried on its own.
  WindowSettings expected;
  expected.disable_input_accessory_view = true;
  EXPECT_EQ(must_read(R"({"disable_input_accessory_view": true})"), expected);
}

TEST(WindowSettingsNames, NinetySevenAcceptedNames) {
  const auto& names = WindowSettings::accepted_names();
  EXPECT_EQ(names.size(), 97u);
  // A set drops duplicates, so equal sizes mean no name is listed twice.
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char* name : {"label", "windowClassname", "min-width", "drag-drop-enabled", "use-https-scheme",
                           "proxy-url", "requested-by-scene-identifier", "disable_input_accessory_view",
                           "disable-input-accessory-view", "general-autofill-enabled"}) {
    EXPECT_EQ(unique.count(name), 1u) << name;
  }
  // windowClassname is accepted only in camelCase; its kebab form is not listed.
  EXPECT_EQ(unique.count("window-classname"), 0u);
}

TEST(WindowSettingsNames, EveryAcceptedNameReachesItsReader) {
  // An empty object is the wrong form for every key, so each name must fail on its value, not as
  // an unknown name.
  for (std::string_view name : WindowSettings::accepted_names()) {
    json record{{std::string(name), json::object()}};
    std::string error = read_error(record.dump());
    // rfind at position 0 tests that the error starts with this prefix.
    EXPECT_EQ(error.rfind("invalid value for window setting \"" + std::string(name) + "\"", 0), 0u) << error;
  }
}

TEST(WindowSettingsNames, OtherNamesAndRepeatsAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Unknown names are matched exactly: snake_case drag_drop_enabled, capitalised DragDropEnabled,
  // hyphenless minwidth and the empty name all fail. Repeats are caught across both spellings of
  // one key, naming both in the order shown, and inside a nested object too. A record that is not
  // an object names the kind found.
  const Case cases[] = {
      {R"({"window-classname": "x"})", R"(unknown window setting "window-classname")"},
      {R"({"drag_drop_enabled": true})", R"(unknown window setting "drag_drop_enabled")"},
      {R"({"DragDropEnabled": true})", R"(unknown window setting "DragDropEnabled")"},
      {R"({"minwidth": 1})", R"(unknown window setting "minwidth")"},
      {R"({"": 1})", R"(unknown window setting "")"},
      {R"({"label": "a", "label": "b"})", R"(window setting "label" is given more than once)"},
      {R"({"minWidth": 1, "min-width": 2})",
       R"(window setting "minWidth" is given more than once (as "min-width" and "minWidth"))"},
      {R"({"disableInputAccessoryView": true, "disable_input_accessory_view": true})",
       R"(window setting "disableInputAccessoryView" is given more than once (as "disableInputAccessoryView" and "disable_input_accessory_view"))"},
      {R"({"backgroundColor": {"red": 1, "green": 2, "blue": 3, "alpha": 4, "red": 5}})",
       R"(member "red" is given more than once in window setting "backgroundColor")"},
      {"[]", "a window record must be a JSON object, found a list"},
      {"null", "a window record must be a JSON object, found null"},
  };
  // Each text must give exactly its error message.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  // A repeated name is found by position in the text, not by its value.
  EXPECT_EQ(read_error(R"({"width": 800, "height": 600, "width": 800})"),
            R"(window setting "width" is given more than once)");
  // The same member name in different objects is no repeat.
  WindowSettings w = must_read(
      R"({"x": 1, "trafficLightPosition": {"x": 2, "y": 3}, "backgroundColor": {"red": 1, "green": 2, "blue": 3, "alpha": 4},
          "windowEffects": {"effects": [], "color": {"red": 5, "green": 6, "blue": 7, "alpha": 8}}})");
  // x at top level and x inside trafficLightPosition are in different objects, so both are read.
  EXPECT_EQ(w.x, 1);
  EXPECT_EQ(w.traffic_light_position, (Position{2, 3}));
  EXPECT_EQ(w.window_effects->color, (Color{5, 6, 7, 8}));

  // Malformed JSON gets a fixed prefix, and the message must not show the JSON library's exception
  // name.
  std::string syntax = read_error(R"({"width": })");
  EXPECT_EQ(syntax.rfind("the window record is no valid JSON: ", 0), 0u) << syntax;
  EXPECT_EQ(syntax.find("json.exception"), std::string::npos) << syntax;
}

// Accepted forms: the record read, compared whole with the defaults changed as stated.
struct FormCase {
  // The JSON text of the record.
  const char* text;
  // Applies the expected changes to a default WindowSettings.
  std::function<void(WindowSettings&)> change;
};

// Parses a URL for an expected value, recording a failure and returning a default Url if it does
// not parse.
platform::Url url(const char* text) {
  auto r = platform::Url::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : platform::Url{};
}

TEST(WindowSettingsForms, AcceptedForms) {
  using W = WindowSettings;
  // http and https become External with scheme and host lowered and a slash path added; other
  // schemes become CustomProtocol; text with no scheme, even empty, is an embedded path. Theme and
  // title-bar style match in any case and fall back to Light and Visible on unknown text. Colours
  // take 3, 6 or 8 hex digits with or without #, a list of 3 or 4 numbers, or a four-member
  // object.
  const FormCase cases[] = {
      {R"({"url": "https://casewarden.example/new"})",
       [](W& w) { w.url = WindowUrl{WindowUrl::External{url("https://casewarden.example/new")}}; }},
      {R"({"url": "HTTP://Casewarden.Example"})",
       [](W& w) { w.url = WindowUrl{WindowUrl::External{url("http://casewarden.example/")}}; }},
      {R"({"url": "casewarden://open/x"})",
       [](W& w) { w.url = WindowUrl{WindowUrl::CustomProtocol{url("casewarden://open/x")}}; }},
      {R"({"url": "about:blank"})", [](W& w) { w.url = WindowUrl{WindowUrl::CustomProtocol{url("about:blank")}}; }},
      {R"({"url": "index.html"})", [](W& w) { w.url = WindowUrl{WindowUrl::EmbeddedPath{"index.html"}}; }},
      {R"({"url": "/pages/a.html"})", [](W& w) { w.url = WindowUrl{WindowUrl::EmbeddedPath{"/pages/a.html"}}; }},
      {R"({"url": ""})", [](W& w) { w.url = WindowUrl{WindowUrl::EmbeddedPath{""}}; }},
      {R"({"x": -10.5, "y": 0, "width": 1e3, "height": 1, "min-width": 2, "minHeight": 3, "maxWidth": 4, "max-height": 5})",
       [](W& w) {
         // Negative and fractional positions are kept as given.
         w.x = -10.5;
         w.y = 0;
         // 1e3 is accepted as a number and stored as 1000.
         w.width = 1000;
         w.height = 1;
         w.min_width = 2;
         w.min_height = 3;
         w.max_width = 4;
         w.max_height = 5;
       }},
      {R"({"x": null, "minWidth": null, "userAgent": null, "theme": null, "devtools": null})", [](W&) {}},
      {R"({"title": "T", "user-agent": "UA", "windowClassname": "cls", "parent": "main", "tabbing-identifier": "t",
          "additionalBrowserArgs": "--a", "activityName": "a", "created-by-activity-name": "b",
          "requestedBySceneIdentifier": "c"})",
       [](W& w) {
         w.title = "T";
         w.user_agent = "UA";
         w.window_classname = "cls";
         w.parent = "main";
         w.tabbing_identifier = "t";
         w.additional_browser_args = "--a";
         w.activity_name = "a";
         w.created_by_activity_name = "b";
         w.requested_by_scene_identifier = "c";
       }},
      {R"({"preventOverflow": true})", [](W& w) { w.prevent_overflow = PreventOverflow{true}; }},
      {R"({"prevent-overflow": false})", [](W& w) { w.prevent_overflow = PreventOverflow{false}; }},
      {R"({"preventOverflow": {"width": 0, "height": 4294967295}})",
       [](W& w) {
         // The height is the top of the unsigned 32-bit range; one more is rejected in the next
         // test.
         w.prevent_overflow = PreventOverflow{OverflowMargin{0, 4294967295u}};
       }},
      {R"({"theme": "dark"})", [](W& w) { w.theme = Theme::Dark; }},
      {R"({"theme": "DaRk"})", [](W& w) { w.theme = Theme::Dark; }},
      {R"({"theme": "light"})", [](W& w) { w.theme = Theme::Light; }},
      {R"({"theme": "solarized"})", [](W& w) { w.theme = Theme::Light; }},
      {R"({"titleBarStyle": "Overlay"})", [](W& w) { w.title_bar_style = TitleBarStyle::Overlay; }},
      {R"({"title-bar-style": "overlay"})", [](W& w) { w.title_bar_style = TitleBarStyle::Overlay; }},
      {R"({"titleBarStyle": "TRANSPARENT"})", [](W& w) { w.title_bar_style = TitleBarStyle::Transparent; }},
      {R"({"titleBarStyle": "hidden"})", [](W& w) { w.title_bar_style = TitleBarStyle::Visible; }},
      {R"({"scrollBarStyle": "fluentOverlay"})", [](W& w) { w.scroll_bar_style = ScrollBarStyle::FluentOverlay; }},
      {R"({"scroll-bar-style": "default"})", [](W&) {}},
      {R"({"backgroundThrottling": "disabled"})",
       [](W& w) { w.background_throttling = BackgroundThrottling::Disabled; }},
      {R"({"background-throttling": "suspend"})",
       [](W& w) { w.background_throttling = BackgroundThrottling::Suspend; }},
      {R"({"backgroundThrottling": "throttle"})",
       [](W& w) { w.background_throttling = BackgroundThrottling::Throttle; }},
      {R"({"backgroundColor": "#fA0"})",
       [](W& w) {
         // Each of the three digits is doubled, so f, A and 0 give 0xff, 0xaa and 0x00, with alpha
         // 255.
         w.background_color = Color{0xff, 0xaa, 0x00, 0xff};
       }},
      {R"({"backgroundColor": "102030"})",
       [](W& w) {
         w.background_color = Color{0x10, 0x20, 0x30, 0xff};
       }},
      {R"({"backgroundColor": "#10203040"})",
       [](W& w) {
         // With eight digits the last pair, 0x40, is the alpha.
         w.background_color = Color{0x10, 0x20, 0x30, 0x40};
       }},
      {R"({"backgroundColor": [1, 2, 3]})",
       [](W& w) {
         // A list of three numbers gets alpha 255.
         w.background_color = Color{1, 2, 3, 255};
       }},
      {R"({"background-color": [1, 2, 3, 0]})",
       [](W& w) {
         w.background_color = Color{1, 2, 3, 0};
       }},
      {R"({"backgroundColor": {"red": 255, "green": 0, "blue": 128, "alpha": 7}})",
       [](W& w) {
         w.background_color = Color{255, 0, 128, 7};
       }},
      {R"({"trafficLightPosition": [1.5, -2]})",
       [](W& w) {
         w.traffic_light_position = Position{1.5, -2};
       }},
      {R"({"traffic-light-position": {"x": 3, "y": 4}})",
       [](W& w) {
         w.traffic_light_position = Position{3, 4};
       }},
      {R"({"windowEffects": {"effects": ["mica", "blur"], "state": "active", "radius": 4, "color": [1, 2, 3]}})",
       [](W& w) {
         // The radius 4 is stored as a double, and the three-number colour gets alpha 255.
         w.window_effects = WindowEffects{{"mica", "blur"}, "active", 4.0, Color{1, 2, 3, 255}};
       }},
      {R"({"window-effects": {"effects": [], "state": null}})", [](W& w) { w.window_effects = WindowEffects{}; }},
      {R"({"dataStoreIdentifier": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]})",
       [](W& w) {
         // Exactly 16 numbers from 0 to 255 make the identifier.
         w.data_store_identifier = std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
       }},
      {R"({"proxyUrl": "http://proxy.example:8080"})", [](W& w) { w.proxy_url = url("http://proxy.example:8080"); }},
      {R"({"data-directory": "/var/lib/x"})", [](W& w) { w.data_directory = std::filesystem::path("/var/lib/x"); }},
      {R"({"devtools": false})", [](W& w) { w.devtools = false; }},
  };
  // Each case starts from defaults, so a case whose change does nothing, like the record of nulls,
  // requires the read record to equal the defaults.
  for (const auto& c : cases) {
    WindowSettings expected;
    c.change(expected);
    EXPECT_EQ(must_read(c.text), expected) << c.text;
  }
}

TEST(WindowSettingsForms, WrongFormsAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each message names the key as written and states the form expected; null is refused for keys
  // such as width, url, title and titleBarStyle, while the optional keys took null in the previous
  // test. Scroll-bar style and throttling match only the exact spelling, and out-of-range numbers,
  // fractions and wrong list lengths each get their own message.
  const Case cases[] = {
      {R"({"width": "800"})", R"(invalid value for window setting "width": expected a number, found a text)"},
      {R"({"width": null})", R"(invalid value for window setting "width": expected a number, found null)"},
      {R"({"create": 1})", R"(invalid value for window setting "create": expected a boolean, found a number)"},
      {R"({"drag-drop-enabled": "false"})",
       R"(invalid value for window setting "drag-drop-enabled": expected a boolean, found a text)"},
      {R"({"url": null})", R"(invalid value for window setting "url": expected a text, found null)"},
      {R"({"title": null})", R"(invalid value for window setting "title": expected a text, found null)"},
      {R"({"titleBarStyle": null})",
       R"(invalid value for window setting "titleBarStyle": expected a text, found null)"},
      {R"({"scrollBarStyle": "Default"})",
       R"(invalid value for window setting "scrollBarStyle": unknown value "Default", expected "default" or "fluentOverlay")"},
      {R"({"scrollBarStyle": "fluentoverlay"})",
       R"(invalid value for window setting "scrollBarStyle": unknown value "fluentoverlay", expected "default" or "fluentOverlay")"},
      {R"({"backgroundThrottling": "Suspend"})",
       R"(invalid value for window setting "backgroundThrottling": unknown value "Suspend", expected "disabled", "suspend" or "throttle")"},
      {R"({"backgroundColor": "#12345"})",
       R"(invalid value for window setting "backgroundColor": a colour text needs 3, 6 or 8 hexadecimal digits, found "#12345")"},
      {R"({"backgroundColor": "#ggg"})",
       R"(invalid value for window setting "backgroundColor": not a hexadecimal colour: "#ggg")"},
      {R"({"backgroundColor": "##fffff"})",
       R"(invalid value for window setting "backgroundColor": not a hexadecimal colour: "##fffff")"},
      {R"({"backgroundColor": [1, 2]})",
       R"(invalid value for window setting "backgroundColor": a colour list needs 3 or 4 numbers)"},
      {R"({"backgroundColor": [256, 0, 0]})",
       R"(invalid value for window setting "backgroundColor": expected a whole number from 0 to 255, found 256)"},
      {R"({"backgroundColor": [-1, 0, 0]})",
       R"(invalid value for window setting "backgroundColor": expected a whole number from 0 to 255, found -1)"},
      {R"({"backgroundColor": [1.5, 0, 0]})",
       R"(invalid value for window setting "backgroundColor": expected a whole number from 0 to 255, found a number)"},
      {R"({"backgroundColor": {"red": 1, "green": 2, "blue": 3}})",
       R"(invalid value for window setting "backgroundColor": missing member "alpha")"},
      {R"({"preventOverflow": {"width": 4294967296, "height": 0}})",
       R"(invalid value for window setting "preventOverflow": expected a whole number from 0 to 4294967295, found 4294967296)"},
      {R"({"preventOverflow": {"width": 1}})",
       R"(invalid value for window setting "preventOverflow": missing member "height")"},
      {R"({"preventOverflow": "yes"})",
       R"(invalid value for window setting "preventOverflow": expected a boolean or an object with "width" and "height", found a text)"},
      {R"({"trafficLightPosition": [1]})",
       R"(invalid value for window setting "trafficLightPosition": expected a list of two numbers or an object with "x" and "y", found a list)"},
      {R"({"windowEffects": {"effects": "mica"}})",
       R"(invalid value for window setting "windowEffects": expected a list of effect names, found a text)"},
      {R"({"windowEffects": {"state": "active"}})",
       R"(invalid value for window setting "windowEffects": missing member "effects")"},
      {R"({"dataStoreIdentifier": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]})",
       R"(invalid value for window setting "dataStoreIdentifier": expected a list of 16 numbers from 0 to 255)"},
      {R"({"dataStoreIdentifier": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]})",
       R"(invalid value for window setting "dataStoreIdentifier": expected a whole number from 0 to 255, found 256)"},
      {R"({"devtools": "yes"})", R"(invalid value for window setting "devtools": expected a boolean, found a text)"},
  };
  // Each text must give exactly its error message.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  // An unparsable proxy URL reports the URL parser's reason.
  auto reason = platform::Url::parse("not a url");
  ASSERT_FALSE(reason.ok());
  EXPECT_EQ(read_error(R"({"proxyUrl": "not a url"})"),
            "invalid value for window setting \"proxyUrl\": " + reason.error().display());
}

// from_json on a parsed value and from_json_text on its dump must give equal records; repeats are
// only visible in text, since a parsed json object keeps one member per name.
TEST(WindowSettingsForms, FromJsonValueMatchesTheTextReading) {
  json record = json::parse(R"({"label": "x", "min-width": 3, "backgroundColor": "#fff"})");
  auto from_value = WindowSettings::from_json(record);
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, must_read(record.dump()));
  // A value built in code is still checked for unknown names, with the same message as from text.
  auto unknown = WindowSettings::from_json(json{{"nope", 1}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), R"(unknown window setting "nope")");
}

// http and https give External, file gives CustomProtocol, and the scheme-relative //host/x is
// still an embedded path.
TEST(WindowUrlText, Kinds) {
  EXPECT_NE(WindowUrl::from_text("https://a.example").external(), nullptr);
  EXPECT_NE(WindowUrl::from_text("http://a.example").external(), nullptr);
  EXPECT_NE(WindowUrl::from_text("file:///tmp/x").custom_protocol(), nullptr);
  EXPECT_NE(WindowUrl::from_text("index.html").embedded_path(), nullptr);
  EXPECT_NE(WindowUrl::from_text("//host/x").embedded_path(), nullptr);
}

}  // namespace
