// The update flow end to end on the headless backend against a real HTTPS server with real
// minisign signatures: every outcome of the check and download as the menu entry and the log
// show it, in order, and the menu handler taking a kept release out.
//
// Runs in a private network namespace (see tests/CMakeLists.txt) where the test deployment's
// service origin, https://casewarden.localhost, is this process's own server on port 443.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "config/configuration.h"
#include "platform/backends/headless/headless_backend.h"
#include "platform/core/log.h"
#include "platform/shell/application_core.h"
#include "src/lib/app.h"
#include "src/updates/updates.h"
#include "support/https_server.h"
#include "support/environment.h"
#include "support/minisign_tool.h"
#include "support/noexec_folder.h"
#include "support/small_disk.h"

namespace casewarden {
namespace {

using namespace platform::shell;
using testsupport::HttpsRoute;

// What the user and the log see, in the order it happened.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::set_sink([this](const platform::log::Record& r) {
      EXPECT_EQ(r.level, platform::log::Level::Error);
      EXPECT_EQ(r.target, "app_lib");
      journal_.add("log: " + r.message);
    });
    platform::log::set_max_level(platform::log::Level::Error);
    keys_ = testsupport::minisign_generate(dir_, "test");
  }
  void TearDown() override {
    platform::log::set_sink(nullptr);
    platform::log::set_max_level(platform::log::Level::Off);
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<testsupport::HttpsTestServer> start_server() {
    testsupport::HttpsServerOptions options;
    options.port = 443;
    options.pki_dir = std::filesystem::path(CASEWARDEN_TEST_PKI_DIR);
    return std::make_unique<testsupport::HttpsTestServer>(options);
  }

  // A release manifest offering `version` with a package signed by the test deployment's key
  // (or by `signer` when given).
  std::string manifest(const std::string& version, const std::string& package, const std::string& package_path,
                       const testsupport::MinisignKeyPair* signer = nullptr) {
    auto file = dir_ / ("pkg" + std::to_string(counter_++));
    testsupport::write_file(file, package);
    testsupport::MinisignKeyPair deployment{std::filesystem::path(CASEWARDEN_TEST_PKI_DIR) / "release.pub",
                                            std::filesystem::path(CASEWARDEN_TEST_PKI_DIR) / "release.key", {}};
    auto sig = testsupport::minisign_sign(signer ? *signer : deployment, file);
    nlohmann::json m = {{"version", version},
                        {"platforms",
                         {{"windows-x86_64",
                           {{"url", "https://casewarden.localhost" + package_path}, {"signature", sig.base64}}}}}};
    return m.dump();
  }

  // Runs the program's set-up; `expected` journal lines end the run.
  std::vector<std::string> run(size_t expected, BuiltInConfiguration config,
                               std::function<void(ApplicationHandle&)> after = nullptr) {
    Builder builder;
    builder.add_menu_event_callback(handle_menu_event);
    builder.set_setup_callback([&](ApplicationHandle& app) {
      auto result = setup_application(app);
      if (!result) return result;
      const Menu* menu = application_menu(app);
      const MenuEntry& entry = std::get<MenuEntry>(menu->submenus[0].items[2]);
      entry.add_observer([this, entry, app] {
        auto pending = app.find_state<PendingUpdate>();
        bool stored = pending->lock().content().has_value();
        journal_.add("entry: " + entry.text() + (entry.enabled() ? " [enabled]" : "") +
                     (stored ? " [stored]" : ""));
      });
      ApplicationHandle watcher = app;
      std::thread([this, watcher, expected, after] {
        journal_.wait_for(expected);
        // Give a wrong extra change a moment to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)watcher.run_on_main_thread([watcher, after]() mutable {
          if (after) after(watcher);
          watcher.exit(0);
        });
      }).detach();
      return result;
    });
    auto status = run_application_loop(std::move(builder), std::move(config), std::make_unique<headless::HeadlessBackend>());
    EXPECT_TRUE(status.ok());
    return journal_.lines();
  }

  BuiltInConfiguration config() { return build_configuration(make_embedded_pages()); }

  std::filesystem::path dir_ = testsupport::make_temp_dir("casewarden-update-");
  testsupport::MinisignKeyPair keys_;
  Journal journal_;
  int counter_ = 0;
};

TEST_F(UpdateFlow, CheckerCannotBeObtained) {
  auto c = config();
  c.configuration.plugin_settings["updater"]["endpoints"] = nlohmann::json::array();
  auto lines = run(1, std::move(c));
  EXPECT_EQ(lines, std::vector<std::string>{"log: Kon updater niet initialiseren: Updater does not have any endpoints set."});
}

TEST_F(UpdateFlow, EndpointUnreachable) {
  auto lines = run(2, config());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("log: Controle op updates mislukt: ")) << lines[0];
  EXPECT_EQ(lines[1], "entry: Controle op updates mislukt");
}

