// The dialog facility through the shell: the save dialog's request and answer, and the refused
// message dialogs that the page's alert and confirm reach.
#include "abilities_harness.h"

namespace abilities_test {
namespace {

// Each case runs a fresh shell. The call is left pending, the stored answer callback is invoked on
// a later turn, and the reply must mirror the answer: a chosen path as a JSON string, a cancel as
// null, a failure as an error with its text.
TEST(SaveDialog, TheAnswerIsTheReply) {
  struct Case {
    std::string name;
    Result<std::optional<std::string>> answer;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"chosen", std::optional<std::string>("/home/u/rapport.pdf"), "ok \"/home/u/rapport.pdf\""},
      {"cancelled", std::optional<std::string>(), "ok null"},
      {"failed", Error{"no display to show a dialog on"}, "error no display to show a dialog on"},
  };
  for (auto& c : cases) {
    Shell shell;
    std::shared_ptr<Reply> reply;
    // Starts true, so the check below fails if the run callback never reached the call.
    bool answered_before = true;
    shell.run([&](ApplicationHandle&, Shell& s) {
      reply = s.call(service(), "plugin:dialog|save", {{"options", {{"title", "Opslaan als"}}}});
      // Read right after the call: the reply must still be pending while the dialog is open.
      answered_before = reply->answered;
      // The user answers later, from the toolkit's own callback.
      s.later([&] { s.dialogs->answers.at(0)(c.answer); });
    });
    EXPECT_FALSE(answered_before) << c.name;
    EXPECT_EQ(describe(*reply), c.reply) << c.name;
    // Each case makes exactly one request, aimed at the "main" window and carrying the title
    // passed in the options.
    ASSERT_EQ(shell.dialogs->requests.size(), 1u);
    EXPECT_EQ(shell.dialogs->requests[0].window_label, "main");
    EXPECT_EQ(shell.dialogs->requests[0].title, "Opslaan als");
  }
}

// The titles of the dialogs shown so far, in order.
std::vector<std::string> shown_titles(const Shell& shell) {
  std::vector<std::string> out;
  // A request without a title shows as "(none)".
  for (const auto& r : shell.dialogs->requests) out.push_back(r.title.value_or("(none)"));
  return out;
}

// Save arguments holding only a title, which tells the dialogs apart in the checks.
nlohmann::json titled(const std::string& title) { return {{"options", {{"title", title}}}}; }

// The dialog is modal, so the window shows one at a time; the others wait for their turn, the
// origins taking turns. A second-origin frame that asks again the moment its dialog closes does
// not keep the service's request from its turn.
TEST(SaveDialog, RequestsTakeTurnsInAWindow) {
  Shell shell;
  std::map<std::string, std::shared_ptr<Reply>> r;
  std::vector<std::size_t> shown_at_each_answer;
  // Each answer is the user's, once the dialog it answers was shown; the second origin asks again
  // at once whenever its dialog closes.
  std::function<void(std::size_t)> answer = [&](std::size_t n) {
    // Records how many dialogs had been shown when answer n ran. One more per answer proves that
    // each dialog opened only after the one before it closed.
    shown_at_each_answer.push_back(shell.dialogs->requests.size());
    // The fifth dialog, "second 4", is left open and the run is ended.
    if (n == 4) return shell.finish();
    const std::string title = *shell.dialogs->requests.at(n).title;
    // Answers with "/tmp/<title>" so each reply can be matched to its dialog.
    shell.dialogs->answers.at(n)(std::optional<std::string>("/tmp/" + title));
    if (title.starts_with("second")) {
      // The second origin asks again as soon as its dialog closes: n = 0 gives "second 2" and n =
      // 2 gives "second 4".
      const std::string again = "second " + std::to_string(n + 2);
      r[again] = shell.call(second(), "plugin:dialog|save", titled(again));
    }
    // Two nested later() calls give the shell turns to deliver the answer and show the next dialog
    // before answer(n + 1) reads the requests.
    shell.later([&, n] { shell.later([&, n] { answer(n + 1); }); });
  };
  shell.run([&](ApplicationHandle&, Shell& s) {
    // Paired with shell.finish() in answer, which ends the run once four dialogs were answered.
    s.hold();
    // "second 1" is shown at once, and the two service requests queue behind it.
    r["second 1"] = s.call(second(), "plugin:dialog|save", titled("second 1"));
    r["service 1"] = s.call(service(), "plugin:dialog|save", titled("service 1"));
    r["service 2"] = s.call(service(), "plugin:dialog|save", titled("service 2"));
    s.later([&] { answer(0); });
  });
  // One open at a time: the next appears only once the one before was answered.
  EXPECT_EQ(shown_at_each_answer, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  // Trace: "second 1" closes and "second 2" joins the queue, yet the turn passes to "service 1".
  // "second 2" follows, then "service 2". "second 4", asked for when "second 2" closed, comes
  // last.
  EXPECT_EQ(shown_titles(shell),
            (std::vector<std::string>{"second 1", "service 1", "second 2", "service 2", "second 4"}));
  for (const char* name : {"second 1", "service 1", "second 2", "service 2"}) {
    EXPECT_EQ(describe(*r[name]), "ok \"/tmp/" + std::string(name) + "\"") << name;
  }
  // "second 4" was shown but never answered, so its reply stays pending.
  ASSERT_TRUE(r.count("second 4"));
  EXPECT_FALSE(r["second 4"]->answered);
}

// Beside the dialog shown, the pages of one origin have at most a few requests waiting; past that
// they are refused as busy, while another origin's requests still wait for their turn.
TEST(SaveDialog, AnOriginHasOnlyAFewRequestsWaiting) {
  Shell shell;
  std::vector<std::shared_ptr<Reply>> waiting;
  std::shared_ptr<Reply> over, other;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // Occupies the window's dialog, so every later request in this run has to wait.
    s.call(second(), "plugin:dialog|save", titled("shown"));
    for (std::size_t i = 0; i < platform::shell::kMaxWaitingSaveDialogsPerOrigin; ++i) {
      waiting.push_back(s.call(second(), "plugin:dialog|save", titled("waiting " + std::to_string(i))));
    }
    // One request past the per-origin limit of waiting save dialogs.
    over = s.call(second(), "plugin:dialog|save", titled("over"));
    // The service's request does not count against the second origin's limit, so it waits instead
    // of being refused.
    other = s.call(service(), "plugin:dialog|save", titled("service"));
  });
  for (const auto& reply : waiting) EXPECT_FALSE(reply->answered) << describe(*reply);
  EXPECT_EQ(describe(*over), "error busy: pages of https://second.test already wait for " +
                                 std::to_string(platform::shell::kMaxWaitingSaveDialogsPerOrigin) +
                                 " save dialogs in this window, the most one origin may");
  EXPECT_FALSE(other->answered) << describe(*other);
  // Nothing answered the first dialog, so no other dialog opened.
  EXPECT_EQ(shown_titles(shell), std::vector<std::string>{"shown"});
}

