// The real program, end to end: exit statuses of the start, and the whole road of an update from
// the check against a real HTTPS server to the installer started with its command line.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "e2e/second_start_support.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"

namespace {

using namespace std::chrono_literals;
using second_start_test::json;
using second_start_test::Session;

const std::string kTestProgram = std::string(CASEWARDEN_BINARY_DIR) + "/src/casewarden-test-headless";
const std::string kBadOriginProgram = std::string(CASEWARDEN_BINARY_DIR) + "/src/casewarden-bad-origin";

TEST(Startup, UnparsableStartUrlEndsWith101AfterTheReportAndOneLine) {
  auto result = testsupport::run_command({kBadOriginProgram});
  EXPECT_EQ(result.exit_code, 101);
  // The configuration thread's report (its name, the location, the message), then one line.
  EXPECT_NE(result.err.find("thread 'build the built-in configuration'"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("src\\lib:61:14"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("called `Result::unwrap()` on an `Err` value: relative URL without a base"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(result.err.ends_with("building the built-in configuration hit a fatal error.\n")) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(Startup, EndingTheEventLoopEndsWithZero) {
  for (const json& ending : {json{{"op", "predefined"}, {"kind", "Quit"}}, json{{"op", "predefined"}, {"kind", "CloseWindow"}},
                             json{{"op", "close"}}}) {
    SCOPED_TRACE(ending.dump());
    Session session;
    auto app = session.start_running();
    ASSERT_TRUE(app->wait_for_event("menu"));  // set up: the menu is there
    app->send(ending);
    EXPECT_EQ(app->wait_exit(20s), 0) << session.stderr_text();
  }
}

class InstallRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::HttpsServerOptions options;
    options.port = 443;
    options.pki_dir = std::filesystem::path(CASEWARDEN_TEST_PKI_DIR);
    server_ = std::make_unique<testsupport::HttpsTestServer>(options);
  }

  void offer(const std::string& version, const std::string& package) {
    auto file = session_.tmp() / "offered.pkg";
    testsupport::write_file(file, package);
    testsupport::MinisignKeyPair deployment{std::filesystem::path(CASEWARDEN_TEST_PKI_DIR) / "release.pub",
                                            std::filesystem::path(CASEWARDEN_TEST_PKI_DIR) / "release.key", {}};
    auto sig = testsupport::minisign_sign(deployment, file, {.output = session_.tmp() / "offered.minisig"});
    std::filesystem::remove(file);
    json manifest = {{"version", version},
                     {"url", "https://casewarden.localhost/releases/setup.exe"},
                     {"signature", sig.base64}};
    server_->set_route("/downloads/latest.json", {.body = manifest.dump()});
    server_->set_route("/releases/setup.exe", {.body = package});
  }

  std::unique_ptr<testsupport::HttpsTestServer> server_;
  Session session_;
};

TEST_F(InstallRoad, ChoosingTheEntryStartsTheInstallerAndEndsWithZero) {
  // An "installer" that begins with "MZ" like a Windows executable and runs here as a script.
  auto record = session_.tmp() / "installer-arguments.txt";
  offer("v0.2.0", "MZ=1\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");

  auto app = session_.start_program(kTestProgram, {"two words", "--x=y"});
  auto ready = app->wait_for([](const json& l) { return l.value("ev", "") == "entry" && l.value("enabled", false); }, 30s);
  ASSERT_TRUE(ready) << session_.stderr_text();
  EXPECT_EQ((*ready)["text"], "Herstart om bij te werken naar v0.2.0");

  app->send({{"op", "menu"}, {"id", "restart-to-update"}});
  EXPECT_EQ(app->wait_exit(20s), 0) << session_.stderr_text();

  // The installer runs on its own after the program has ended.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(record));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testsupport::read_file(record), "/P\n/R\n/UPDATE\n/ARGS\ntwo words\n--x=y\n");

  // A new folder in the temporary folder with the installer file in it.
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(session_.tmp())) {
    if (e.is_directory()) folders.push_back(e.path().filename().string());
  }
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0], std::regex("Casewarden-0\\.2\\.0-updater-[A-Za-z0-9]{6}"))) << folders[0];
  EXPECT_TRUE(std::filesystem::exists(session_.tmp() / folders[0] / "Casewarden-0.2.0-installer.exe"));
}

TEST_F(InstallRoad, UnknownPackageKindLeavesTheProgramRunningAndTheEntryDoesNothingAgain) {
  offer("0.2.1", "not an installer of any kind");
  auto app = session_.start_program(kTestProgram);
  ASSERT_TRUE(app->wait_for([](const json& l) { return l.value("ev", "") == "entry" && l.value("enabled", false); }, 30s))
      << session_.stderr_text();
  auto first = app->ask({{"op", "menu"}, {"id", "restart-to-update"}}, "chosen");
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)["reacted"]);
  // Still running, entry unchanged, and a second choice installs nothing.
  auto window = app->main_window();
  EXPECT_EQ(window["menu"][0]["items"][2]["text"], "Herstart om bij te werken naar v0.2.1");
  EXPECT_TRUE(window["menu"][0]["items"][2]["enabled"]);
  auto second = app->ask({{"op", "menu"}, {"id", "restart-to-update"}}, "chosen");
  ASSERT_TRUE(second);
  EXPECT_FALSE(app->wait_exit(300ms).has_value());
  std::size_t folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(session_.tmp())) folders += e.is_directory();
  EXPECT_EQ(folders, 0u);
}

}  // namespace
