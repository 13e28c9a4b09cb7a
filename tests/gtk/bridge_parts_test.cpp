// The parts of the GTK backend that need no display: how callers are classified, how calls and
// menu texts are read.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "gtk_test_support.h"
#include "platform/backends/gtk/gtk_backend.h"

namespace platform::shell::gtk {
namespace {

TEST(CallerClassification, ByTheEngineSetOrigin) {
  struct Case {
    std::string origin;
    CallerOrigin::Kind kind;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"casewarden-local://localhost", CallerOrigin::Local, std::nullopt},
      {"https://casewarden.localhost", CallerOrigin::Remote, "https://casewarden.localhost/"},
      {"https://second.localhost:8443", CallerOrigin::Remote, "https://second.localhost:8443/"},
      {"http://casewarden.localhost", CallerOrigin::Remote, "http://casewarden.localhost/"},
      // Sandboxed frames and documents without a tuple origin.
      {"null", CallerOrigin::Remote, std::nullopt},
      // Near misses of the local origin are not local.
      {"casewarden-local://ipc", CallerOrigin::Remote, std::nullopt},
      {"casewarden-local://localhost.evil", CallerOrigin::Remote, std::nullopt},
      {"casewarden-local://localhost:1", CallerOrigin::Remote, std::nullopt},
      {"CASEWARDEN-LOCAL://localhost", CallerOrigin::Remote, std::nullopt},
      {"file://", CallerOrigin::Remote, std::nullopt},
      {"casewarden://localhost", CallerOrigin::Remote, std::nullopt},
      {"", CallerOrigin::Remote, std::nullopt},
      {"https://", CallerOrigin::Remote, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    CallerOrigin caller = classify_caller(c.origin);
    EXPECT_EQ(caller.kind, c.kind);
    ASSERT_EQ(caller.url.has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ(caller.url->href(), *c.url);
    }
  }
}

TEST(CallReading, KeyFromThePath) {
  struct Case {
    std::string path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"/plugin%3Afs%7Cwrite_file", "plugin:fs|write_file"},
      {"/plugin:fs|write_file", "plugin:fs|write_file"},
      {"/a%2Fb%20c", "a/b c"},
      {"/%E2%80%A6", "\xE2\x80\xA6"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/%00", std::nullopt},  // an embedded NUL is no key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = call_key_from_path(c.path);
    ASSERT_EQ(key.ok(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(*key, *c.key);
    }
  }
}

TEST(CallReading, ArgumentsAreOneJsonValue) {
  EXPECT_EQ(*call_args_from_body(R"({"path": "/tmp/x", "n": [1, 2]})"),
            (nlohmann::json{{"path", "/tmp/x"}, {"n", {1, 2}}}));
  EXPECT_EQ(*call_args_from_body("null"), nlohmann::json());
  for (std::string bad : {"", "{", "{\"a\":1} trailing", "\xff\xfe", "[1,]"}) {
    auto args = call_args_from_body(bad);
    ASSERT_FALSE(args.ok()) << bad;
    EXPECT_EQ(args.error().display(), "malformed call: the arguments are not JSON");
  }
  // Nesting is limited: copying or writing out such a value would recurse once per level.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(call_args_from_body(nested(kMaxCallDepth)).ok());
  EXPECT_TRUE(call_args_from_body(R"({"a": ")" + std::string(1000, '[') + R"(\"["})").ok());
  for (std::string deep : {nested(kMaxCallDepth + 1), nested(200000), std::string(200000, '{')}) {
    auto args = call_args_from_body(deep);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error().display(), "malformed call: the arguments are nested more than 128 levels deep");
  }
}

// The parsed form of tiny values is many times their text, so their number is bounded; strings,
// however long, are one value each.
TEST(CallReading, ArgumentsHoldABoundedNumberOfValues) {
  auto empties = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
  };
  EXPECT_TRUE(call_args_from_body(empties(kMaxCallValues - 1)).ok());
  auto many = call_args_from_body(empties(kMaxCallValues + 1));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().display(), "malformed call: the arguments hold more than 1048576 values");
  // The keys of objects count too.
  std::string object = "{";
  for (std::size_t i = 0; i <= kMaxCallValues / 2; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  EXPECT_FALSE(call_args_from_body(object + "}").ok());
  EXPECT_TRUE(call_args_from_body(R"({"data": ")" + std::string(8u << 20, ',') + R"("})").ok());
}

TEST(CallReading, TheDocumentTokenOfAQuery) {
  struct Case {
    std::string query;
    std::optional<std::string> token;
  };
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::vector<Case> cases = {
      {"document=" + token, token},
      {"x=1&document=" + token + "&y=2", token},
      {"", std::nullopt},
      {"document=", std::nullopt},
      {"document=ABCDEF", std::nullopt},
      {"document=" + token + "%00", std::nullopt},
      {"document=" + std::string(65, 'a'), std::nullopt},
      {"xdocument=" + token, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(document_token_from_query(c.query), c.token);
  }
}

TEST(LocalOrigin, TheShellsOwnSchemes) {
  for (const char* uri : {"casewarden-local://localhost/index.html", "CASEWARDEN-LOCAL://localhost/",
                          "casewarden-ipc://call/x", "casewarden-ipc://channel/"}) {
    EXPECT_TRUE(is_shell_scheme_uri(uri)) << uri;
  }
  for (const char* uri : {"https://casewarden.localhost/new", "casewarden://zaak/1", "about:blank", "", "local"}) {
    EXPECT_FALSE(is_shell_scheme_uri(uri)) << uri;
  }
}

TEST(LocalOrigin, PagesAndTheirTypes) {
  EXPECT_EQ(local_origin(), "casewarden-local://localhost");
  EXPECT_EQ(local_page_url("index.html"), "casewarden-local://localhost/index.html");
  EXPECT_EQ(local_page_url("/index.html"), "casewarden-local://localhost/index.html");
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/style.css"), "text/css");
  EXPECT_EQ(content_type_for("/data"), "application/octet-stream");
}

// What is there to read on the page's end of a channel, without waiting; `ended` once it read the end.
std::string drain(int fd, bool& ended) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else {
      ended = n == 0;
      return out;
    }
  }
}