// A request whose page went away while it waited is answered, and no dialog opens for it.
TEST(SaveDialog, NoDialogOpensForAPageThatWentAway) {
  struct Road {
    std::string name;
    std::function<void(Shell&)> leave;
    std::vector<std::string> shown;
    std::vector<std::string> closed;  // a window that goes closes its dialog, and its turns with it
  };
  const std::vector<Road> roads = {
      {"the page navigated", [](Shell& s) { s.window().navigate(); }, {"other page", "stays"}, {}},
      {"the window closed", [](Shell& s) { s.window().close(); }, {"other page"}, {"main"}},
  };
  for (const auto& road : roads) {
    Shell shell;
    std::shared_ptr<Reply> gone_1, gone_2, stays;
    shell.run([&](ApplicationHandle&, Shell& s) {
      // An id 1000 past the window's current document stands for another page, whose requests must
      // survive the leaving.
      const DocumentId other_page = s.window().document() + 1000;
      // The other page's request is shown first. gone_1 and gone_2 come from the window's current
      // document and wait behind it.
      s.call_from(other_page, service(), "plugin:dialog|save", titled("other page"));
      gone_1 = s.call(second(), "plugin:dialog|save", titled("gone 1"));
      stays = s.call_from(other_page, service(), "plugin:dialog|save", titled("stays"));
      gone_2 = s.call(second(), "plugin:dialog|save", titled("gone 2"));
      // After a navigation the window remains, so "stays" opens once the first dialog is
      // cancelled. Closing the window closes its dialog and drops its queued turns, so only "other
      // page" was ever shown.
      road.leave(s);
      EXPECT_EQ(s.dialogs->closed, road.closed) << road.name;
      // Cancels the first dialog so the queue gets its next turn.
      s.dialogs->answers.at(0)(std::optional<std::string>());
    });
    for (const auto& reply : {gone_1, gone_2}) {
      // Whichever way the page left, both of its waiting requests get the same error.
      EXPECT_EQ(describe(*reply), "error the page that asked for the save dialog went away") << road.name;
    }
    EXPECT_EQ(shown_titles(shell), road.shown) << road.name;
  }
}

