// The page bridge in a real web view: who the shell is told is calling (for top pages, iframes
// of other origins, sandboxed and about:blank frames, the embedded local page), how replies and
// refusals reach the page, and what happens to calls that are malformed, huge, forged, redirected,
// or left behind by a page that went away.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "config/configuration.h"
#include "gtk_test_support.h"
#include "platform/backends/gtk/gtk_backend.h"

namespace platform::shell::gtk {
namespace {

using namespace std::chrono_literals;
using gtktest::kSecond;
using gtktest::kService;
using gtktest::kThird;
using nlohmann::json;

EventDelivery delivery(std::string event, std::string payload, std::vector<std::uint64_t> ids) {
  return {std::move(event), std::move(ids), std::make_shared<const std::string>(std::move(payload))};
}

const std::string kEndpoint = "casewarden-ipc://call/";

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    throw std::runtime_error("cannot compress");
  }
  out.resize(size);
  return out;
}

// The program's embedded pages, with a script and an image of the same local origin beside them.
std::shared_ptr<EmbeddedPages> embedded_pages_with_resources() {
  static const std::vector<std::uint8_t> script = brotli("window.probeRan = true;\n");
  static const std::vector<std::uint8_t> image = brotli(
      "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' height='4'/></svg>");
  std::vector<EmbeddedPage> pages = casewarden::make_embedded_pages().list_pages();
  pages.push_back({"/probe.js", script});
  pages.push_back({"/mark.svg", image});
  return std::make_shared<EmbeddedPages>(std::move(pages), std::vector<CspHash>{},
                                         std::map<std::string, std::vector<CspHash>, std::less<>>{});
}

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve_page("/bridge", "bridge.html");
    pages_.serve_page("/frame", "frame.html");
    backend_ = make_backend();
  }

  void TearDown() override {
    window_.reset();
    backend_.reset();
  }

  // Opens window "main" on url and waits for its page. Calls "who:*" are answered with the key,
  // "fail:*" refused with "refused <key>", anything else as `answer` says.
  WebKitWebView* open(const std::string& url, std::string title = "bridge-test") {
    WindowSettings settings;
    settings.title = title;
    settings.url = WindowUrl::from_text(url);
    WindowContext context;
    context.app_identifier = "nl.casewarden.bridge-test";
    context.pages = embedded_pages_;
    context.callbacks.on_page_call = [this](PageCall call, PageReply reply) {
      calls_.push_back(call);
      if (answer_ && answer_(call, reply)) return;
      if (call.key.starts_with("fail:")) {
        reply(Error{"refused " + call.key});
      } else {
        reply(json(call.key));
      }
    };
    context.callbacks.on_destroyed = [this] { ++destroyed_; };
    context.callbacks.on_document_gone = [this](DocumentId document) { gone_.push_back(document); };
    window_ = std::move(backend_->create_window(settings, std::move(context))).value();
    auto windows = gtktest::windows_titled(title);
    EXPECT_EQ(windows.size(), 1u);
    view_ = gtktest::web_view_of(windows.at(0));
    std::string prefix = url.find("://") == std::string::npos ? local_page_url(url) : url;
    EXPECT_TRUE(gtktest::wait_loaded(view_, prefix)) << "the page did not load: " << url;
    return view_;
  }

  json script(const std::string& body) { return gtktest::script_value(view_, body); }

  const PageCall* call_with_key(const std::string& key) const {
    for (const auto& c : calls_) {
      if (c.key == key) return &c;
    }
    return nullptr;
  }

  // The frames' reports, once all the named frames have reported.
  json frame_results(const std::vector<std::string>& names) {
    json results;
    gtktest::pump_until([&] {
      results = script("return window.frameResults;");
      for (const auto& n : names) {
        if (!results.contains(n)) return false;
      }
      return true;
    });
    return results;
  }

  gtktest::PageServer pages_;
  std::shared_ptr<EmbeddedPages> embedded_pages_ = std::make_shared<EmbeddedPages>(casewarden::make_embedded_pages());
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Window> window_;
  WebKitWebView* view_ = nullptr;
  std::vector<PageCall> calls_;
  // Returns true when it has taken the call over.
  std::function<bool(const PageCall&, PageReply&)> answer_;
  int destroyed_ = 0;
  std::vector<DocumentId> gone_;
};

