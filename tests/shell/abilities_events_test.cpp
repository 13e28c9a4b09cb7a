// Events between pages and the shell, and the deep link a page reads or hears of.
#include "abilities_harness.h"

namespace abilities_test {
namespace {

// The deliveries the shell made to a window's pages: {event, payload, ids} per delivery.
std::vector<nlohmann::json> deliveries(headless::HeadlessWindow& window) {
  std::vector<nlohmann::json> found;
  for (const auto& [document, message] : window.deliveries()) found.push_back(message);
  return found;
}

TEST(Events, ListenersOfAWindowHearWhatIsEmitted) {
  Shell shell;
  shell.extra_windows = {"other"};
  std::map<std::string, std::shared_ptr<Reply>> r;
  std::vector<nlohmann::json> main_events, other_events;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // Pages of different origins take turns: each listens once the last one has.
    r["listen"] = s.call(service(), "plugin:event|listen", {{"event", "zaak-gewijzigd"}});
    ASSERT_TRUE(s.wait(r["listen"]));
    r["listen again"] = s.call(second(), "plugin:event|listen", {{"event", "zaak-gewijzigd"}});
    ASSERT_TRUE(s.wait(r["listen again"]));
    r["listen other"] = s.call(local(), "plugin:event|listen", {{"event", "zaak-gewijzigd"}});
    ASSERT_TRUE(s.wait(r["listen other"]));
    // Emits are answered once delivered; each waits for the last, as they come from other origins.
    r["emit"] = s.call(service(), "plugin:event|emit", {{"event", "zaak-gewijzigd"}, {"payload", {{"id", 12}}}});
    ASSERT_TRUE(s.wait(r["emit"]));
    r["emit_to"] = s.call(local(), "plugin:event|emit_to", {{"event", "zaak-gewijzigd"}, {"target", "main"}, {"payload", "alleen main"}});
    ASSERT_TRUE(s.wait(r["emit_to"]));
    r["emit_to nobody"] = s.call(second(), "plugin:event|emit_to", {{"event", "zaak-gewijzigd"}, {"target", "elders"}});
    r["unlisten"] = s.call(service(), "plugin:event|unlisten", {{"event", "zaak-gewijzigd"}, {"eventId", *r["listen"]->ok}});
    ASSERT_TRUE(s.wait(r["unlisten"]));
    r["emit after"] = s.call(local(), "plugin:event|emit", {{"event", "zaak-gewijzigd"}});
    ASSERT_TRUE(s.settle());
    main_events = deliveries(s.window("main"));
    other_events = deliveries(s.window("other"));
  });
  for (auto& [name, reply] : r) EXPECT_TRUE(reply->ok) << name << ": " << describe(*reply);
  const auto first = *r["listen"]->ok, second_id = *r["listen again"]->ok, third_id = *r["listen other"]->ok;
  EXPECT_NE(first, second_id);
  ASSERT_EQ(main_events.size(), 3u);
  EXPECT_EQ(main_events[0], (nlohmann::json{{"event", "zaak-gewijzigd"},
                                            {"payload", {{"id", 12}}},
                                            {"ids", {first, second_id, third_id}}}));
  EXPECT_EQ(main_events[1]["payload"], "alleen main");
  EXPECT_EQ(main_events[2]["ids"], nlohmann::json::array({second_id, third_id}));
  EXPECT_TRUE(main_events[2]["payload"].is_null());
  // Listeners belong to the window of the page that made them.
  EXPECT_TRUE(other_events.empty());
}

// A listener belongs to the document that registered it: events go to that document only, only
// it removes the listener, and the listener ends with it.
TEST(Events, ListenersBelongToTheirDocument) {
  Shell shell;
  std::map<std::string, std::shared_ptr<Reply>> r;
  DocumentId first = 0, second_page = 0;
  std::vector<std::pair<DocumentId, nlohmann::json>> before, after;
  shell.run([&](ApplicationHandle& app, Shell& s) {
    auto& window = s.window();
    first = window.document();
    r["listen"] = s.call(service(), "plugin:event|listen", {{"event", "zaak"}});
    ASSERT_TRUE(s.wait(r["listen"]));
    r["other document unlistens"] = s.call_from(7777, service(), "plugin:event|unlisten",
                                                {{"event", "zaak"}, {"eventId", r["listen"]->ok.value_or(0)}});
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(app.emit("zaak", 1).ok());
    before = window.deliveries();
    second_page = window.navigate();
    r["emit after navigation"] = s.call(service(), "plugin:event|emit", {{"event", "zaak"}, {"payload", 2}});
    // Heard by no one: settled before another origin listens, as calls of two origins take no turns.
    ASSERT_TRUE(s.settle());
    r["listen again"] = s.call(second(), "plugin:event|listen", {{"event", "zaak"}});
    ASSERT_TRUE(s.settle());
    ASSERT_TRUE(app.emit("zaak", 3).ok());
    after = window.deliveries();
  });
  EXPECT_EQ(describe(*r["other document unlistens"]), "ok null");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].first, first);
  EXPECT_EQ(before[0].second["ids"], nlohmann::json::array({*r["listen"]->ok}));
  // The navigation ended the first listener: only the new document's listener hears event 3.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].first, second_page);
  EXPECT_EQ(after[1].second["payload"], 3);
  EXPECT_EQ(after[1].second["ids"], nlohmann::json::array({*r["listen again"]->ok}));
}