// The dialog shown for a page closes when that page goes, and the next turn comes; a dialog shown
// for another page stays.
TEST(SaveDialog, TheDialogOfAPageThatWentAwayCloses) {
  struct Case {
    std::string name;
    bool for_the_leaving_page;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"shown for the page that went", true, {"main"}},
      {"shown for another page", false, {}},
  };
  for (const auto& c : cases) {
    Shell shell;
    shell.run([&](ApplicationHandle&, Shell& s) {
      const DocumentId leaving = s.window().document();
      const DocumentId other_page = leaving + 1000;
      // Chooses whether the shown dialog belongs to the document about to leave or to the other
      // page.
      s.call_from(c.for_the_leaving_page ? leaving : other_page, service(), "plugin:dialog|save", titled("shown"));
      s.call_from(other_page, second(), "plugin:dialog|save", titled("next"));
      // The window moves to a new document, so `leaving` has gone away.
      s.window().navigate();
      EXPECT_EQ(s.dialogs->closed, c.closed) << c.name;
      // Closing answers as the user's cancel would.
      s.dialogs->answers.at(0)(std::optional<std::string>());
    });
    // In both cases the other page's "next" request gets its turn after the cancel.
    EXPECT_EQ(shown_titles(shell), (std::vector<std::string>{"shown", "next"})) << c.name;
  }
}

TEST(SaveDialog, OptionsBecomeTheRequest) {
  // A real directory, so the checks on whether a folder exists have something to find.
  TempDir dir;
  // "out" exists, while "none" and "x" are never created.
  std::filesystem::create_directory(dir / "out");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::optional<std::string> folder, file_name;
  };
  // An existing folder becomes the folder alone. A file path splits into folder and name only when
  // the folder exists, and otherwise keeps just the name. "x/../out" resolves to "out" even though
  // "x" does not exist. A relative path keeps only its last component, and ".." gives neither.
  std::vector<Case> cases = {
      {"no args", nlohmann::json::object(), std::nullopt, std::nullopt},
      {"null args", nullptr, std::nullopt, std::nullopt},
      {"an existing folder", {{"options", {{"defaultPath", dir / "out"}}}}, dir / "out", std::nullopt},
      {"a file in an existing folder", {{"options", {{"defaultPath", dir / "out/a.pdf"}}}}, dir / "out", "a.pdf"},
      {"a file in a folder that does not exist", {{"options", {{"defaultPath", dir / "none/a.pdf"}}}}, std::nullopt,
       "a.pdf"},
      {"dots resolved", {{"options", {{"defaultPath", dir.path() + "/x/../out/b.pdf"}}}}, dir / "out", "b.pdf"},
      {"a bare name", {{"options", {{"defaultPath", "factuur.pdf"}}}}, std::nullopt, "factuur.pdf"},
      {"a relative path", {{"options", {{"defaultPath", "sub/factuur.pdf"}}}}, std::nullopt, "factuur.pdf"},
      {"only dots", {{"options", {{"defaultPath", ".."}}}}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    Shell shell;
    std::shared_ptr<Reply> reply;
    // The local origin is used so that these cases depend only on the options.
    shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(local(), "plugin:dialog|save", c.args); });
    ASSERT_EQ(shell.dialogs->requests.size(), 1u) << c.name << ": " << describe(*reply);
    EXPECT_EQ(shell.dialogs->requests[0].folder, c.folder) << c.name;
    EXPECT_EQ(shell.dialogs->requests[0].file_name, c.file_name) << c.name;
  }

  Shell shell;
  shell.run([&](ApplicationHandle&, Shell& s) {
    s.call(second(), "plugin:dialog|save",
           {{"options",
             {{"filters", {{{"name", "PDF"}, {"extensions", {"pdf", ".PDF"}}}, {{"name", "Alles"}, {"extensions", {"*"}}}}},
              {"canCreateDirectories", false}}}});
  });
  ASSERT_EQ(shell.dialogs->requests.size(), 1u);
  const auto& request = shell.dialogs->requests[0];
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].name, "PDF");
  // The leading dot is stripped and the case kept: ".PDF" becomes "PDF".
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));
  EXPECT_EQ(request.filters[1].extensions, (std::vector<std::string>{"*"}));
  EXPECT_FALSE(request.can_create_directories);
}