// The calling frame decides, not the top page: each frame is told apart by its own origin.
TEST_F(PageBridge, EachFrameIsClassifiedByItsOwnOrigin) {
  open(kService + "/bridge");
  EXPECT_EQ(script("return await window.__CASEWARDEN__.invoke('who:top', {a: 1});"), "who:top");
  script(R"(
    addFrame('third', ')" + kThird + R"(/frame?name=third');
    addFrame('second', ')" + kSecond + R"(/frame?name=second');
    addFrame('same', '/frame?name=same');
    addFrame('sandboxed', '/frame?name=sandboxed', 'allow-scripts');
    addFrame('sandboxed-third', ')" + kThird + R"(/frame?name=sandboxed-third', 'allow-scripts');
    return null;)");
  // An about:blank child has no script of its own; the engine gives it its parent's origin.
  EXPECT_EQ(script(R"(
    const blank = document.createElement('iframe');
    document.body.appendChild(blank);
    const r = await blank.contentWindow.fetch(')" + kEndpoint + R"(who%3Ablank', {method: 'POST', body: '{}'});
    return await r.json();)"),
            json({{"ok", "who:blank"}}));

  auto results = frame_results({"third", "second", "same", "sandboxed", "sandboxed-third"});
  struct Case {
    std::string key;
    CallerOrigin::Kind kind;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"who:top", CallerOrigin::Remote, kService + "/"},
      {"who:third", CallerOrigin::Remote, kThird + "/"},
      {"who:second", CallerOrigin::Remote, kSecond + "/"},
      {"who:same", CallerOrigin::Remote, kService + "/"},
      {"who:sandboxed", CallerOrigin::Remote, std::nullopt},
      {"who:sandboxed-third", CallerOrigin::Remote, std::nullopt},
      {"who:blank", CallerOrigin::Remote, kService + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const PageCall* call = call_with_key(c.key);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->origin.kind, c.kind);
    ASSERT_EQ(call->origin.url.has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ(call->origin.url->href(), *c.url);
    }
    EXPECT_EQ(call->window_label, "main");
    EXPECT_EQ(call->webview_label, "main");
  }
  EXPECT_EQ(call_with_key("who:top")->args, json({{"a", 1}}));

  // Every frame, sandboxed ones included, can read its answer and its refusal.
  for (const auto& name : {"third", "second", "same", "sandboxed", "sandboxed-third"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results[name]["who"], json({{"ok", std::string("who:") + name}}));
    EXPECT_EQ(results[name]["fail"], json({{"error", std::string("refused fail:") + name}}));
  }
}

// The local origin loads its own scripts and images, while a fetch() of it is refused whatever the
// path: the engine's rule for a local scheme, which a change to the scheme's registration shows here.
TEST_F(PageBridge, TheEmbeddedPageIsLocal) {
  embedded_pages_ = embedded_pages_with_resources();
  open("index.html");
  EXPECT_EQ(script("return document.title;"), "Casewarden");
  EXPECT_EQ(script("return location.origin;"), local_origin());
  EXPECT_EQ(script("return await window.__CASEWARDEN__.invoke('who:local', {});"), "who:local");
  EXPECT_EQ(script("return await window.__CASEWARDEN__.invoke('fail:local', {}).catch((e) => e);"),
            "refused fail:local");
  const PageCall* call = call_with_key("who:local");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->origin.kind, CallerOrigin::Local);
  EXPECT_FALSE(call->origin.url);

  EXPECT_EQ(script(R"(
    const load = (element, url) => new Promise((done) => {
      element.onload = () => done('loaded');
      element.onerror = () => done('refused');
      element.src = url;
      document.body.appendChild(element);
    });
    const fetched = (url) => fetch(url).then((r) => r.status, () => 'refused');
    return {
      script: await load(document.createElement('script'), '/probe.js'),
      ran: window.probeRan === true,
      image: await load(new Image(), '/mark.svg'),
      fetchScript: await fetched('/probe.js'),
      fetchPage: await fetched('/index.html'),
      fetchMissing: await fetched('/nothing.html'),
    };)"),
            json({{"script", "loaded"},
                  {"ran", true},
                  {"image", "loaded"},
                  {"fetchScript", "refused"},
                  {"fetchPage", "refused"},
                  {"fetchMissing", "refused"}}));
}