TEST_F(UpdateFlow, EndpointAnswersWithAnError) {
  auto server = start_server();
  server->set_route("/downloads/latest.json", HttpsRoute{.status = 500, .body = "oops"});
  auto lines = run(2, config());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("log: Controle op updates mislukt: ")) << lines[0];
  EXPECT_EQ(lines[1], "entry: Controle op updates mislukt");
}

TEST_F(UpdateFlow, NoNewerRelease) {
  struct Case {
    const char* name;
    HttpsRoute route;
  };
  auto server = start_server();
  const Case cases[] = {
      {"204", HttpsRoute{.status = 204}},
      {"same version", HttpsRoute{.body = manifest("0.1.1", "MZsame", "/same.exe")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    server->set_route("/downloads/latest.json", c.route);
    auto lines = run(1, config());
    EXPECT_EQ(lines, std::vector<std::string>{"entry: Casewarden is up-to-date"});
  }
  // The check happened once per start, with the headers the update facility sends.
  int checks = 0;
  for (const auto& r : server->requests()) {
    if (r.target == "/downloads/latest.json") {
      ++checks;
      EXPECT_EQ(r.header("Accept"), "application/json");
    }
  }
  EXPECT_EQ(checks, 2);
}

TEST_F(UpdateFlow, DownloadFails) {
  auto server = start_server();
  struct Case {
    const char* name;
    std::string manifest;
    const char* log_text;
  };
  const Case cases[] = {
      {"404", manifest("0.2.0", "MZgone", "/missing.exe"),
       "log: Downloaden van update mislukt: Download request failed with status: 404 Not Found"},
      {"signed by another key", manifest("0.2.0", "MZother", "/other.exe", &keys_), nullptr},
  };
  server->set_route("/other.exe", HttpsRoute{.body = "MZother"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    server->set_route("/downloads/latest.json", HttpsRoute{.body = c.manifest});
    auto lines = run(2, config());
    ASSERT_EQ(lines.size(), 2u);
    if (c.log_text) {
      EXPECT_EQ(lines[0], c.log_text);
    } else {
      EXPECT_TRUE(lines[0].starts_with("log: Downloaden van update mislukt: ")) << lines[0];
    }
    // Nothing was kept: the entry shows the failure, stays greyed, the slot stays empty.
    EXPECT_EQ(lines[1], "entry: Update downloaden mislukt");
  }
}

TEST_F(UpdateFlow, KeptReleaseEnablesTheEntryAfterStoringIt) {
  auto server = start_server();
  server->set_route("/downloads/latest.json", HttpsRoute{.body = manifest("v0.2.0", "MZpackage", "/pkg.exe")});
  server->set_route("/pkg.exe", HttpsRoute{.body = "MZpackage"});
  auto lines = run(2, config());
  // Stored before the text changes; the text changes before the entry is enabled.
  EXPECT_EQ(lines, (std::vector<std::string>{"entry: Herstart om bij te werken naar v0.2.0 [stored]",
                                             "entry: Herstart om bij te werken naar v0.2.0 [enabled] [stored]"}));
  int downloads = 0;
  for (const auto& r : server->requests()) {
    if (r.target == "/pkg.exe") {
      ++downloads;
      EXPECT_EQ(r.header("Accept"), "application/octet-stream");
    }
  }
  EXPECT_EQ(downloads, 1);
}

TEST_F(UpdateFlow, FailedInstallEmptiesTheSlotAndASecondChoiceDoesNothing) {
  auto server = start_server();
  // Signed and kept, but of no installer kind this platform knows.
  server->set_route("/downloads/latest.json", HttpsRoute{.body = manifest("0.3.0", "not an installer", "/pkg.bin")});
  server->set_route("/pkg.bin", HttpsRoute{.body = "not an installer"});
  bool emptied = false;
  auto lines = run(2, config(), [&](ApplicationHandle& app) {
    auto* window = dynamic_cast<headless::HeadlessWindow*>(app.core()->find_window("main"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->choose_menu_entry("restart-to-update"));
    emptied = !app.find_state<PendingUpdate>()->lock().content().has_value();
    // Greyed now: a second choice does not reach the handler.
    EXPECT_FALSE(window->choose_menu_entry("restart-to-update"));
  });
  // The log record, then the entry: greyed first, so it never offers what is gone, then its text.
  EXPECT_EQ(lines, (std::vector<std::string>{"entry: Herstart om bij te werken naar v0.3.0 [stored]",
                                             "entry: Herstart om bij te werken naar v0.3.0 [enabled] [stored]",
                                             "log: Installeren van update mislukt: invalid updater binary format",
                                             "entry: Herstart om bij te werken naar v0.3.0",
                                             "entry: Installeren van update mislukt"}));
  EXPECT_TRUE(emptied);
}

// The temporary folder on a file system mounted noexec: the installer is written but cannot start.
// The program runs on (this test's own process), with the reason in the log and on the entry.
TEST_F(UpdateFlow, AnInstallerThatCannotStartLeavesTheProgramRunning) {
  testsupport::NoexecFolder noexec;
  ASSERT_TRUE(noexec.made()) << noexec.error();
  const std::filesystem::path& temp = noexec.path();
  {
    testsupport::ScopedEnvironment tmpdir("TMPDIR", temp.string());
    // Runs anywhere programs may run, and leaves a mark when it does.
    const std::filesystem::path mark = dir_ / "installer-ran";
    const std::string package = "MZ=1\ntouch '" + mark.string() + "'\n";
    auto server = start_server();
    server->set_route("/downloads/latest.json", HttpsRoute{.body = manifest("0.2.0", package, "/pkg.exe")});
    server->set_route("/pkg.exe", HttpsRoute{.body = package});
    auto lines = run(2, config(), [&](ApplicationHandle& app) {
      auto* window = dynamic_cast<headless::HeadlessWindow*>(app.core()->find_window("main"));
      ASSERT_NE(window, nullptr);
      EXPECT_TRUE(window->choose_menu_entry("restart-to-update"));
    });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("log: Installeren van update mislukt: cannot start " +
                                                      temp.string() +
                                                      "/Casewarden-0\\.2\\.0-updater-[A-Za-z0-9]{6}/"
                                                      "Casewarden-0\\.2\\.0-installer\\.exe: Permission denied")))
        << lines[2];
    EXPECT_EQ(lines[4], "entry: Installeren van update mislukt");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(mark));
    // The installer that could not start is not left behind (the test server keeps its files there too).
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("Casewarden-")) << entry.path();
    }
  }
}