TEST(SaveDialog, BadOptionsShowNoDialog) {
  // Each error names the path of the offending field. The filters are refused when given as an
  // object instead of a list, for an extension containing '/', for an empty extension and for a
  // filter without a name.
  std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nlohmann::json::array(), "invalid args `args`"},
      {{{"options", "x"}}, "invalid args `options`"},
      {{{"options", {{"title", 3}}}}, "invalid args `options.title`"},
      {{{"options", {{"defaultPath", ""}}}}, "invalid args `options.defaultPath`"},
      {{{"options", {{"defaultPath", {"a"}}}}}, "invalid args `options.defaultPath`"},
      {{{"options", {{"canCreateDirectories", "yes"}}}}, "invalid args `options.canCreateDirectories`"},
      {{{"options", {{"filters", {{"name", "x"}}}}}}, "invalid args `options.filters`"},
      {{{"options", {{"filters", {{{"name", "x"}, {"extensions", {"a/b"}}}}}}}}, "invalid args `options.filters`"},
      {{{"options", {{"filters", {{{"name", "x"}, {"extensions", {""}}}}}}}}, "invalid args `options.filters`"},
      {{{"options", {{"filters", {{{"extensions", {"pdf"}}}}}}}}, "invalid args `options.filters`"},
  };
  for (auto& [args, expected] : cases) {
    Shell shell;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(service(), "plugin:dialog|save", args); });
    ASSERT_TRUE(reply->error) << args.dump() << ": " << describe(*reply);
    // Compares only the prefix, because the message may carry detail after the field name, as the
    // bounds test shows.
    EXPECT_EQ(reply->error->substr(0, expected.size()), expected) << args.dump();
    EXPECT_TRUE(shell.dialogs->requests.empty()) << args.dump();
  }
}

