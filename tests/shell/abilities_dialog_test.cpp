// The dialog facility through the shell: the save dialog's request and answer, and the refused
// message dialogs that the page's alert and confirm reach.
#include "abilities_harness.h"

namespace abilities_test {
namespace {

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
    bool answered_before = true;
    shell.run([&](ApplicationHandle&, Shell& s) {
      reply = s.call(service(), "plugin:dialog|save", {{"options", {{"title", "Opslaan als"}}}});
      answered_before = reply->answered;
      // The user answers later, from the toolkit's own callback.
      s.later([&] { s.dialogs->answers.at(0)(c.answer); });
    });
    EXPECT_FALSE(answered_before) << c.name;
    EXPECT_EQ(describe(*reply), c.reply) << c.name;
    ASSERT_EQ(shell.dialogs->requests.size(), 1u);
    EXPECT_EQ(shell.dialogs->requests[0].window_label, "main");
    EXPECT_EQ(shell.dialogs->requests[0].title, "Opslaan als");
  }
}

// The dialog is modal: while one is open in the window, a page asking for more gets no more
// dialogs, and once it is answered the next may open.
TEST(SaveDialog, OneAtATimeInAWindow) {
  Shell shell;
  std::map<std::string, std::shared_ptr<Reply>> r;
  std::size_t shown_while_open = 0;
  shell.run([&](ApplicationHandle&, Shell& s) {
    r["first"] = s.call(service(), "plugin:dialog|save", nlohmann::json::object());
    r["second"] = s.call(second(), "plugin:dialog|save", nlohmann::json::object());
    r["third"] = s.call(service(), "plugin:dialog|save", nlohmann::json::object());
    shown_while_open = s.dialogs->requests.size();
    s.later([&] {
      s.dialogs->answers.at(0)(std::optional<std::string>());
      s.later([&] { r["after the answer"] = s.call(service(), "plugin:dialog|save", nlohmann::json::object()); });
    });
  });
  EXPECT_EQ(shown_while_open, 1u);
  EXPECT_EQ(describe(*r["first"]), "ok null");
  for (const char* name : {"second", "third"}) {
    EXPECT_EQ(describe(*r[name]), "error busy: a save dialog is already open in this window") << name;
  }
  EXPECT_FALSE(r["after the answer"]->answered);
  EXPECT_EQ(shell.dialogs->requests.size(), 2u);
}

TEST(SaveDialog, OptionsBecomeTheRequest) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  struct Case {
    std::string name;
    nlohmann::json args;
    std::optional<std::string> folder, file_name;
  };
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
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));
  EXPECT_EQ(request.filters[1].extensions, (std::vector<std::string>{"*"}));
  EXPECT_FALSE(request.can_create_directories);
}

TEST(SaveDialog, BadOptionsShowNoDialog) {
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
    EXPECT_EQ(reply->error->substr(0, expected.size()), expected) << args.dump();
    EXPECT_TRUE(shell.dialogs->requests.empty()) << args.dump();
  }
}

TEST(SaveDialog, AnAnswerAfterTheApplicationEndedGoesNowhere) {
  Shell shell;
  std::shared_ptr<Reply> reply;
  shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(service(), "plugin:dialog|save", nullptr); });
  ASSERT_EQ(shell.dialogs->answers.size(), 1u);
  shell.dialogs->answers[0](std::optional<std::string>("/tmp/x"));
  EXPECT_FALSE(reply->answered);
}

TEST(MessageDialogs, AreRefusedFromEveryPage) {
  Shell shell;
  std::vector<std::pair<std::string, std::shared_ptr<Reply>>> replies;
  shell.run([&](ApplicationHandle&, Shell& s) {
    for (auto origin : {local(), service(), second(), third()}) {
      for (std::string key : {"plugin:dialog|message", "plugin:dialog|confirm", "plugin:dialog|open"}) {
        replies.emplace_back(key, s.call(origin, key, {{"message", "Hoi"}}));
      }
    }
  });
  for (auto& [key, reply] : replies) EXPECT_EQ(describe(*reply), "error Command " + key + " not allowed by ACL");
  EXPECT_TRUE(shell.dialogs->requests.empty());
}

}  // namespace
}  // namespace abilities_test