// However many documents listen, an emitted payload is written out once and handed to each as the
// same text.
TEST(Events, APayloadIsWrittenOnceForEveryListeningDocument) {
  Shell shell;
  std::vector<std::shared_ptr<Reply>> listens;
  std::shared_ptr<Reply> emit;
  std::vector<std::pair<DocumentId, nlohmann::json>> delivered;
  std::vector<std::shared_ptr<const std::string>> texts;
  shell.run([&](ApplicationHandle&, Shell& s) {
    const DocumentId base = s.window().document() + 100;
    for (DocumentId d = 0; d < 4; ++d) {
      listens.push_back(s.call_from(base + d, d % 2 ? second() : service(), "plugin:event|listen", {{"event", "zaak"}}));
    }
    ASSERT_TRUE(s.settle());
    emit = s.call(service(), "plugin:event|emit", {{"event", "zaak"}, {"payload", {{"regels", {1, 2, 3}}}}});
    ASSERT_TRUE(s.wait(emit));
    delivered = s.window().deliveries();
    texts = s.window().delivered_payloads();
  });
  ASSERT_TRUE(emit->ok) << describe(*emit);
  ASSERT_EQ(delivered.size(), 4u);
  for (std::size_t d = 0; d < delivered.size(); ++d) {
    EXPECT_EQ(delivered[d].second["ids"], nlohmann::json::array({*listens[d]->ok}));
    EXPECT_EQ(delivered[d].second["payload"], nlohmann::json::parse(R"({"regels": [1, 2, 3]})"));
    EXPECT_EQ(texts[d], texts[0]) << "document " << d << " got a copy of its own";
  }
}

// The pages of one origin hold a bounded number of listeners in a window, however many documents
// they spread them over; another origin has its own, and a listener that ends makes room.
TEST(Events, ListenersAreBoundedPerOrigin) {
  const std::size_t cap = 4096;
  Shell shell;
  std::vector<std::shared_ptr<Reply>> listens;
  std::map<std::string, std::shared_ptr<Reply>> r;
  shell.run([&](ApplicationHandle&, Shell& s) {
    const DocumentId base = s.window().document() + 100;
    for (std::size_t i = 0; i <= cap; ++i) {
      listens.push_back(s.call_from(base + i % 4, service(), "plugin:event|listen", {{"event", "zaak"}}));
    }
    r["other origin"] = s.call_from(base + 9, second(), "plugin:event|listen", {{"event", "zaak"}});
    ASSERT_TRUE(s.settle());
    const auto& own = listens[0]->ok ? listens[0] : listens[4];  // both of document `base`
    r["unlisten"] = s.call_from(base, service(), "plugin:event|unlisten",
                                {{"event", "zaak"}, {"eventId", own->ok.value_or(0)}});
    r["after unlisten"] = s.call_from(base, service(), "plugin:event|listen", {{"event", "zaak"}});
  });
  // The documents' calls take turns: which one meets the bound is not fixed, only that one does.
  std::vector<std::string> refused;
  for (const auto& listen : listens) {
    if (!listen->ok) refused.push_back(describe(*listen));
  }
  EXPECT_EQ(refused, std::vector<std::string>{"error too many listeners: pages of https://service.test hold 4096 in "
                                              "this window, the most one origin may"});
  for (const char* name : {"other origin", "unlisten", "after unlisten"}) EXPECT_TRUE(r[name]->ok) << name << ": " << describe(*r[name]);
}

// A call whose document the backend could not tell cannot listen: there is nowhere to deliver.
TEST(Events, ACallerWithoutADocumentCannotListen) {
  Shell shell;
  std::shared_ptr<Reply> listen;
  shell.run([&](ApplicationHandle&, Shell& s) {
    PageCall call;
    call.origin = service();
    call.key = "plugin:event|listen";
    call.args = {{"event", "zaak"}};
    listen = std::make_shared<Reply>();
    // Straight to the shell, past the window that would name its document.
    s.window().context().callbacks.on_page_call(
        [&] {
          call.window_label = "main";
          call.webview_label = "main";
          return call;
        }(),
        [listen](Result<nlohmann::json> result) {
          listen->answered = true;
          if (result) listen->ok = *result; else listen->error = result.error().display();
        });
  });
  EXPECT_EQ(describe(*listen), "error the calling page is not known to the application");
}