// What the toolkit builds the dialog from is bounded, so that no request holds up the window while
// the dialog is made: the most allowed of each is shown, one more is refused with what it met.
TEST(SaveDialog, ItsFiltersAndTextsAreBounded) {
  // filters(count, extensions, name, extension) builds `count` identical filters. Each has a name
  // of `name` bytes and `extensions` extensions of `extension` bytes, so filters(64, 64) sits on
  // both count limits.
  auto filters = [](std::size_t count, std::size_t extensions, std::size_t name = 3, std::size_t extension = 3) {
    nlohmann::json one = {{"name", std::string(name, 'n')},
                          {"extensions", std::vector<std::string>(extensions, std::string(extension, 'e'))}};
    return nlohmann::json{{"options", {{"filters", std::vector<nlohmann::json>(count, one)}}}};
  };
  auto option = [](const char* name, std::size_t bytes) {
    // The value is '/' followed by bytes - 1 'p' characters, exactly `bytes` long.
    // option("defaultPath", 4095) therefore sits on the path limit and 4096 is one over.
    return nlohmann::json{{"options", {{name, "/" + std::string(bytes - 1, 'p')}}}};
  };
  struct Case {
    std::string name;
    nlohmann::json args;
    std::optional<std::string> error;  // none: the dialog is shown
  };
  const std::string invalid = "invalid args `options.";
  // Each bound is tried at the largest accepted size and at one past it. A bare name without a
  // slash meets the same path limit as a full path.
  std::vector<Case> cases = {
      {"64 filters of 64 extensions", filters(64, 64), std::nullopt},
      {"65 filters", filters(65, 1), invalid + "filters`: more than 64 filters"},
      {"65 extensions", filters(1, 65), invalid + "filters`: more than 64 extensions in a filter"},
      {"a name of 256 bytes, extensions of 64", filters(1, 1, 256, 64), std::nullopt},
      {"a name of 257 bytes", filters(1, 1, 257), invalid + "filters`: a name longer than 256 bytes"},
      {"an extension of 65 bytes", filters(1, 1, 3, 65), invalid + "filters`: an extension longer than 64 bytes"},
      {"a title of 1024 bytes", option("title", 1024), std::nullopt},
      {"a title of 1025 bytes", option("title", 1025), invalid + "title`: longer than 1024 bytes"},
      {"a path of 4095 bytes", option("defaultPath", 4095), std::nullopt},
      {"a path of 4096 bytes", option("defaultPath", 4096), invalid + "defaultPath`: longer than 4095 bytes"},
      {"a bare name of 4096 bytes", {{"options", {{"defaultPath", std::string(4096, 'n')}}}},
       invalid + "defaultPath`: longer than 4095 bytes"},
  };
  for (auto& c : cases) {
    Shell shell;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(service(), "plugin:dialog|save", c.args); });
    if (c.error) {
      EXPECT_EQ(describe(*reply), "error " + *c.error) << c.name;
      EXPECT_TRUE(shell.dialogs->requests.empty()) << c.name;
    } else {
      EXPECT_EQ(shell.dialogs->requests.size(), 1u) << c.name << ": " << describe(*reply);
    }
  }
}

TEST(SaveDialog, AnAnswerAfterTheApplicationEndedGoesNowhere) {
  Shell shell;
  std::shared_ptr<Reply> reply;
  // Null arguments are accepted, so the request reaches the dialog and its answer callback is
  // stored.
  shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(service(), "plugin:dialog|save", nullptr); });
  ASSERT_EQ(shell.dialogs->answers.size(), 1u);
  // The callback is invoked after run() returned. The reply must stay unanswered.
  shell.dialogs->answers[0](std::optional<std::string>("/tmp/x"));
  EXPECT_FALSE(reply->answered);
}

TEST(MessageDialogs, AreRefusedFromEveryPage) {
  Shell shell;
  std::vector<std::pair<std::string, std::shared_ptr<Reply>>> replies;
  shell.run([&](ApplicationHandle&, Shell& s) {
    // All four origins, the local one included, are tried.
    for (auto origin : {local(), service(), second(), third()}) {
      // Only save is granted in the dialog plug-in, so open is refused along with the two message
      // dialogs.
      for (std::string key : {"plugin:dialog|message", "plugin:dialog|confirm", "plugin:dialog|open"}) {
        replies.emplace_back(key, s.call(origin, key, {{"message", "Hoi"}}));
      }
    }
  });
  // Every call gets the ACL refusal, and no dialog request is made.
  for (auto& [key, reply] : replies) EXPECT_EQ(describe(*reply), "error Command " + key + " not allowed by ACL");
  EXPECT_TRUE(shell.dialogs->requests.empty());
}

}  // namespace
}  // namespace abilities_test
