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

// A document's channel carries each event as one line, the emit's shared payload written in
// whole; a page that reads keeps its channel, a page that stops reading has it ended once more
// than the bound is waiting, and sees the end.
TEST(DocumentChannels, LinesWhileThePageReadsAndAnEndWhenItStops) {
  const auto payload = std::make_shared<const std::string>("\"" + std::string(1u << 20, 'x') + "\"");
  const EventDelivery delivery{"zaak", {7, 9}, payload};
  const std::string line = R"({"event":"zaak","ids":[7,9],"payload":)" + *payload + "}\n";
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reading" : "not reading");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bool gone = false, ended = false;
    DocumentChannel channel(1, "token", "https://casewarden.localhost", fds[1], [&] { gone = true; });
    std::string received;
    const int events = 40;  // more than the bound, were none of it read
    for (int i = 0; i < events && !gone; ++i) {
      channel.send(delivery);
      if (reading) {
        gtktest::pump_until([&] {
          received += drain(fds[0], ended);
          return channel.backlog() == 0;
        });
      }
    }
    if (reading) {
      EXPECT_FALSE(gone);
      received += drain(fds[0], ended);
      ASSERT_EQ(received.size(), events * line.size());
      for (int i = 0; i < events; ++i) ASSERT_EQ(received.compare(i * line.size(), line.size(), line), 0) << i;
    } else {
      EXPECT_TRUE(gtktest::pump_until([&] { return gone; })) << "the channel was not ended";
      EXPECT_TRUE(gtktest::pump_until([&] {
        received += drain(fds[0], ended);
        return ended;
      })) << "the page's end did not see the end";
      EXPECT_LE(received.size(), kMaxChannelBacklogBytes + 2 * line.size());
    }
    ::close(fds[0]);
  }
}

// What one origin's calls may hold at once: two large calls, room beside them for small ones,
// nothing past the total; another origin has a budget of its own, and a call's share comes back
// with its ticket.
TEST(ArgumentBudget, BoundsWhatOneOriginsCallsHold) {
  constexpr std::size_t MiB = 1u << 20;
  const std::string service = "https://casewarden.localhost", second = "https://second.localhost";
  const std::string busy_large = "busy: " + second + " already has 2 calls of more than 4 MiB under way; "
                                 "try again when one has been answered";
  const std::string busy_bytes = "busy: the calls of " + second + " under way already hold 160 MiB of arguments; "
                                 "try again when one has been answered";
  auto budget = std::make_shared<BodyBudget>();
  auto grow = [](const std::shared_ptr<BodyBudget::Ticket>& ticket, std::size_t bytes) {
    auto grown = ticket->grow(bytes);
    return grown ? std::string("ok") : grown.error().display();
  };

  auto large1 = budget->ticket(second), large2 = budget->ticket(second), large3 = budget->ticket(second);
  EXPECT_EQ(grow(large1, 4 * MiB), "ok");
  EXPECT_FALSE(large1->large());
  EXPECT_EQ(grow(large1, 64 * MiB), "ok");
  EXPECT_TRUE(large1->large());
  EXPECT_EQ(grow(large2, 64 * MiB), "ok");
  EXPECT_EQ(grow(large3, 4 * MiB), "ok");
  EXPECT_EQ(grow(large3, 4 * MiB + 1), busy_large);
  // Another origin's large calls are not held up.
  auto other = budget->ticket(service);
  EXPECT_EQ(grow(other, 64 * MiB), "ok");

  // Small calls fit beside the two large ones, up to the total.
  large3.reset();
  std::vector<std::shared_ptr<BodyBudget::Ticket>> small;
  for (int i = 0; i < 8; ++i) {
    small.push_back(budget->ticket(second));
    EXPECT_EQ(grow(small.back(), 4 * MiB), "ok") << i;
  }
  auto one_more = budget->ticket(second);
  EXPECT_EQ(grow(one_more, 1), busy_bytes);

  // Answered calls give their share back.
  large1.reset();
  small.clear();
  one_more.reset();
  auto again = budget->ticket(second);
  EXPECT_EQ(grow(again, 64 * MiB), "ok");
  auto small_again = budget->ticket(second);
  EXPECT_EQ(grow(small_again, 4 * MiB), "ok");
  EXPECT_EQ(grow(small_again, 5 * MiB), busy_large);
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