TEST(Events, BadArgumentsAndRefusedCallers) {
  Shell shell;
  std::vector<std::tuple<std::string, std::shared_ptr<Reply>, std::string>> cases;
  shell.run([&](ApplicationHandle&, Shell& s) {
    auto add = [&](const CallerOrigin& origin, std::string key, nlohmann::json args, std::string expected) {
      cases.emplace_back(key + " " + args.dump(), s.call(origin, key, std::move(args)), std::move(expected));
    };
    const std::string bad_name = "error invalid args `event`: only alphanumeric, '-', '/', ':' and '_' are allowed";
    add(service(), "plugin:event|listen", {{"event", ""}}, bad_name);
    add(service(), "plugin:event|listen", {{"event", "a b"}}, bad_name);
    add(service(), "plugin:event|emit", {{"event", "x\");alert(1);//"}}, bad_name);
    add(service(), "plugin:event|emit", {{"event", "caf\xc3\xa9"}}, bad_name);
    // A listener keeps its name: a long one is refused before it is looked at.
    add(service(), "plugin:event|listen", {{"event", std::string(257, 'a')}},
        "error invalid args `event`: longer than 256 bytes");
    add(service(), "plugin:event|emit", {{"event", std::string(8 << 20, 'a')}},
        "error invalid args `event`: longer than 256 bytes");
    add(service(), "plugin:event|emit", {{"event", 5}}, "error invalid args `event`: expected a string");
    add(service(), "plugin:event|emit", nlohmann::json::array(), "error invalid args `event`: expected a string");
    add(service(), "plugin:event|emit_to", {{"event", "x"}}, "error invalid args `target`: expected a string");
    add(service(), "plugin:event|unlisten", {{"event", "x"}}, "error invalid args `eventId`: expected an unsigned integer");
    add(service(), "plugin:event|unlisten", {{"event", "x"}, {"eventId", "1"}},
        "error invalid args `eventId`: expected an unsigned integer");
    add(third(), "plugin:event|emit", {{"event", "x"}}, "error Command plugin:event|emit not allowed by ACL");
    add(plain_http_service(), "plugin:event|listen", {{"event", "x"}},
        "error Command plugin:event|listen not allowed by ACL");
    add(local(), "plugin:event|nothing", {{"event", "x"}}, "error Command plugin:event|nothing not allowed by ACL");
    EXPECT_TRUE(deliveries(s.window()).empty());
  });
  for (auto& [name, reply, expected] : cases) EXPECT_EQ(describe(*reply), expected) << name;
}

TEST(DeepLink, GetCurrentAndTheAnnouncement) {
  Shell shell;
  std::shared_ptr<Reply> before, after, third_page, listen;
  std::vector<nlohmann::json> events;
  shell.run([&](ApplicationHandle& app, Shell& s) {
    before = s.call(service(), "plugin:deep-link|get_current", nlohmann::json::object());
    listen = s.call(service(), "plugin:event|listen", {{"event", "deep-link://new-url"}});
    ASSERT_TRUE(s.wait(listen));
    auto state = app.find_state<DeepLinkState>();
    ASSERT_TRUE(state);
    hand_arguments_to_deep_link(app, *state, {"/usr/bin/casewarden", "https://not-the-scheme/"});
    hand_arguments_to_deep_link(app, *state, {"/usr/bin/casewarden", "casewarden://zaak/42?tab=1"});
    after = s.call(second(), "plugin:deep-link|get_current", nullptr);
    third_page = s.call(third(), "plugin:deep-link|get_current", nullptr);
    events = deliveries(s.window());
  });
  EXPECT_EQ(describe(*before), "ok null");
  EXPECT_EQ(describe(*after), "ok [\"casewarden://zaak/42?tab=1\"]");
  EXPECT_EQ(describe(*third_page), "error Command plugin:deep-link|get_current not allowed by ACL");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "deep-link://new-url"},
                                       {"payload", {"casewarden://zaak/42?tab=1"}},
                                       {"ids", {*listen->ok}}}));
}

TEST(CoreCommands, PermittedButUnansweredOrOwnKeys) {
  Shell shell;
  std::map<std::string, std::shared_ptr<Reply>> r;
  shell.run([&](ApplicationHandle&, Shell& s) {
    r["local window title"] = s.call(local(), "plugin:window|title", nullptr);
    r["service window title"] = s.call(service(), "plugin:window|title", nullptr);
    r["local own key"] = s.call(local(), "zaak_openen", nullptr);
    r["service own key"] = s.call(service(), "zaak_openen", nullptr);
    r["updater"] = s.call(local(), "plugin:updater|check", nullptr);
  });
  EXPECT_EQ(describe(*r["local window title"]), "error Command title not found");
  EXPECT_EQ(describe(*r["service window title"]), "error Command plugin:window|title not allowed by ACL");
  EXPECT_EQ(describe(*r["local own key"]), "error Command zaak_openen not found");
  EXPECT_EQ(describe(*r["service own key"]), "error Command zaak_openen not allowed by ACL");
  EXPECT_EQ(describe(*r["updater"]), "error Command plugin:updater|check not allowed by ACL");
}

}  // namespace
}  // namespace abilities_test
