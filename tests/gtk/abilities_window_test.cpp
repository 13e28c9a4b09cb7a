// The page's abilities in the real window: pages of the test origins, served over HTTPS on
// loopback, call the bridge and report what they got to the server. Needs a display (Xvfb) and
// the test CA trusted system-wide with port 443 free (a private network namespace).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/configuration.h"
#include "config/permissions.h"
#include "platform/plugins/abilities.h"
#include "platform/plugins/plugins.h"
#include "platform/shell/application.h"
#include "platform/shell/application_core.h"
#include "support/https_server.h"
#include "support/small_disk.h"

namespace {

using namespace platform;
using namespace platform::shell;
using namespace platform::plugins;

// Both origins go into `build_grant_tables` in `run`. Pages load from `kService`; `kSecond` only
// shapes the grant.
constexpr std::string_view kService = "https://casewarden.localhost";
constexpr std::string_view kSecond = "https://second.localhost";

// Records each URI and list it is handed instead of passing it on, and always reports success. The
// first test expects exactly one recorded `mailto:` URI, from the link the page clicks.
class RecordingHandoff final : public SystemHandoff {
 public:
  Result<void> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return success();
  }
  Result<void> show_items(const std::vector<std::string>& uris) override {
    shown.push_back(uris);
    return success();
  }
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> shown;
};

// Percent-decodes a query so `report` can parse the JSON a page sent through `encodeURIComponent`.
// For example, `%7B%22a%22%3A1%7D` becomes `{"a":1}`. A `%` in either of the last two places is
// copied as it stands, and `+` is not turned into a space.
std::string decode_query(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves `server_` null; `TearDown` still runs and resetting a null pointer does
    // nothing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // Web engine data of this run stays in its own folder.
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    server_ = std::make_unique<testsupport::HttpsTestServer>(testsupport::HttpsServerOptions{
        .host = "127.0.0.1", .port = 443, .pki_dir = std::filesystem::path(CASEWARDEN_TEST_PKI_DIR)});
  }
  void TearDown() override {
    // The server goes first: its routes point at page files inside `home_`, which the next lines
    // remove. `ec` keeps a failed removal from throwing.
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void page(const std::string& target, const std::string& html) {
    // The running count gives each page its own file (`page0.html`, `page1.html`, …), so a later
    // page never overwrites one an earlier route still serves.
    auto file = home_ / ("page" + std::to_string(pages_++) + ".html");
    testsupport::write_file(file, html);
    server_->set_route(target, {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body_file = file});
  }

  // The JSON a page reported with a request to target + "?" + its encoded JSON.
  std::optional<nlohmann::json> report(const std::string& target) const {
    // Scans the recorded requests in order and parses the first whose target starts with
    // `target?`. The added `?` keeps `/report` from matching `/report-x?…`. For example,
    // `/report?%7B%7D` yields `{}`.
    for (const auto& request : server_->requests()) {
      if (request.target.starts_with(target + "?")) {
        return nlohmann::json::parse(decode_query(request.target.substr(target.size() + 1)));
      }
    }
    return std::nullopt;
  }

  // Runs the application showing url until every report has come (or 60 seconds passed); tick
  // runs on the main thread every half second meanwhile.
  void run(const std::string& url, std::vector<std::string> reports,
           std::function<void(ApplicationHandle&)> tick = nullptr) {
    // The plugins the pages call: deep-link, opener (with `handoff_` receiving what it opens),
    // dialog and file system.
    Builder builder = create_shell_builder();
    builder.register_plugin(make_deep_link_plugin());
    builder.register_plugin(make_opener_plugin(OpenerOptions{.open_links_script = true}, handoff_));
    builder.register_plugin(make_dialog_plugin());
    builder.register_plugin(make_file_system_plugin());
    // Set once the application loop returns, so a watcher still polling stops.
    std::atomic<bool> done{false};
    std::thread watcher;
    // The setup callback runs inside `run_application_loop`. The watcher captures `reports`,
    // `tick` and `done` of this frame by reference, which holds only because `run` joins the
    // watcher before returning.
    builder.set_setup_callback([&](ApplicationHandle& app) {
      watcher = std::thread([&, app] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 500 ms. It stops when every report target has a request, when `done` is set,
        // or when 60 seconds have passed.
        while (!done && std::chrono::steady_clock::now() < deadline) {
          bool all = true;
          for (const auto& r : reports) all = all && report(r).has_value();
          if (all) break;
          // `tick` is posted to the main thread rather than called here; whether the post
          // succeeded is ignored.
          if (tick) (void)app.run_on_main_thread([&, app]() mutable { tick(app); });
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // Exits in every case, including the timeout, so the loop returns and a page that never
        // reported fails at the test's own `ASSERT_TRUE(report(...))`.
        app.exit(0);
      });
      return success();
    });

    BuiltInConfiguration config;
    config.configuration.app_identifier = "nl.casewarden.abilities-test";
    WindowSettings window;
    window.label = "main";
    // The third test passes the bare `index.html`; the other tests pass full `kService` URLs.
    window.url = WindowUrl::from_text(url);
    config.configuration.window_list.push_back(window);
    config.embedded_pages = std::make_shared<EmbeddedPages>(casewarden::make_embedded_pages());
    // These grants decide the expectations. The service page may call `fs|write_file` and
    // `deep-link|get_current` but not `window|title` or `dialog|message`. The third-origin frame
    // gets none of its eleven keys.
    config.permission_grant = assemble_permission_grant(casewarden::build_permission_catalogue(),
                                                        casewarden::build_grant_tables(kService, kSecond));
    auto status = run_application_loop(std::move(builder), std::move(config), make_backend());
    done = true;
    if (watcher.joinable()) watcher.join();
    // A fatal assertion in this helper returns only from `run`, not from the calling test; the
    // test then goes on to its report checks.
    ASSERT_TRUE(status.ok()) << status.error().display();
  }

  // Initialized when the fixture is constructed, before `SetUp`. Each test gets a fresh directory
  // that `TearDown` removes.
  std::filesystem::path home_ = testsupport::make_temp_dir("casewarden-abilities-");
  std::unique_ptr<testsupport::HttpsTestServer> server_;
  std::shared_ptr<RecordingHandoff> handoff_ = std::make_shared<RecordingHandoff>();
  int pages_ = 0;
};

