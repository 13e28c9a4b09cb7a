// The facility's settings entry and the checker made from it.
#include <gtest/gtest.h>

#include "platform/updater/updater.h"

namespace {

using namespace platform::updater;
using nlohmann::json;

TEST(UpdaterSettings, ReadsTheEntry) {
  json entry = {{"endpoints", {"https://casewarden.example/downloads/latest.json"}}, {"pubkey", "a2V5"}};
  auto settings = read_updater_settings(&entry);
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_EQ(settings->endpoints[0].href(), "https://casewarden.example/downloads/latest.json");
  EXPECT_EQ(settings->pubkey, "a2V5");
}

TEST(UpdaterSettings, RefusesWhatTheFacilityCannotUse) {
  const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
  const std::pair<json, std::string> cases[] = {
      {{{"endpoints", {"http://casewarden.example/latest.json"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"https://a.example/latest.json", "ftp://b.example/latest.json"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"file:///tmp/latest.json"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"not a url"}}, {"pubkey", "k"}}, platform::Url::parse("not a url").error().message},
      {{{"endpoints", {"https://a.example/"}}}, "missing field `pubkey`"},
      {{{"endpoints", "https://a.example/"}, {"pubkey", "k"}},
       "invalid type: string \"https://a.example/\", expected a sequence"},
      {{{"endpoints", {1}}, {"pubkey", "k"}}, "invalid type: integer `1`, expected a string"},
      {{{"endpoints", json::array()}, {"pubkey", 1}}, "invalid type: integer `1`, expected a string"},
      {json::array(), "invalid type: sequence, expected a map"},
  };
  for (const auto& [entry, error] : cases) {
    SCOPED_TRACE(entry.dump());
    auto settings = read_updater_settings(&entry);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().message, error);
  }
}

TEST(UpdateCheckerSetup, NeedsAnEndpoint) {
  CheckerOptions options{"Casewarden", platform::SemVer::parse("0.1.1").value(), {}, std::nullopt};
  const std::string none = "Updater does not have any endpoints set.";

  auto absent = read_updater_settings(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(make_update_checker(*absent, options).error().message, none);

  json empty_list = {{"endpoints", json::array()}, {"pubkey", "k"}};
  EXPECT_EQ(make_update_checker(read_updater_settings(&empty_list).value(), options).error().message, none);

  json one = {{"endpoints", {"https://a.example/latest.json"}}, {"pubkey", "k"}};
  auto checker = make_update_checker(read_updater_settings(&one).value(), options);
  ASSERT_TRUE(checker.ok()) << checker.error().message;
  EXPECT_EQ(checker->user_agent(), "casewarden-updater/1.0.0");
}

}  // namespace