// The lines a page reads from its end of a channel, by their seq (the first line has none).
std::vector<nlohmann::json> lines_of(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  }
  return out;
}

struct ChannelEnd {
  int page = -1;
  int shell = -1;
  ChannelEnd() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    page = fds[0];
    shell = fds[1];
  }
  ~ChannelEnd() {
    if (page >= 0) ::close(page);
  }
  void hang_up() { ::close(std::exchange(page, -1)); }
};

// What the page reads of its channel until the document has written everything it holds.
std::string read_all(const PageDocument& document, int page) {
  std::string received;
  bool ended = false;
  const bool written = gtktest::pump_until([&] {
    received += drain(page, ended);
    return document.held_lines() == 0;
  });
  if (!written) ADD_FAILURE() << "the document did not write everything it holds: " << document.held_lines() << " lines left";
  return received + drain(page, ended);
}

EventDelivery event(const std::string& name, const std::string& payload_json, std::vector<std::uint64_t> ids = {7}) {
  return EventDelivery{name, std::move(ids), std::make_shared<const std::string>(payload_json)};
}

// Each event is one numbered line, the emit's shared payload written in whole. A page that stops
// reading keeps its channel (the engine, not the page, decides how fast it is read): what it has
// not taken is held, and comes once it reads again.
TEST(PageDocuments, EventsAreLinesThatWaitForThePage) {
  const auto payload = std::make_shared<const std::string>("\"" + std::string(1u << 20, 'x') + "\"");
  const EventDelivery delivery{"zaak", {7, 9}, payload};
  ChannelEnd end;
  bool hung_up = false;
  PageDocument document(1, "token", "https://casewarden.localhost", false);
  document.attach(end.shell, "{\"document\":\"token\"}\n", 0, [&] { hung_up = true; });
  const int events = 40;
  for (int i = 0; i < events; ++i) document.send(delivery);
  gtktest::pump_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(hung_up);
  EXPECT_GT(document.held_bytes(), 16u << 20) << "nothing was held for a page that does not read";
  auto lines = lines_of(read_all(document, end.page));
  ASSERT_EQ(lines.size(), events + 1u);
  EXPECT_EQ(lines[0]["document"], "token");
  for (int i = 1; i <= events; ++i) {
    ASSERT_EQ(lines[i]["seq"], i);
    ASSERT_EQ(lines[i]["ids"], nlohmann::json({7, 9}));
    ASSERT_EQ(lines[i]["payload"].get_ref<const std::string&>().size(), 1u << 20) << i;
  }
  EXPECT_FALSE(hung_up);
}

