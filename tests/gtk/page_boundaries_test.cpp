// The bridge's boundaries in the real application on the real window, with pages of the service
// origin, the second origin and a third origin: events and open files belong to the document that
// made them, a refused call is answered without its arguments being read, and no remote page
// reaches the shell's own pages.
#include <gtest/gtest.h>

#include <fstream>

#include "product_support.h"
#include "platform/plugins/plugins.h"
#include "platform/shell/application.h"
#include "src/lib/app.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::shell;
using gtktest::kSecond;
using gtktest::kService;
using gtktest::kThird;
using gtktest::open_descriptors_on;
using nlohmann::json;

const std::string kLocalPage = "casewarden-local://localhost/index.html";

// The decoded JSON values that pages posted to this path, oldest first.
std::vector<json> reports(gtktest::PageServer& pages, const std::string& path) {
  std::vector<json> out;
  for (const auto& r : pages.requests_to(path)) {
    auto at = r.target.find('?');
    if (at == std::string::npos) continue;
    gchar* decoded = g_uri_unescape_string(r.target.substr(at + 1).c_str(), nullptr);
    out.push_back(json::parse(decoded ? decoded : "null", nullptr, false));
    g_free(decoded);
  }
  return out;
}

std::string all_reports(gtktest::PageServer& pages, const std::string& path) {
  std::string out;
  for (const auto& r : reports(pages, path)) out += r.dump() + "\n";
  return out;
}