// The temporary folder on a full file system: the failed install leaves no truncated installer,
// and the space it took is free again.
TEST_F(UpdateFlow, AnInstallOnAFullTemporaryFolderLeavesNothingThere) {
  testsupport::SmallDisk disk;
  ASSERT_TRUE(disk.made()) << disk.error();
  const std::uint64_t free_before = disk.free_bytes();
  const std::string package = "MZ=1\n" + std::string(free_before + (1 << 20), '#');
  auto server = start_server();
  server->set_route("/downloads/latest.json", HttpsRoute{.body = manifest("0.2.0", package, "/pkg.exe")});
  server->set_route("/pkg.exe", HttpsRoute{.body = package});
  testsupport::ScopedEnvironment tmpdir("TMPDIR", disk.path().string());
  auto lines = run(2, config(), [&](ApplicationHandle& app) {
    auto* window = dynamic_cast<headless::HeadlessWindow*>(app.core()->find_window("main"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->choose_menu_entry("restart-to-update"));
  });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("log: Installeren van update mislukt: cannot write " +
                                                    disk.path().string() +
                                                    "/Casewarden-0\\.2\\.0-updater-[A-Za-z0-9]{6}/"
                                                    "Casewarden-0\\.2\\.0-installer\\.exe: No space left on device")))
      << lines[2];
  EXPECT_EQ(lines[4], "entry: Installeren van update mislukt");
  EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
  EXPECT_EQ(disk.free_bytes(), free_before);
}

TEST(HandleMenuEvent, IgnoresEveryOtherId) {
  bool kept_after_other_ids = false;
  bool taken_by_the_entry_id = false;
  Builder builder;
  builder.set_setup_callback([&](ApplicationHandle& app) {
    app.emplace_state<PendingUpdate>();
    // A release in the slot; its package is of no installer kind, so taking it out and
    // installing it fails without ending this process.
    platform::updater::AvailableUpdate update;
    update.version = "0.2.0";
    update.download_url = platform::Url::parse("https://casewarden.localhost/pkg.bin").value();
    app.find_state<PendingUpdate>()->lock().content() = PendingContent{update, {'n', 'o', 'p', 'e'}};
    for (const char* id : {"restart-to-updat", "restart-to-updatee", "Restart-to-update", "", "restart_to_update"}) {
      handle_menu_event(app, MenuActivation{id});
    }
    kept_after_other_ids = app.find_state<PendingUpdate>()->lock().content().has_value();
    handle_menu_event(app, MenuActivation{"restart-to-update"});
    taken_by_the_entry_id = !app.find_state<PendingUpdate>()->lock().content().has_value();
    app.exit(0);
    return platform::success();
  });
  auto status = run_application_loop(std::move(builder), build_configuration(make_embedded_pages()),
                                     std::make_unique<headless::HeadlessBackend>());
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(kept_after_other_ids);
  EXPECT_TRUE(taken_by_the_entry_id);
}

}  // namespace
}  // namespace casewarden