// A channel that ends leaves the document as it was: events sent meanwhile, and those the page
// had not read, come on the next channel, in order and once.
TEST(PageDocuments, ANewChannelCarriesOnWhereThePageLeftOff) {
  PageDocument document(1, "token", "https://casewarden.localhost", false);
  auto first = std::make_unique<ChannelEnd>();
  int hang_ups = 0;
  document.attach(first->shell, "{\"document\":\"token\"}\n", 0, [&] { ++hang_ups; });
  for (int i = 1; i <= 3; ++i) document.send(event("zaak", std::to_string(i)));
  bool ended = false;
  std::string read = drain(first->page, ended);
  ASSERT_EQ(lines_of(read).size(), 4u);
  // The page read up to seq 2 when its channel ended; 3 was on its way.
  first->hang_up();
  ASSERT_TRUE(gtktest::pump_until([&] { return hang_ups == 1; }));
  EXPECT_FALSE(document.attached());
  for (int i = 4; i <= 5; ++i) document.send(event("zaak", std::to_string(i)));

  ChannelEnd second;
  document.attach(second.shell, "{\"document\":\"token\",\"resumed\":true}\n", 2, [&] { ++hang_ups; });
  std::string again;
  ASSERT_TRUE(gtktest::pump_until([&] {
    again += drain(second.page, ended);
    return lines_of(again).size() == 4;
  }));
  auto lines = lines_of(again);
  EXPECT_EQ(lines[0]["resumed"], true);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i]["seq"], i + 2);
    EXPECT_EQ(lines[i]["payload"], i + 2);
  }
  EXPECT_EQ(hang_ups, 1);
}

// Without a channel a document holds events within bounds: the newest stay, and a deep link
// outlasts every other event.
TEST(PageDocuments, WhatIsHeldWithoutAChannelIsBounded) {
  PageDocument document(1, "token", "https://casewarden.localhost", false);
  document.send(event("deep-link://new-url", "[\"casewarden:zaak/1\"]"));
  const std::size_t others = kMaxHeldEventsPerPage + 100;
  for (std::size_t i = 1; i <= others; ++i) document.send(event("zaak", std::to_string(i)));
  EXPECT_EQ(document.held_lines(), kMaxHeldEventsPerPage);
  // A payload that fits beside a deep link, but not beside one more event too.
  const auto big = "\"" + std::string(kMaxHeldEventBytesPerPage - 200, 'x') + "\"";
  const auto small = "\"" + std::string(150, 's') + "\"";

  ChannelEnd end;
  document.attach(end.shell, "{}\n", 0, [] {});
  auto lines = lines_of(read_all(document, end.page));
  ASSERT_EQ(lines.size(), kMaxHeldEventsPerPage + 1);
  EXPECT_EQ(lines[1]["event"], "deep-link://new-url");
  EXPECT_EQ(lines[2]["payload"], others - kMaxHeldEventsPerPage + 2);
  EXPECT_EQ(lines.back()["payload"], others);

  // The page says it read them all; its channel ends.
  document.acknowledge(lines.back()["seq"]);
  end.hang_up();
  ASSERT_TRUE(gtktest::pump_until([&] { return !document.attached(); }));
  document.send(event("deep-link://new-url", "[\"casewarden:zaak/2\"]"));
  document.send(event("zaak", small));
  document.send(event("zaak", big));
  ChannelEnd next;
  document.attach(next.shell, "{}\n", static_cast<std::uint64_t>(lines.back()["seq"]), [] {});
  auto kept = lines_of(read_all(document, next.page));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1]["payload"], nlohmann::json({"casewarden:zaak/2"}));
  EXPECT_EQ(kept[2]["payload"].get_ref<const std::string&>().size(), big.size() - 2);
}