// Page script cannot claim another origin: the engine drops a page-set Origin header, and a
// redirect of a call into the shell's scheme is blocked.
TEST_F(PageBridge, AForgedOriginOrARedirectDoesNotPassForLocal) {
  testsupport::HttpsRoute redirect;
  redirect.status = 307;
  redirect.headers = {{"Location", kEndpoint + "who%3Aredirected"}};
  pages_.server().set_route("/redirect", redirect);
  open(kService + "/bridge");
  script(R"(
    await fetch(')" + kEndpoint + R"(who%3Aforged',
                {method: 'POST', body: '{}', headers: {'Origin': ')" + local_origin() + R"('}});
    await fetch('/redirect', {method: 'POST', body: '{}'}).catch(() => null);
    return null;)");
  const PageCall* forged = call_with_key("who:forged");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->origin.kind, CallerOrigin::Remote);
  EXPECT_EQ(forged->origin.url->href(), kService + "/");
  EXPECT_FALSE(call_with_key("who:redirected"));
}

// What is no call never reaches the shell: loads without an Origin, other methods, broken bodies,
// bodies over the limit. Those that can be read get an error text.
TEST_F(PageBridge, MalformedCallsAreRefusedBeforeTheShellSeesThem) {
  open(kService + "/bridge");
  json outcome = script(R"(
    const post = (path, body) => fetch(')" + kEndpoint + R"(' + path, {method: 'POST', body: body})
        .then((r) => r.json(), (e) => 'failed');
    const image = new Image();
    const loaded = new Promise((done) => { image.onload = image.onerror = done; });
    image.src = ')" + kEndpoint + R"(who%3Aimage';
    await loaded;
    await fetch(')" + kEndpoint + R"(who%3Aget', {mode: 'no-cors'}).catch(() => null);
    return {
      notJson: await post('who%3Abad', '{not json'),
      noKey: await post('', '{}'),
      huge: await window.__CASEWARDEN__.invoke('who:huge', {data: 'x'.repeat(64 * 1024 * 1024)}).catch((e) => e),
      unserialisable: await window.__CASEWARDEN__.invoke('who:bigint', {n: 1n}).catch((e) => typeof e),
    };)");
  EXPECT_EQ(outcome["notJson"], json({{"error", "malformed call: the arguments are not JSON"}}));
  EXPECT_EQ(outcome["noKey"], json({{"error", "malformed call: no command key"}}));
  EXPECT_EQ(outcome["huge"], "malformed call: the arguments are larger than 64 MiB");
  EXPECT_EQ(outcome["unserialisable"], "string");
  for (auto key : {"who:image", "who:get", "who:bad", "who:huge", "who:bigint"}) EXPECT_FALSE(call_with_key(key)) << key;
  EXPECT_TRUE(calls_.empty());

  // Large and nested arguments within the limits are data like any other.
  EXPECT_EQ(script("return (await window.__CASEWARDEN__.invoke('who:big', {data: 'y'.repeat(1 << 20)})).length;"),
            7);
  ASSERT_TRUE(call_with_key("who:big"));
  EXPECT_EQ(call_with_key("who:big")->args["data"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(script(R"(
    const deep = (n) => fetch(')" + kEndpoint + R"(who%3Adeep' + n, {method: 'POST',
                              body: '['.repeat(n) + ']'.repeat(n)}).then((r) => r.json());
    return [await deep(128), await deep(100000)];)"),
            json::parse(R"([{"ok": "who:deep128"},
                            {"error": "malformed call: the arguments are nested more than 128 levels deep"}])"));
  EXPECT_FALSE(call_with_key("who:deep100000"));
}

TEST_F(PageBridge, KeysAndValuesArriveIntact) {
  answer_ = [](const PageCall& call, PageReply& reply) {
    if (call.key.starts_with("echo")) {
      reply(json{{"key", call.key}, {"args", call.args}});
      return true;
    }
    return false;
  };
  open(kService + "/bridge");
  const std::string unicode = "echo:zaak \xE2\x80\xA6 \xF0\x9F\x93\x81/?#&%";
  json args = {{"path", "/tmp/a b/c.txt"}, {"list", {1, 2.5, nullptr, true}}, {"text", "\xC3\xA9\n\t\"\\"}};
  for (const std::string& key : {std::string("echo|plugin:fs|write_file"), unicode}) {
    SCOPED_TRACE(key);
    json got = script("return await window.__CASEWARDEN__.invoke(" + json(key).dump() + ", " + args.dump() + ");");
    EXPECT_EQ(got, json({{"key", key}, {"args", args}}));
  }
  // invoke without arguments sends an empty object.
  EXPECT_EQ(script("return await window.__CASEWARDEN__.invoke('echo');"), json({{"key", "echo"}, {"args", json::object()}}));
}

// The shell may answer later, from another thread, or not at all.
TEST_F(PageBridge, RepliesThatComeLaterFromAnotherThreadOrNever) {
  std::map<std::string, PageReply> kept;
  answer_ = [&](const PageCall& call, PageReply& reply) {
    if (call.key == "later" || call.key == "thread" || call.key == "never") {
      kept[call.key] = std::move(reply);
      return true;
    }
    return false;
  };
  open(kService + "/bridge");
  script(R"(
    window.outcomes = {};
    for (const key of ['later', 'thread', 'never']) {
      window.__CASEWARDEN__.invoke(key, {}).then((v) => { window.outcomes[key] = {ok: v}; },
                                                 (e) => { window.outcomes[key] = {error: e}; });
    }
    return null;)");
  ASSERT_TRUE(gtktest::pump_until([&] { return kept.size() == 3; }));
  kept["later"](json("answered later"));
  std::thread([reply = std::move(kept["thread"])] { reply(Error{"refused from a worker"}); }).join();
  kept.erase("never");  // dropped unanswered
  json outcomes;
  ASSERT_TRUE(gtktest::pump_until([&] {
    outcomes = script("return window.outcomes;");
    return outcomes.size() == 3;
  }));
  EXPECT_EQ(outcomes["later"], json({{"ok", "answered later"}}));
  EXPECT_EQ(outcomes["thread"], json({{"error", "refused from a worker"}}));
  EXPECT_EQ(outcomes["never"], json({{"error", "the call was not answered"}}));
}

// A page that navigates away, or a window that is closed, while its call waits: the late reply
// goes nowhere and nothing breaks; the next page calls as usual.
TEST_F(PageBridge, ACallOutlivesItsPageAndItsWindow) {
  std::vector<PageReply> kept;
  answer_ = [&](const PageCall& call, PageReply& reply) {
    if (call.key == "slow") {
      kept.push_back(std::move(reply));
      return true;
    }
    return false;
  };
  open(kService + "/bridge");
  script("window.__CASEWARDEN__.invoke('slow', {}); return null;");
  ASSERT_TRUE(gtktest::pump_until([&] { return kept.size() == 1; }));
  webkit_web_view_load_uri(view_, (kSecond + "/bridge").c_str());
  ASSERT_TRUE(gtktest::wait_loaded(view_, kSecond + "/bridge"));
  kept[0](json("too late"));
  EXPECT_EQ(script("return await window.__CASEWARDEN__.invoke('who:next', {});"), "who:next");

  script("window.__CASEWARDEN__.invoke('slow', {}); return null;");
  ASSERT_TRUE(gtktest::pump_until([&] { return kept.size() == 2; }));
  window_->close();
  ASSERT_TRUE(gtktest::pump_until([&] { return destroyed_ == 1; }));
  window_.reset();
  kept[1](json("window gone"));
  kept.clear();
  gtktest::pump_for(200ms);
  EXPECT_TRUE(gtktest::windows_titled("bridge-test").empty());
}

TEST_F(PageBridge, ListenersGetTheEventsTheShellDeliversToTheirDocument) {
  std::atomic<std::uint64_t> next_id{41};
  answer_ = [&](const PageCall& call, PageReply& reply) {
    if (call.key == "plugin:event|listen") {
      reply(json(++next_id));
      return true;
    }
    if (call.key == "plugin:event|unlisten") {
      reply(json(nullptr));
      return true;
    }
    return false;
  };
  open(kService + "/bridge");
  script(R"(
    window.got = [];
    window.stopFirst = await window.__CASEWARDEN__.listen('deep-link://new-url', (e) => window.got.push(['a', e]));
    await window.__CASEWARDEN__.listen('deep-link://new-url', (e) => { throw new Error('one bad handler'); });
    await window.__CASEWARDEN__.listen('other', (e) => window.got.push(['c', e]));
    return null;)");
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].args, json({{"event", "deep-link://new-url"}}));
  // Every call of the page names its document, the same one each time.
  ASSERT_TRUE(calls_[0].document);
  const DocumentId page = *calls_[0].document;
  for (const auto& c : calls_) EXPECT_EQ(c.document, page);

  // As the shell delivers: the event, its payload and the ids of the listeners it is for.
  window_->deliver_event(page, delivery("deep-link://new-url", R"(["casewarden://zaak/1"])", {42, 43, 44}));
  // Another document's event does not reach this page.
  window_->deliver_event(page + 1000, delivery("other", R"("elsewhere")", {44}));
  ASSERT_TRUE(gtktest::pump_until([&] { return script("return window.got.length;") == 1; }));
  EXPECT_EQ(script("return window.got;"),
            json::parse(R"([["a", {"event": "deep-link://new-url", "id": 42, "payload": ["casewarden://zaak/1"]}]])"));

  script("await window.stopFirst(); return null;");
  EXPECT_EQ(calls_.back().key, "plugin:event|unlisten");
  EXPECT_EQ(calls_.back().args, json({{"event", "deep-link://new-url"}, {"eventId", 42}}));
  window_->deliver_event(page, delivery("deep-link://new-url", "2", {42}));
  window_->deliver_event(page, delivery("other", "3", {44}));
  // The event for the listener still there arrives, the one for the stopped listener does not.
  ASSERT_TRUE(gtktest::pump_until([&] { return script("return window.got.length;") == 2; }));
  EXPECT_EQ(script("return window.got.map((g) => g[0]);"), json({"a", "c"}));

  // The document ends with a reload, and the next one is another.
  EXPECT_TRUE(gone_.empty());
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gtktest::pump_until([&] { return gone_.size() == 1; }));
  EXPECT_EQ(gone_[0], page);
  ASSERT_TRUE(gtktest::wait_loaded(view_, kService + "/bridge"));
  EXPECT_EQ(script("return await window.__CASEWARDEN__.invoke('who:next', {});"), "who:next");
  ASSERT_TRUE(call_with_key("who:next")->document);
  EXPECT_NE(*call_with_key("who:next")->document, page);
}

// A document token is taken only with the Origin that opened its channel: a frame of another
// origin that knows it, or a guessed one, names no document.
TEST_F(PageBridge, ADocumentTokenIsNoUseToAnotherOrigin) {
  open(kService + "/bridge");
  json token = script(R"(
    const r = await fetch('casewarden-ipc://channel/', {method: 'POST', body: ''});
    const reader = r.body.getReader();
    const first = new TextDecoder().decode((await reader.read()).value);
    return JSON.parse(first.split('\n')[0]).document;)");
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>().size(), 32u);
  script("await fetch('" + kEndpoint + "who%3Aown?document=" + token.get<std::string>() +
         "', {method: 'POST', body: '{}'}); return null;");
  ASSERT_TRUE(call_with_key("who:own"));
  EXPECT_TRUE(call_with_key("who:own")->document);
  // A sandboxed frame (origin "null") is handed the token, as a leak would.
  const std::string leaked_url = kEndpoint + "who%3Aleaked?document=" + token.get<std::string>();
  script(R"js(
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.srcdoc = "<script>onmessage = (e) => fetch(e.data, {method: 'POST', body: '{}'})" +
        ".finally(() => parent.postMessage({name: 'leaked', results: {}}, '*'));</scr" + "ipt>";
    const loaded = new Promise((done) => { frame.onload = done; });
    document.body.appendChild(frame);
    await loaded;
    frame.contentWindow.postMessage()js" + json(leaked_url).dump() + R"js(, '*');
    return null;)js");
  frame_results({"leaked"});
  ASSERT_TRUE(call_with_key("who:leaked"));
  EXPECT_FALSE(call_with_key("who:leaked")->document);
  script(R"(
    await fetch(')" + kEndpoint + R"(who%3Aguessed?document=00112233445566778899aabbccddeeff', {method: 'POST', body: '{}'});
    return null;)");
  ASSERT_TRUE(call_with_key("who:guessed"));
  EXPECT_FALSE(call_with_key("who:guessed")->document);
}

TEST_F(PageBridge, ThePageCannotReplaceTheBridge) {
  open(kService + "/bridge");
  EXPECT_EQ(script(R"(
    window.__CASEWARDEN__ = null;
    window.fetch = () => Promise.reject('replaced');
    JSON.stringify = () => 'replaced';
    return await window.__CASEWARDEN__.invoke('who:after', {});)"),
            "who:after");
}

}  // namespace
}  // namespace platform::shell::gtk