// Peak resident memory of this process since the last reset, in bytes.
long long peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class PageBoundaries : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve_page("/new", "listener.html");
    pages_.serve_page("/top", "third-top.html");
    pages_.serve_page("/frame", "third-frame.html");
    pages_.serve_page("/second-frame", "second-frame.html");
    pages_.serve_page("/flood", "third-flood.html");
    pages_.serve_page("/keeper", "keeper.html");
    pages_.serve_page("/emitter", "second-emitter.html");
    pages_.serve_page("/widgets", "second-widgets.html");
    pages_.serve_page("/widget", "widget.html");
    testsupport::HttpsRoute no_update;
    no_update.status = 204;
    pages_.server().set_route("/downloads/latest.json", no_update);
  }

  // Runs the application; body runs inside its event loop once window "main" shows the service page.
  void run(const std::function<void(ApplicationHandle&, WebKitWebView*)>& body) {
    gtktest::run_product([&](ApplicationHandle& app, GtkWindow*, WebKitWebView* view) { body(app, view); });
  }

  bool reported(const std::string& path, std::size_t count = 1) {
    return gtktest::pump_until([&] { return reports(pages_, path).size() >= count; }, 20s);
  }

  // A deep link handed over by a second start, and an event a service page emits.
  static void announce(ApplicationHandle& app, const std::string& link) {
    auto state = app.find_state<platform::plugins::DeepLinkState>();
    ASSERT_TRUE(state);
    platform::plugins::hand_arguments_to_deep_link(app, *state, {"/usr/bin/casewarden", link});
    ASSERT_TRUE(app.emit("zaak", json{{"geheim", "SECRET-EMIT"}}).ok());
  }

  // A real click at the middle of the page's element, as the user would make it.
  static void click(WebKitWebView* view, const std::string& selector) {
    json box = gtktest::script_value(view, "const r = document.querySelector(" + json(selector).dump() +
                                               ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    x += allocation.x + static_cast<int>(box[0].get<double>());
    y += allocation.y + static_cast<int>(box[1].get<double>());
    gtktest::run_x({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  }

  gtktest::PageServer pages_;
};

// The service page listens, then the window goes to a third-origin page; the deep link with its
// token and the emitted event go nowhere, whatever that page replaces.
TEST_F(PageBoundaries, EventsDoNotFollowTheWindowToAnotherOrigin) {
  struct Road {
    std::string name;
    std::function<void(WebKitWebView*)> leave;
  };
  const std::vector<Road> roads = {
      {"a plain link", [](WebKitWebView* view) { gtktest::script_value(view, "document.getElementById('away').click(); return null;"); }},
      {"top.location from a framed third-origin page",
       [this](WebKitWebView* view) {
         gtktest::script_value(view, "addFrame(" + json(kThird + "/frame?to=" + kThird + "/top").dump() + "); return null;");
         ASSERT_TRUE(reported("/third-frame-ready"));
         click(view, "iframe");
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    pages_.server().clear_requests();
    run([&](ApplicationHandle& app, WebKitWebView* view) {
      ASSERT_TRUE(reported("/service-listening"));
      // While the service page is shown, it hears both.
      announce(app, "casewarden:zaak/1?token=SECRET-1");
      ASSERT_TRUE(reported("/service-heard", 2));
      road.leave(view);
      ASSERT_TRUE(gtktest::wait_loaded(view, kThird + "/top"));
      ASSERT_TRUE(gtktest::pump_until([&] { return all_reports(pages_, "/third-saw").find("refused") != std::string::npos; }));
      announce(app, "casewarden:zaak/77?token=SECRET-2");
      gtktest::pump_for(1500ms);
    });
    const std::string saw = all_reports(pages_, "/third-saw");
    EXPECT_NE(saw.find("\"ready\""), std::string::npos) << saw;
    EXPECT_EQ(saw.find("SECRET"), std::string::npos) << saw;
    EXPECT_EQ(saw.find("heard"), std::string::npos) << saw;
    EXPECT_NE(saw.find("Command plugin:event|listen not allowed by ACL"), std::string::npos) << saw;
    EXPECT_EQ(saw.find("document"), std::string::npos) << "a channel was opened: " << saw;
    EXPECT_EQ(all_reports(pages_, "/service-heard").find("SECRET-2"), std::string::npos);
  }
}

// A page that lives on keeps its listeners, whatever ended its channel: it hears the next deep link
// and its own emit, in the same document.
TEST_F(PageBoundaries, APageThatLivesOnKeepsItsListeners) {
  // Kept in the back/forward cache only when the page may be stored.
  testsupport::HttpsRoute cacheable;
  cacheable.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  cacheable.body_file = gtktest::data_dir() / "listener.html";
  pages_.server().set_route("/new", cacheable);
  pages_.serve_page("/elsewhere", "service.html");
  struct Road {
    std::string name;
    std::function<void(ApplicationHandle&, WebKitWebView*)> interrupt;
  };
  const std::vector<Road> roads = {
      {"restored from the back/forward cache",
       [this](ApplicationHandle& app, WebKitWebView* view) {
         gtktest::script_value(view, "location.href = '/elsewhere'; return null;");
         ASSERT_TRUE(gtktest::wait_loaded(view, kService + "/elsewhere"));
         // Handed over while the page is away: it hears it when it is back.
         announce(app, "casewarden:zaak/terwijl-weg");
         gtktest::script_value(view, "history.back(); return null;");
         ASSERT_TRUE(gtktest::pump_until([&] { return all_reports(pages_, "/service-shown").find("true") != std::string::npos; }))
             << "not restored from the cache: " << all_reports(pages_, "/service-shown");
         EXPECT_TRUE(gtktest::pump_until([&] {
           return gtktest::script_value(view, "return window.got.some((e) => e.payload[0] === 'casewarden:zaak/terwijl-weg');") == true;
         })) << gtktest::script_value(view, "return window.got;").dump();
       }},
      {"window.stop()", [](ApplicationHandle&, WebKitWebView* view) { gtktest::script_value(view, "window.stop(); return null;"); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    pages_.server().clear_requests();
    run([&](ApplicationHandle& app, WebKitWebView* view) {
      ASSERT_TRUE(reported("/service-listening"));
      gtktest::script_value(view, "window.sameDocument = true; return null;");
      road.interrupt(app, view);
      // Its own emit, until it hears one: its new channel is up by then.
      ASSERT_TRUE(gtktest::pump_until([&] {
        gtktest::script_value(view, "await window.__CASEWARDEN__.invoke('plugin:event|emit', {event: 'zaak', payload: 'eigen'}); return null;");
        gtktest::pump_for(100ms);
        return all_reports(pages_, "/service-heard").find("eigen") != std::string::npos;
      })) << all_reports(pages_, "/service-heard");
      announce(app, "casewarden:zaak/5");
      ASSERT_TRUE(gtktest::pump_until([&] { return all_reports(pages_, "/service-heard").find("zaak/5") != std::string::npos; }))
          << all_reports(pages_, "/service-heard");
      EXPECT_EQ(gtktest::script_value(view, "return window.sameDocument === true && location.pathname;"), "/new");
      EXPECT_EQ(reports(pages_, "/service-listening").size(), 1u) << "the page was loaded anew";
      // A listener stopped after its channel was replaced stays stopped.
      gtktest::script_value(view, R"(
        window.heardLate = 0;
        const stop = await window.__CASEWARDEN__.listen('laat', () => window.heardLate++);
        window.stop();
        await new Promise((r) => setTimeout(r, 1500));
        await stop();
        await window.__CASEWARDEN__.invoke('plugin:event|emit', {event: 'laat'});
        await new Promise((r) => setTimeout(r, 300));
        return null;)");
      EXPECT_EQ(gtktest::script_value(view, "return window.heardLate;"), 0);
    });
  }
}

// Channels of their own do not buy a page more: one origin has at most 16 pages with a channel
// in a window and 256 open files across them.
TEST_F(PageBoundaries, ManyChannelsOfOnePageDoNotMultiplyItsLimits) {
  auto dir = testsupport::make_temp_dir("casewarden-channels-");
  const auto file = dir / "open.txt";
  testsupport::write_file(file, "");
  run([&](ApplicationHandle&, WebKitWebView* view) {
    ASSERT_TRUE(reported("/service-listening"));
    json outcome = gtktest::script_value(view, R"(
      const decoder = new TextDecoder();
      window.kept = [];
      const tokens = [], refusals = [];
      for (let i = 0; i < 20; i++) {
        const reader = (await fetch('casewarden-ipc://channel/', {method: 'POST', body: ''})).body.getReader();
        const first = JSON.parse(decoder.decode((await reader.read()).value).split('\n')[0]);
        if (first.document) tokens.push(first.document); else refusals.push(first.error);
        window.kept.push(reader);
      }
      const open = (token) => fetch('casewarden-ipc://call/plugin%3Afs%7Copen?document=' + token,
          {method: 'POST', body: JSON.stringify({path: )" + json(file.string()).dump() + R"(})}).then((r) => r.json());
      let opened = 0;
      const errors = new Set();
      for (const token of tokens.slice(0, 8)) {
        const replies = await Promise.all(Array.from({length: 256}, () => open(token)));
        for (const reply of replies) {
          if ('ok' in reply) opened++; else errors.add(reply.error);
        }
      }
      return {channels: tokens.length, refusals: [...new Set(refusals)], opened: opened, errors: [...errors]};)");
    // The page's own bridge holds the top page's channel, which is not counted with the rest.
    EXPECT_EQ(outcome["channels"], 16) << outcome;
    EXPECT_EQ(outcome["refusals"], json({"no channel for this page: " + kService +
                                         " already has 16 pages with a channel in this window, the most one origin may have"}));
    EXPECT_EQ(outcome["opened"], 256);
    EXPECT_EQ(outcome["errors"], json({"failed to open file " + file.string() + ": too many open files (pages of " +
                                       kService + " hold 256, the most one origin may)"}));
    EXPECT_EQ(open_descriptors_on(file), 256);
    // The page's own calls still work.
    EXPECT_EQ(gtktest::script_value(view, "return await window.__CASEWARDEN__.invoke('plugin:fs|write_file', {path: " +
                                              json((dir / "eigen.txt").string()).dump() + ", data: 'b2s='});"),
              nullptr);
  });
  std::filesystem::remove_all(dir);
}

// Pages that drop their channels do not pile up documents: an origin keeps a bounded number in a
// window, channels or not, and a new one lets the oldest without a channel go. The top page keeps
// its own and goes on hearing its events.
TEST_F(PageBoundaries, DocumentsWithoutAChannelAreBoundedPerOrigin) {
  run([&](ApplicationHandle& app, WebKitWebView* view) {
    ASSERT_TRUE(reported("/service-listening"));
    json outcome = gtktest::script_value(view, R"(
      const decoder = new TextDecoder();
      const channel = async (query) => {
        const stop = new AbortController();
        const reader = (await fetch('casewarden-ipc://channel/' + query, {method: 'POST', body: '', signal: stop.signal}))
            .body.getReader();
        const first = JSON.parse(decoder.decode((await reader.read()).value).split('\n')[0]);
        return {first, drop: () => stop.abort()};
      };
      const made = [], errors = new Set();
      for (let i = 0; i < 40; i++) {
        const {first, drop} = await channel('');
        if (!first.document) { errors.add(first.error); continue; }
        made.push(first.document);
        const reply = await fetch('casewarden-ipc://call/plugin%3Aevent%7Clisten?document=' + first.document,
            {method: 'POST', body: JSON.stringify({event: 'zaak'})}).then((r) => r.json());
        if (!('ok' in reply)) errors.add(reply.error);
        drop();
      }
      // Until the last hang-up has been seen.
      await new Promise((done) => setTimeout(done, 1000));
      const resumed = async (token) => {
        const {first, drop} = await channel('?document=' + token + '&seen=0');
        drop();
        return first.resumed;
      };
      const last = await resumed(made[made.length - 1]);
      return {made: made.length, errors: [...errors], first: await resumed(made[0]), last};)");
    EXPECT_EQ(outcome["made"], 40) << outcome;
    EXPECT_EQ(outcome["errors"], json::array()) << outcome;
    EXPECT_EQ(outcome["first"], false) << "the oldest document without a channel was kept: " << outcome;
    EXPECT_EQ(outcome["last"], true) << outcome;
    announce(app, "casewarden:zaak/5");
    EXPECT_TRUE(reported("/service-heard", 2)) << all_reports(pages_, "/service-heard");
  });
}

// A listening frame of the second origin hears its events in that frame; the top page hears its own.
TEST_F(PageBoundaries, ASecondOriginFrameHearsItsEventsInThatFrame) {
  run([&](ApplicationHandle& app, WebKitWebView* view) {
    ASSERT_TRUE(reported("/service-listening"));
    gtktest::script_value(view, "addFrame(" + json(kSecond + "/second-frame").dump() + "); return null;");
    ASSERT_TRUE(reported("/second-listening"));
    ASSERT_EQ(reports(pages_, "/second-listening").at(0), kSecond + "/second-frame");
    gtktest::script_value(view, "await window.__CASEWARDEN__.invoke('plugin:event|emit', {event: 'zaak', payload: 5}); return null;");
    ASSERT_TRUE(reported("/second-heard"));
    ASSERT_TRUE(reported("/service-heard"));
    EXPECT_EQ(reports(pages_, "/second-heard").at(0)["payload"], 5);
    EXPECT_EQ(reports(pages_, "/service-heard").at(0)["payload"], 5);

    // Once the frame is gone, so is its listener: only the top page hears the next one.
    gtktest::script_value(view, "document.querySelector('iframe').remove(); return null;");
    gtktest::pump_for(500ms);
    ASSERT_TRUE(app.emit("zaak", json(6)).ok());
    ASSERT_TRUE(reported("/service-heard", 2));
    gtktest::pump_for(500ms);
    EXPECT_EQ(reports(pages_, "/second-heard").size(), 1u);
  });
}

// 64 MiB of tiny values from a frame that may call nothing: refused by the grant without being
// parsed, so this process's peak memory stays near where it was (parsed, it would grow by GBs).
TEST_F(PageBoundaries, AHugeBodyFromAThirdOriginFrameIsRefusedUnparsed) {
  run([&](ApplicationHandle&, WebKitWebView* view) {
    ASSERT_TRUE(reported("/service-listening"));
    gtktest::pump_for(500ms);
    reset_peak_rss();
    const long long before = peak_rss();
    gtktest::script_value(view, "addFrame(" + json(kThird + "/flood").dump() + "); return null;");
    ASSERT_TRUE(reported("/flood-reply"));
    const long long growth = peak_rss() - before;
    json reply = reports(pages_, "/flood-reply").at(0);
    EXPECT_GT(reply["length"].get<long long>(), 60ll << 20);
    EXPECT_EQ(reply["reply"], json({{"error", "Command plugin:event|emit not allowed by ACL"}}));
    RecordProperty("peak_growth_mib", std::to_string(growth >> 20));
    EXPECT_LT(growth, 320ll << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
    // The window still answers its own page.
    EXPECT_EQ(gtktest::script_value(view, "return await window.__CASEWARDEN__.invoke('plugin:deep-link|get_current');"),
              nullptr);
  });
}

// No remote page frames, loads or navigates the window to the shell's own page.
TEST_F(PageBoundaries, TheLocalPageIsOutOfReachOfRemotePages) {
  run([&](ApplicationHandle&, WebKitWebView* view) {
    ASSERT_TRUE(reported("/service-listening"));
    // Every load the engine lets start, frames and fetches included.
    std::vector<std::string> loads;
    gulong watch = g_signal_connect(view, "resource-load-started",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                                   gpointer data) {
                                      static_cast<std::vector<std::string>*>(data)->push_back(
                                          webkit_web_resource_get_uri(resource));
                                    }),
                                    &loads);
    gtktest::script_value(view, "addFrame(" + json(kThird + "/frame?to=" + kLocalPage + "&frame=" + kLocalPage).dump() +
                                    "); return null;");
    ASSERT_TRUE(reported("/third-framed"));
    json framed = reports(pages_, "/third-framed").at(0);
    EXPECT_TRUE(framed["fetched"].get<std::string>().starts_with("refused")) << framed;

    click(view, "iframe");
    gtktest::pump_for(1500ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), kService + "/new");
    // The service page is still the one shown, and still works.
    EXPECT_EQ(gtktest::script_value(view, "return location.href;"), kService + "/new");

    // Nor from the service page itself, by script.
    gtktest::script_value(view, "location.href = " + json(kLocalPage).dump() + "; return null;");
    gtktest::pump_for(1000ms);
    EXPECT_EQ(gtktest::script_value(view, "return location.href;"), kService + "/new");

    g_signal_handler_disconnect(view, watch);
    EXPECT_TRUE(std::none_of(loads.begin(), loads.end(), [](const std::string& uri) {
      return uri.starts_with("casewarden-local:");
    })) << "the page's loads reached the local page";
    EXPECT_TRUE(std::any_of(loads.begin(), loads.end(), [](const std::string& uri) {
      return uri.starts_with(kThird + "/frame");
    })) << "the frame's own load was not seen";
  });
}

// Files a page opened are closed when the page reloads, and its successor starts with none.
TEST_F(PageBoundaries, OpenFilesEndWithThePage) {
  auto dir = testsupport::make_temp_dir("casewarden-open-");
  const auto file = dir / "open.txt";
  testsupport::write_file(file, "");
  const std::string open_256 = R"(
    const opened = [];
    for (let i = 0; i < 256; i++) {
      opened.push(await window.__CASEWARDEN__.invoke('plugin:fs|open', {path: )" + json(file.string()).dump() + R"(}));
    }
    const more = await window.__CASEWARDEN__.invoke('plugin:fs|open', {path: )" + json(file.string()).dump() + R"(})
        .catch((e) => e);
    return [opened.length, more];)";
  run([&](ApplicationHandle&, WebKitWebView* view) {
    ASSERT_TRUE(reported("/service-listening"));
    json first = gtktest::script_value(view, open_256);
    EXPECT_EQ(first, json({256, "failed to open file " + file.string() +
                                    ": too many open files (the window's top page holds 256, the most it may)"}));
    EXPECT_EQ(open_descriptors_on(file), 256);

    webkit_web_view_reload(view);
    ASSERT_TRUE(reported("/service-listening", 2));
    EXPECT_TRUE(gtktest::pump_until([&] { return open_descriptors_on(file) == 0; }));
    json again = gtktest::script_value(view, open_256);
    EXPECT_EQ(again[0], 256);
    EXPECT_EQ(open_descriptors_on(file), 256);
  });
  std::filesystem::remove_all(dir);
}

// A page that writes to a file it holds every 100 ms and keeps what it hears.
const std::string kKeepWriting = R"(
  await listenAll();
  window.rid = await window.__CASEWARDEN__.invoke('plugin:fs|open', {path: window.keptPath, options: {write: true, create: true}});
  window.writes = 0;
  window.writeErrors = [];
  window.writer = setInterval(() => window.__CASEWARDEN__.invoke('plugin:fs|write', {rid: window.rid, data: 'eA=='})
      .then(() => window.writes++, (e) => window.writeErrors.push(e)), 100);
  return null;)";

// Whatever ends a page's channel while the page lives on, the page keeps its open files and its
// listeners, and hears what is sent meanwhile: another origin's large events, a navigation that
// never commits, window.stop(), the engine's network process dying under it.
TEST_F(PageBoundaries, AChannelThatEndsLeavesThePageItsFilesAndListeners) {
  testsupport::HttpsRoute nothing;
  nothing.status = 204;
  pages_.server().set_route("/nothing", nothing);
  struct Road {
    std::string name;
    std::function<void(WebKitWebView*)> interrupt;
  };
  const std::vector<Road> roads = {
      {"a second origin's large events",
       [this](WebKitWebView* view) {
         gtktest::script_value(view, "addFrame(" + json(kSecond + "/emitter").dump() + "); return null;");
         ASSERT_TRUE(gtktest::pump_until([&] { return !reports(pages_, "/emitter-done").empty(); }, 60s));
         const json done = reports(pages_, "/emitter-done").at(0);
         // The sender waits its turn; the receivers are never the ones who pay.
         EXPECT_EQ(std::count(done["large"].begin(), done["large"].end(), "ok"), 2) << done;
         EXPECT_EQ(done["small"], json(std::vector<std::string>(20, "ok"))) << done;
         ASSERT_TRUE(gtktest::pump_until([&] {
           return gtktest::script_value(view, "return window.got.filter((e) => e.payload && 'klein' in e.payload).length;") == 20;
         }, 30s)) << gtktest::script_value(view, "return window.got;").dump();
         EXPECT_EQ(gtktest::script_value(view, "return window.got.filter((e) => e.payload && 'klein' in e.payload).map((e) => e.payload.klein);"),
                   json([] { std::vector<int> v; for (int i = 0; i < 20; ++i) v.push_back(i); return v; }()));
         EXPECT_EQ(gtktest::script_value(view, "return window.got.filter((e) => e.size > (40 << 20)).length;"), 2);
       }},
      {"a navigation answered with no content",
       [](WebKitWebView* view) { gtktest::script_value(view, "location.href = '/nothing'; return null;"); }},
      {"window.stop()", [](WebKitWebView* view) { gtktest::script_value(view, "window.stop(); return null;"); }},
      // The engine starts a new one; the page's channel stalls without ending.
      {"the engine's network process killed",
       [](WebKitWebView*) { ASSERT_TRUE(gtktest::kill_child_processes("WebKitNetworkPr")); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto dir = testsupport::make_temp_dir("casewarden-kept-");
    const auto file = dir / "kept.txt";
    pages_.serve_page("/new", "keeper.html");
    run([&](ApplicationHandle& app, WebKitWebView* view) {
      gtktest::script_value(view, "window.keptPath = " + json(file.string()).dump() + "; return null;");
      gtktest::script_value(view, kKeepWriting);
      gtktest::script_value(view, "window.sameDocument = true; return null;");
      road.interrupt(view);
      gtktest::pump_for(1500ms);
      announce(app, "casewarden:zaak/8");
      ASSERT_TRUE(gtktest::pump_until([&] {
        return gtktest::script_value(view, "return window.got.filter((e) => e.payload && (e.payload[0] === 'casewarden:zaak/8' || e.payload.geheim)).length;") == 2;
      })) << gtktest::script_value(view, "return window.got;").dump();
      const json outcome = gtktest::script_value(view, R"(
        clearInterval(window.writer);
        await new Promise((r) => setTimeout(r, 300));
        return {same: window.sameDocument === true, writes: window.writes, errors: window.writeErrors};)");
      EXPECT_EQ(outcome["same"], true);
      EXPECT_EQ(outcome["errors"], json::array()) << outcome;
      EXPECT_GE(outcome["writes"].get<int>(), 10) << outcome;
      EXPECT_EQ(std::filesystem::file_size(file), outcome["writes"].get<std::uintmax_t>());
      EXPECT_EQ(open_descriptors_on(file), 1);
    });
    std::filesystem::remove_all(dir);
  }
}

// Frames cannot take the top page's channel: a second-origin frame that frames 40 service widgets
// uses up the service origin's channels, and the top page, which calls only after that, still
// listens, opens files and hears the next deep link.
TEST_F(PageBoundaries, TheTopPageAlwaysHasItsChannel) {
  pages_.serve_page("/new", "keeper.html");
  auto dir = testsupport::make_temp_dir("casewarden-top-");
  run([&](ApplicationHandle& app, WebKitWebView* view) {
    gtktest::script_value(view, "addFrame(" + json(kSecond + "/widgets").dump() + "); return null;");
    ASSERT_TRUE(gtktest::pump_until([&] { return reports(pages_, "/widget-listened").size() == 40; }, 60s));
    std::map<std::string, int> outcomes;
    for (const auto& r : reports(pages_, "/widget-listened")) outcomes[r.get<std::string>()]++;
    EXPECT_EQ(outcomes["ok"], 16);
    EXPECT_EQ(outcomes["no channel for this page: " + kService +
                       " already has 16 pages with a channel in this window, the most one origin may have"], 24);

    json top = gtktest::script_value(view, "await listenAll(); return await window.__CASEWARDEN__.invoke('plugin:fs|open', {path: " +
                                               json((dir / "top.txt").string()).dump() + ", options: {write: true, create: true}});");
    EXPECT_TRUE(top.is_number_unsigned()) << top;
    announce(app, "casewarden:zaak/top");
    EXPECT_TRUE(gtktest::pump_until([&] {
      return gtktest::script_value(view, "return window.got.some((e) => e.payload && e.payload[0] === 'casewarden:zaak/top');") == true;
    })) << gtktest::script_value(view, "return window.got;").dump();
  });
  std::filesystem::remove_all(dir);
}

// A listener the shell would not stop stays on both sides: its page still hears it.
TEST_F(PageBoundaries, AnUnlistenThatFailsLeavesTheListenerHeard) {
  pages_.serve_page("/new", "keeper.html");
  run([&](ApplicationHandle& app, WebKitWebView* view) {
    json stopped = gtktest::script_value(view, R"(
      window.heard = 0;
      const stop = await window.__CASEWARDEN__.listen('zaak', () => window.heard++);
      // From here on the page may reach nothing: the call to stop never arrives.
      const policy = document.createElement('meta');
      policy.httpEquiv = 'Content-Security-Policy';
      policy.content = "connect-src 'none'";
      document.head.appendChild(policy);
      return await stop().then(() => 'stopped', (e) => String(e));)");
    EXPECT_EQ(stopped, "the outcome of the call is not known: the application could not be asked");
    ASSERT_TRUE(app.emit("zaak", json("nog steeds")).ok());
    EXPECT_TRUE(gtktest::pump_until([&] { return gtktest::script_value(view, "return window.heard;") == 1; }));
  });
}

// Parts of a file written as the docs advise, several under way at once, are never refused and
// land in the order the page sent them.
TEST_F(PageBoundaries, PipelinedPartsAreWrittenInOrder) {
  pages_.serve_page("/new", "keeper.html");
  auto dir = testsupport::make_temp_dir("casewarden-parts-");
  const auto file = dir / "parts.bin";
  run([&](ApplicationHandle&, WebKitWebView* view) {
    json outcome = gtktest::script_value(view, R"(
      const invoke = window.__CASEWARDEN__.invoke;
      const rid = await invoke('plugin:fs|open', {path: )" + json(file.string()).dump() + R"(, options: {write: true, create: true}});
      const part = (i) => btoa(String.fromCharCode(65 + i).repeat(4 << 20));
      const parts = [];
      for (let i = 0; i < 8; i++) parts.push(part(i));
      const replies = await Promise.all(parts.map((data) => invoke('plugin:fs|write', {rid, data}).catch((e) => String(e))));
      return replies;)");
    EXPECT_EQ(outcome, json(std::vector<int>(8, 4 << 20))) << outcome;
  });
  std::string written = testsupport::read_file(file);
  ASSERT_EQ(written.size(), 8u << 22);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(written.find_first_not_of(static_cast<char>('A' + i), static_cast<std::size_t>(i) << 22),
              i == 7 ? std::string::npos : static_cast<std::size_t>(i + 1) << 22) << "part " << i;
  }
  std::filesystem::remove_all(dir);
}

// Eight parts of 3 MiB under way when the page's requests are cancelled, by window.stop() or by a
// navigation that never commits, at several moments: the page writes again only the parts it was
// told did not arrive, and the file holds every part exactly once.
TEST_F(PageBoundaries, ACancelledRequestTellsItsCallsTrueOutcome) {
  testsupport::HttpsRoute nothing;
  nothing.status = 204;
  pages_.server().set_route("/nothing", nothing);
  pages_.serve_page("/new", "keeper.html");
  constexpr std::size_t kPart = 3u << 20;
  auto dir = testsupport::make_temp_dir("casewarden-cancelled-");
  run([&](ApplicationHandle&, WebKitWebView* view) {
    int run_index = 0;
    for (const std::string interrupt : {"window.stop()", "location.href = '/nothing'"}) {
      for (int delay : {0, 20, 50, 100, 150}) {
        SCOPED_TRACE(interrupt + " after " + std::to_string(delay) + " ms");
        const auto file = dir / ("parts-" + std::to_string(run_index++) + ".bin");
        json outcome = gtktest::script_value(view, R"(
          const invoke = window.__CASEWARDEN__.invoke;
          const rid = await invoke('plugin:fs|open', {path: )" + json(file.string()).dump() + R"(, options: {write: true, create: true}});
          const part = (i) => btoa(String.fromCharCode(65 + i).repeat()" + std::to_string(kPart) + R"());
          const told = [];
          const write = (i) => invoke('plugin:fs|write', {rid, data: part(i)}).then(() => told.push([i, 'ok']), (e) => told.push([i, String(e)]));
          const first = [];
          for (let i = 0; i < 8; i++) first.push(write(i));
          await new Promise((r) => setTimeout(r, )" + std::to_string(delay) + R"());
          )" + interrupt + R"(;
          await Promise.all(first);
          const again = told.filter(([, e]) => e !== 'ok').map(([i]) => i);
          await Promise.all(again.map(write));
          return {told, again};)");
        ASSERT_TRUE(outcome.contains("told")) << outcome;
        for (const auto& [part, said] : outcome["told"].get<std::vector<std::pair<int, std::string>>>()) {
          EXPECT_TRUE(said == "ok" || said == "the call did not reach the application") << part << ": " << said;
        }
        std::string written = testsupport::read_file(file);
        EXPECT_EQ(written.size(), 8 * kPart) << outcome;
        for (char c = 'A'; c < 'A' + 8; ++c) {
          EXPECT_EQ(static_cast<std::size_t>(std::count(written.begin(), written.end(), c)), kPart) << c << " " << outcome;
        }
      }
    }
  });
  std::filesystem::remove_all(dir);
}

// A page that unloads right after sending its last part: the part is written before the page's
// files are closed.
TEST_F(PageBoundaries, APageThatUnloadsLetsItsCallsFinishFirst) {
  pages_.serve_page("/new", "keeper.html");
  auto dir = testsupport::make_temp_dir("casewarden-unload-");
  const auto file = dir / "last.bin";
  run([&](ApplicationHandle&, WebKitWebView* view) {
    gtktest::script_value(view, R"(
      const invoke = window.__CASEWARDEN__.invoke;
      const rid = await invoke('plugin:fs|open', {path: )" + json(file.string()).dump() + R"(, options: {write: true, create: true}});
      await invoke('plugin:fs|write', {rid, data: btoa('a'.repeat(1 << 20))});
      invoke('plugin:fs|write', {rid, data: btoa('b'.repeat(4 << 20))});
      location.reload();
      return null;)");
    ASSERT_TRUE(gtktest::pump_until([&] { return std::filesystem::file_size(file) == 5u << 20; }, 10s))
        << std::filesystem::file_size(file);
  });
  std::string written = testsupport::read_file(file);
  EXPECT_EQ(std::count(written.begin(), written.end(), 'b'), 4 << 20);
  std::filesystem::remove_all(dir);
}

// A page's calls are carried out in the order it made them: one that emits and then stops
// listening hears its own event, once.
TEST_F(PageBoundaries, APageThatEmitsAndThenStopsListeningHearsItsEvent) {
  pages_.serve_page("/new", "keeper.html");
  run([&](ApplicationHandle&, WebKitWebView* view) {
    json heard = gtktest::script_value(view, R"(
      const invoke = window.__CASEWARDEN__.invoke;
      const heard = [];
      const stop = await window.__CASEWARDEN__.listen('zaak', (e) => heard.push(e.payload));
      invoke('plugin:event|emit', {event: 'zaak', payload: 'eigen'});
      await stop();
      await new Promise((r) => setTimeout(r, 300));
      await invoke('plugin:event|emit', {event: 'zaak', payload: 'later'});
      await new Promise((r) => setTimeout(r, 300));
      return heard;)");
    EXPECT_EQ(heard, json({"eigen"}));
  });
}

// A frame refused a channel (its origin's pages hold all theirs) has its calls carried out in the
// order it made them all the same.
TEST_F(PageBoundaries, APageWithoutAChannelHasItsCallsCarriedOutInOrder) {
  pages_.serve_page("/new", "keeper.html");
  pages_.serve_page("/ordered", "ordered-widget.html");
  auto dir = testsupport::make_temp_dir("casewarden-ordered-");
  const auto file = dir / "ordered.bin";
  run([&](ApplicationHandle&, WebKitWebView* view) {
    gtktest::script_value(view, "addFrame(" + json(kSecond + "/widgets").dump() + "); return null;");
    ASSERT_TRUE(gtktest::pump_until([&] { return reports(pages_, "/widget-listened").size() == 40; }, 60s));
    gtktest::script_value(view, "addFrame(" + json(kService + "/ordered?path=" + file.string()).dump() + "); return null;");
    ASSERT_TRUE(reported("/ordered-wrote"));
    EXPECT_EQ(reports(pages_, "/ordered-wrote").at(0), json(std::vector<std::string>(8, "ok")));
  });
  const std::vector<std::size_t> sizes = {3u << 20, 1, 2u << 20, 3, 1u << 20, 5, 7, 9};
  std::string expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) expected += std::string(sizes[i], static_cast<char>('A' + i));
  EXPECT_TRUE(testsupport::read_file(file) == expected) << "the parts landed out of order";
  std::filesystem::remove_all(dir);
}

}  // namespace