// Lines written to a channel that ended before the page said it read them come again on the next,
// within what is held for a page between channels; those it said it read do not.
TEST(PageDocuments, WhatThePageHasNotSaidItReadComesAgain) {
  PageDocument document(1, "token", "https://casewarden.localhost", false);
  auto first = std::make_unique<ChannelEnd>();
  document.attach(first->shell, "{}\n", 0, [] {});
  for (int i = 1; i <= 90; ++i) document.send(event("zaak", std::to_string(i)));
  document.send(event("zaak", "\"" + std::string(2u << 20, 'x') + "\""));
  // The engine took every line, the page read up to seq 10 and said so; then the channel ended.
  ASSERT_EQ(lines_of(read_all(document, first->page)).size(), 92u);
  document.acknowledge(10);
  first->hang_up();
  ASSERT_TRUE(gtktest::pump_until([&] { return !document.attached(); }));
  EXPECT_EQ(document.held_lines(), 81u);

  ChannelEnd second;
  document.attach(second.shell, "{}\n", 10, [] {});
  auto lines = lines_of(read_all(document, second.page));
  ASSERT_EQ(lines.size(), 82u);
  for (int i = 1; i <= 80; ++i) EXPECT_EQ(lines[i]["payload"], i + 10);
  EXPECT_EQ(lines[81]["payload"].get_ref<const std::string&>().size(), 2u << 20);
}

// bridge.js alone, in a bare web view, against endpoints of the test server: the channel carries an
// event for the listener before the reply to its listen comes. The listener hears it once.
TEST(BridgeScript, AnEventThatComesBeforeTheListenReplyIsHeard) {
  gtktest::PageServer pages;
  pages.serve_page("/bare", "keeper.html");
  const std::string token = "00112233445566778899aabbccddeeff";
  testsupport::HttpsRoute channel;
  channel.headers = {{"Content-Type", "application/x-ndjson"}, {"Cache-Control", "no-store"}};
  channel.body = nlohmann::json{{"document", token}, {"resumed", false}}.dump() + "\n" +
                 nlohmann::json{{"seq", 1}, {"event", "zaak"}, {"ids", {1}}, {"payload", "vroeg"}}.dump() + "\n";
  pages.server().set_route("/channel/", channel);
  testsupport::HttpsRoute listened;
  listened.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  listened.body = R"({"ok":1,"seq":1})";
  pages.server().set_route("/call/plugin%3Aevent%7Clisten", listened);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (gtktest::kService + "/bare").c_str());
  ASSERT_TRUE(gtktest::wait_loaded(WEBKIT_WEB_VIEW(view), gtktest::kService + "/bare"));
  const std::string bridge = std::string(scripts::bridge) + "(" + nlohmann::json(gtktest::kService + "/call/").dump() +
                             ", " + nlohmann::json(gtktest::kService + "/channel/").dump() + ", 4000);";
  const auto heard = gtktest::script_value(WEBKIT_WEB_VIEW(view), "(0, eval)(" + nlohmann::json(bridge).dump() + R"();
    const heard = [];
    await window.__CASEWARDEN__.listen('zaak', (e) => heard.push([e.id, e.payload]));
    await new Promise((r) => setTimeout(r, 200));
    return heard;)");
  EXPECT_EQ(heard, nlohmann::json::parse(R"([[1, "vroeg"]])"));
  gtk_widget_destroy(window);
}

