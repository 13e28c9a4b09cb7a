// The real program, end to end: exit statuses of the start, and the whole road of an update from
// the check against a real HTTPS server to the installer started with its command line.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "e2e/second_start_support.h"
#include "support/descriptor_limit.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"
#include "support/noexec_folder.h"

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
  // Written aside and renamed, so that the file is read whole.
  offer("v0.2.0", "MZ=1\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part' && mv '" + record.string() +
                      ".part' '" + record.string() + "'\n");

  auto app = session_.start_program(kTestProgram, {"two words", "--x=y"});
  auto ready = app->wait_for([](const json& l) { return l.value("ev", "") == "entry" && l.value("enabled", false); }, 30s);
  ASSERT_TRUE(ready) << session_.stderr_text();
  EXPECT_EQ((*ready)["text"], "Herstart om bij te werken naar v0.2.0");

  app->send({{"op", "menu"}, {"id", "restart-to-update"}});
  EXPECT_EQ(app->wait_exit(20s), 0) << session_.stderr_text();

  // The installer runs on its own after the program has ended.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(record));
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

// Started under a soft limit of 1024 below its hard limit, the program raises its own limit; the
// installer it hands over to gets the limit the program started with.
TEST_F(InstallRoad, TheInstallerGetsTheDescriptorLimitTheProgramStartedWith) {
  testsupport::LoweredDescriptorLimit lowered;
  auto record = session_.tmp() / "installer-limit.txt";
  offer("0.2.0", "MZ=1\nulimit -Sn > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" +
                     record.string() + "'\n");

  auto app = session_.start_program(kTestProgram);
  ASSERT_TRUE(app->wait_for([](const json& l) { return l.value("ev", "") == "entry" && l.value("enabled", false); }, 30s))
      << session_.stderr_text();
  EXPECT_TRUE(std::regex_search(testsupport::read_file("/proc/" + std::to_string(app->pid()) + "/limits"),
                                std::regex("Max open files +" + std::to_string(lowered.hard()) + " ")))
      << "the program did not raise its own limit";
  app->send({{"op", "menu"}, {"id", "restart-to-update"}});
  EXPECT_EQ(app->wait_exit(20s), 0) << session_.stderr_text();

  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(record)) << "the installer did not run";
  EXPECT_EQ(testsupport::read_file(record), std::to_string(lowered.soft()) + "\n");
}

TEST_F(InstallRoad, UnknownPackageKindLeavesTheProgramRunningAndTheEntrySaysSo) {
  offer("0.2.1", "not an installer of any kind");
  auto app = session_.start_program(kTestProgram);
  ASSERT_TRUE(app->wait_for([](const json& l) { return l.value("ev", "") == "entry" && l.value("enabled", false); }, 30s))
      << session_.stderr_text();
  auto first = app->ask({{"op", "menu"}, {"id", "restart-to-update"}}, "chosen");
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)["reacted"]);
  auto logged = app->wait_for_event("log");
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["message"], "Installeren van update mislukt: invalid updater binary format");
  // Still running; the entry says what happened, greyed, and a second choice does not react.
  auto window = app->main_window();
  EXPECT_EQ(window["menu"][0]["items"][2]["text"], "Installeren van update mislukt");
  EXPECT_FALSE(window["menu"][0]["items"][2]["enabled"]);
  auto second = app->ask({{"op", "menu"}, {"id", "restart-to-update"}}, "chosen");
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)["reacted"]);
  EXPECT_FALSE(app->wait_exit(300ms).has_value());
  std::size_t folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(session_.tmp())) folders += e.is_directory();
  EXPECT_EQ(folders, 0u);
}

// The temporary folder on a file system mounted noexec, as on hardened machines: the installer is
// written but cannot start. The program stays whole: its window, its menu, and the lock and socket
// through which a later start still reaches it.
TEST_F(InstallRoad, AnInstallerThatCannotStartLeavesTheProgramWhole) {
  testsupport::NoexecFolder noexec;
  ASSERT_TRUE(noexec.made()) << noexec.error();
  session_.env()["TMPDIR"] = noexec.path().string();
  auto record = session_.runtime() / "installer-arguments.txt";
  offer("0.2.0", "MZ=1\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");

  auto app = session_.start_program(kTestProgram);
  ASSERT_TRUE(app->wait_for([](const json& l) { return l.value("ev", "") == "entry" && l.value("enabled", false); }, 30s))
      << session_.stderr_text();
  const std::size_t before = app->lines().size();
  auto chosen = app->ask({{"op", "menu"}, {"id", "restart-to-update"}}, "chosen");
  ASSERT_TRUE(chosen);
  EXPECT_TRUE((*chosen)["reacted"]);
  EXPECT_FALSE(app->wait_exit(300ms).has_value()) << session_.stderr_text();

  // The log record with the reason, then the entry greyed and then its text.
  auto logged = app->wait_for_event("log", 20s, before);
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["target"], "app_lib");
  EXPECT_TRUE(std::regex_match((*logged)["message"].get<std::string>(),
                               std::regex("Installeren van update mislukt: cannot start " + noexec.path().string() +
                                          "/Casewarden-0\\.2\\.0-updater-[A-Za-z0-9]{6}/"
                                          "Casewarden-0\\.2\\.0-installer\\.exe: Permission denied")))
      << (*logged)["message"];
  auto text = app->wait_for(
      [](const json& l) {
        return l.value("ev", "") == "entry" && l.value("text", "") == "Installeren van update mislukt";
      },
      20s, before);
  ASSERT_TRUE(text);
  EXPECT_FALSE((*text)["enabled"]);
  json window = app->main_window();
  EXPECT_TRUE(window["visible"]);
  EXPECT_EQ(window["menu"].size(), 3u);
  EXPECT_EQ(window["menu"][0]["items"][2], json({{"id", "restart-to-update"},
                                                 {"text", "Installeren van update mislukt"},
                                                 {"enabled", false}}));

  // A later start still hands over to it, and ends with 0.
  EXPECT_TRUE(std::filesystem::exists(session_.lock()));
  EXPECT_TRUE(std::filesystem::exists(session_.socket()));
  const std::size_t handed = app->lines().size();
  auto second = session_.start_program(kTestProgram, {"casewarden://after"});
  EXPECT_EQ(second->wait_exit(), 0) << session_.stderr_text();
  EXPECT_TRUE(app->wait_for_event("focus", 20s, handed));
  EXPECT_FALSE(app->wait_exit(0ms).has_value());
  EXPECT_FALSE(std::filesystem::exists(record));
}

// ps, top and pgrep show the program's own name, not that of its main thread in fatal reports.
TEST(Process, KeepsTheProgramsName) {
  Session session;
  auto app = session.start_program(kTestProgram);
  ASSERT_TRUE(app->wait_for_event("ready")) << session.stderr_text();
  auto shown = testsupport::run_checked({"ps", "-o", "comm=", "-p", std::to_string(app->pid())});
  // The system keeps 15 bytes of the name.
  EXPECT_EQ(shown.out, std::filesystem::path(kTestProgram).filename().string().substr(0, 15) + "\n");
  EXPECT_NE(shown.out, "main\n");
}

}  // namespace