// `call` never rejects: it settles to `{ok: value}` or `{error: text}`, so one refused call does
// not stop the calls after it. `report` sends the JSON in the query with `no-cors`, so the
// third-origin frame and the local page can also reach the server; the reply is never read.
const char* kCallHelper = R"(
  const call = (key, args) => window.__CASEWARDEN__.invoke(key, args).then((v) => ({ok: v}), (e) => ({error: String(e)}));
  const report = (target, value) => fetch(target + "?" + encodeURIComponent(JSON.stringify(value)), {mode: "no-cors"});
)";

TEST_F(RealWindow, ServicePageUsesItsAbilitiesAndAThirdOriginFrameIsRefused) {
  // Both files sit in `home_`, so whatever gets written is removed with it.
  const auto written = home_ / "from the page.txt";
  const auto refused = home_ / "from the frame.txt";
  page("/new", std::string(R"(<!doctype html><meta charset="utf-8"><title>dienst</title>
<a id="mail" href="mailto:info@example.com?subject=Vraag" target="_blank">mail</a>
<script>)") + kCallHelper + R"(
  (async () => {
    const r = {};
    r.write = await call("plugin:fs|write_file", {path: )" + nlohmann::json(written.string()).dump() + R"(,
                                                  data: btoa("geschreven door de pagina")});
    r.title = await call("plugin:window|title", {});
    r.alert = await alert("hallo").then((v) => ({ok: v}), (e) => ({error: String(e)}));
    r.confirm = confirm("zeker?");
    r.getCurrent = await call("plugin:deep-link|get_current", {});
    document.getElementById("mail").click();
    const frame = document.createElement("iframe");
    frame.src = "https://third.localhost/frame";
    document.body.appendChild(frame);
    await report("/report", r);
  })();
</script>)");
  // Every key gets one argument object that carries the fields any of them reads (event, rid, url,
  // path, data). A refusal therefore comes from the grant, not from missing arguments.
  page("/frame", std::string(R"(<!doctype html><meta charset="utf-8"><script>)") + kCallHelper + R"(
  (async () => {
    const keys = ["plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
                  "plugin:deep-link|get_current", "plugin:dialog|save", "plugin:fs|open", "plugin:fs|write",
                  "plugin:fs|write_file", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"];
    const r = {};
    for (const key of keys) {
      r[key] = await call(key, {event: "x", target: "main", eventId: 1, rid: 1, url: "https://example.com/",
                                path: )" + nlohmann::json(refused.string()).dump() + R"(, paths: ["/tmp"],
                                data: btoa("x")});
    }
    await report("/frame-report", r);
  })();
</script>)");

  run(std::string(kService) + "/new", {"/report", "/frame-report"});

  auto main = report("/report");
  ASSERT_TRUE(main) << "the service page did not report";
  EXPECT_EQ((*main)["write"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(testsupport::read_file(written), "geschreven door de pagina");
  EXPECT_EQ((*main)["title"], nlohmann::json({{"error", "Command plugin:window|title not allowed by ACL"}}));
  EXPECT_EQ((*main)["alert"], nlohmann::json({{"error", "Command plugin:dialog|message not allowed by ACL"}}));
  // With `dialog|message` refused (see `alert`), `confirm` is expected to return false rather than
  // show a dialog.
  EXPECT_EQ((*main)["confirm"], false);
  EXPECT_EQ((*main)["getCurrent"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(handoff_->opened, std::vector<std::string>{"mailto:info@example.com?subject=Vraag"});

  auto frame = report("/frame-report");
  ASSERT_TRUE(frame) << "the third-origin frame did not report";
  // Exactly the eleven keys the frame tried; each must fail with its own key in the ACL message.
  ASSERT_EQ(frame->size(), 11u);
  for (auto& [key, result] : frame->items()) {
    EXPECT_EQ(result, nlohmann::json({{"error", "Command " + key + " not allowed by ACL"}})) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(refused));
}

// On a full disk the service page's failed writes leave its files as they were, and it hears why.
TEST_F(RealWindow, WritesThatFailOnAFullDiskLeaveTheFilesAsTheyWere) {
  testsupport::SmallDisk disk;
  ASSERT_TRUE(disk.made()) << disk.error();
  const auto existing = disk.path() / "bestaand.txt", opened = disk.path() / "geopend.txt";
  // With 1 MiB left free, a 3 MiB write cannot fit. For example, with 10 MiB free the filler `vol`
  // takes 9 MiB.
  const std::string old_content(1 << 20, 'o');
  testsupport::write_file(existing, old_content);
  testsupport::write_file(opened, old_content);
  testsupport::write_file(disk.path() / "vol", std::string(disk.free_bytes() - (1 << 20), 'v'));
  const auto free_before = disk.free_bytes();
  auto json = [](const std::filesystem::path& path) { return nlohmann::json(path.string()).dump(); };
  // Replaces an existing file, creates a new one, then opens `geopend.txt` in write and then
  // append mode. Each handle writes `new` (3 bytes, which fits) and then the 3 MiB payload (which
  // does not).
  page("/new", std::string(R"(<!doctype html><meta charset="utf-8"><script>)") + kCallHelper + R"(
  (async () => {
    const big = btoa("n".repeat(3 << 20)), r = {};
    r.replace = await call("plugin:fs|write_file", {path: )" + json(existing) + R"(, data: big});
    r.create = await call("plugin:fs|write_file", {path: )" + json(disk.path() / "nieuw.txt") + R"(, data: big});
    for (const options of [{write: true}, {append: true}]) {
      const rid = (await call("plugin:fs|open", {path: )" + json(opened) + R"(, options})).ok;
      r[Object.keys(options)[0]] = [await call("plugin:fs|write", {rid, data: btoa("new")}),
                                    await call("plugin:fs|write", {rid, data: big})];
    }
    await report("/report", r);
  })();
</script>)");

  run(std::string(kService) + "/new", {"/report"});

  auto r = report("/report");
  ASSERT_TRUE(r) << "the page did not report";
  const nlohmann::json no_space = {{"error", "failed to write file " + existing.string() + ": No space left on device"}};
  EXPECT_EQ((*r)["replace"], no_space);
  EXPECT_EQ((*r)["create"]["error"], "failed to write file " + (disk.path() / "nieuw.txt").string() + ": No space left on device");
  for (const char* how : {"write", "append"}) {
    EXPECT_EQ((*r)[how][0], nlohmann::json({{"ok", 3}})) << how;
    EXPECT_EQ((*r)[how][1]["error"], "failed to write file " + opened.string() + ": No space left on device") << how;
  }
  EXPECT_TRUE(testsupport::read_file(existing) == old_content);
  EXPECT_FALSE(std::filesystem::exists(disk.path() / "nieuw.txt"));
  // Write mode overwrote the first three bytes without truncating; append mode added `new` at the
  // end. The failed 3 MiB writes left nothing behind.
  EXPECT_TRUE(testsupport::read_file(opened) == "new" + old_content.substr(3) + "new");
  // The appended "new" took one page; nothing else stayed.
  EXPECT_EQ(disk.free_bytes() + 4096, free_before);
}

TEST_F(RealWindow, TheEmbeddedPagePassesTheGrantForCoreCommands) {
  // `tick` evaluates this on every tick, on whatever page is loaded. The protocol check and the
  // window flag make it report once, and only from the local origin.
  std::string script = std::string("(async () => {") + kCallHelper + R"(
    if (location.protocol !== "casewarden-local:" || window.__casewarden_test_sent) return;
    window.__casewarden_test_sent = true;
    await report("https://casewarden.localhost/local-report", {
      title: await call("plugin:window|title", {}),
      own: await call("zaak_openen", {}),
      updater: await call("plugin:updater|check", {}),
    });
  })();)";
  run("index.html", {"/local-report"}, [&](ApplicationHandle& app) {
    if (Window* window = app.core()->find_window("main")) window->evaluate_script(script);
  });
  auto local = report("/local-report");
  ASSERT_TRUE(local) << "the embedded page did not report";
  // The local page passes the grant, so the window command and the app's own command fail only as
  // unknown. The updater check is still refused by the ACL.
  EXPECT_EQ((*local)["title"], nlohmann::json({{"error", "Command title not found"}}));
  EXPECT_EQ((*local)["own"], nlohmann::json({{"error", "Command zaak_openen not found"}}));
  EXPECT_EQ((*local)["updater"], nlohmann::json({{"error", "Command plugin:updater|check not allowed by ACL"}}));
}

}  // namespace