// What one origin's calls may hold at once: two large calls, and beside them always room for
// eight of the largest small calls; nothing past either. Another origin has a budget of its own,
// and a call's share comes back with its ticket.
TEST(ArgumentBudget, BoundsWhatOneOriginsCallsHold) {
  constexpr std::size_t MiB = 1u << 20;
  const std::string service = "https://casewarden.localhost", second = "https://second.localhost";
  const std::string busy_large = "busy: " + second + " already has 2 calls of more than 8 MiB under way; "
                                 "try again when one has been answered";
  const std::string busy_small = "busy: the calls of up to 8 MiB of " + second +
                                 " under way already hold 64 MiB of arguments; try again when one has been answered";
  auto budget = std::make_shared<BodyBudget>();
  auto grow = [](const std::shared_ptr<BodyBudget::Ticket>& ticket, std::size_t bytes) {
    auto grown = ticket->grow(bytes);
    return grown ? std::string("ok") : grown.error().display();
  };

  auto large1 = budget->ticket(second), large2 = budget->ticket(second), large3 = budget->ticket(second);
  EXPECT_EQ(grow(large1, 8 * MiB), "ok");
  EXPECT_FALSE(large1->large());
  EXPECT_EQ(grow(large1, 64 * MiB), "ok");
  EXPECT_TRUE(large1->large());
  EXPECT_EQ(grow(large2, 64 * MiB), "ok");
  EXPECT_EQ(grow(large3, 8 * MiB), "ok");
  EXPECT_EQ(grow(large3, 8 * MiB + 1), busy_large);
  // Another origin's large calls are not held up.
  auto other = budget->ticket(service);
  EXPECT_EQ(grow(other, 64 * MiB), "ok");

  // Eight parts of 4 MiB of data (5.6 MB of Base64 each, rounded up here) fit beside the two large calls.
  large3.reset();
  std::vector<std::shared_ptr<BodyBudget::Ticket>> small;
  for (int i = 0; i < 8; ++i) {
    small.push_back(budget->ticket(second));
    EXPECT_EQ(grow(small.back(), 8 * MiB), "ok") << i;
  }
  auto one_more = budget->ticket(second);
  EXPECT_EQ(grow(one_more, 1), busy_small);

  // A small call that grows large leaves the small calls' room.
  large1.reset();
  EXPECT_EQ(grow(small.back(), 9 * MiB), "ok");
  EXPECT_TRUE(small.back()->large());
  EXPECT_EQ(grow(one_more, 8 * MiB), "ok");

  // Answered calls give their share back.
  small.clear();
  one_more.reset();
  large2.reset();
  auto again = budget->ticket(second), again2 = budget->ticket(second);
  EXPECT_EQ(grow(again, 64 * MiB), "ok");
  EXPECT_EQ(grow(again2, 64 * MiB), "ok");
  auto small_again = budget->ticket(second);
  EXPECT_EQ(grow(small_again, 64 * MiB), busy_large);
}

TEST(MenuTexts, AccessKeyMarksBecomeMnemonics) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&About", "_About"},       {"Cu&t", "Cu_t"},         {"Select &All", "Select _All"},
      {"Ma&ximize", "Ma_ximize"}, {"Services", "Services"}, {"a_b", "a__b"},
      {"R&&D", "R&D"},            {"end&", "end"},          {"Zoeken naar updates\xE2\x80\xA6", "Zoeken naar updates\xE2\x80\xA6"},
  };
  for (const auto& [text, mnemonic] : cases) EXPECT_EQ(to_mnemonic(text), mnemonic) << text;
}

TEST(MenuTexts, EveryDefaultKeyCombinationIsAKey) {
  for (auto kind : {PredefinedKind::Hide, PredefinedKind::HideOthers, PredefinedKind::Undo, PredefinedKind::Redo,
                    PredefinedKind::Cut, PredefinedKind::Copy, PredefinedKind::Paste, PredefinedKind::SelectAll,
                    PredefinedKind::Minimize, PredefinedKind::CloseWindow}) {
    auto accelerator = default_accelerator(kind);
    ASSERT_TRUE(accelerator);
    guint keyval = 0;
    GdkModifierType modifiers{};
    ASSERT_TRUE(accelerator_key(*accelerator, &keyval, &modifiers)) << accelerator->label();
    // The label GTK shows beside the entry is the shell's label.
    gchar* shown = gtk_accelerator_get_label(keyval, modifiers);
    EXPECT_EQ(shown, accelerator->label());
    g_free(shown);
  }
  guint keyval = 0;
  GdkModifierType modifiers{};
  EXPECT_FALSE(accelerator_key(Accelerator{true, false, false, false, "NoSuchKey"}, &keyval, &modifiers));
}

}  // namespace
}  // namespace platform::shell::gtk
