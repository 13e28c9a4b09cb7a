// The opener facility through the shell: which links reach the system, and how a file is
// revealed when the file manager does or does not answer.
#include "abilities_harness.h"

namespace abilities_test {
namespace {

const std::string kLongest = "https://example.com/?q=" + std::string(65536 - 23, 'a');

TEST(OpenUrl, TheOpenerScopeDecidesWhatReachesTheSystem) {
  struct Case {
    std::string url;
    std::string reply;
    // Empty means the system must never be asked to open anything for this link.
    std::optional<std::string> handed_off;
  };
  std::vector<Case> cases = {
      {"https://example.com/docs?id=1#top", "ok null", "https://example.com/docs?id=1#top"},
      {"HTTP://Example.COM", "ok null", "http://example.com/"},
      {"mailto:info@example.com?subject=Vraag", "ok null", "mailto:info@example.com?subject=Vraag"},
      {"tel:+31201234567", "ok null", "tel:+31201234567"},
      {"file:///etc/passwd", "error Not allowed to open url file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", "error Not allowed to open url javascript:alert(1)", std::nullopt},
      {"casewarden://open/x", "error Not allowed to open url casewarden://open/x", std::nullopt},
      {"https://example.com:8443/", "error Not allowed to open url https://example.com:8443/", std::nullopt},
      {"not a url", "error invalid args `url`: not a URL", std::nullopt},
      // Parsed and matched on the window's thread: a link is at most 64 KiB.
      {kLongest, "ok null", kLongest},
      {kLongest + "a", "error invalid args `url`: longer than 65536 bytes", std::nullopt},
  };
  for (auto& c : cases) {
    for (auto origin : {local(), service(), second()}) {
      Shell shell;
      std::shared_ptr<Reply> reply;
      // The body queues one call and does not hold, so run() returns only after finish() has
      // settled every call; the reply is answered unless settling gave up, and then describe shows
      // "(no reply)".
      shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(origin, "plugin:opener|open_url", {{"url", c.url}}); });
      // Only the reply's first c.reply.size() characters are compared, so an error with further
      // detail after the expected text still matches.
      EXPECT_EQ(describe(*reply).substr(0, c.reply.size()), c.reply) << c.url;
      if (c.handed_off) {
        EXPECT_EQ(shell.handoff->opened, std::vector<std::string>{*c.handed_off}) << c.url;
      } else {
        EXPECT_TRUE(shell.handoff->opened.empty()) << c.url;
      }
    }
  }
}

// All seven calls share one shell, and not one of them may reach the handoff. The third origin and
// the plain-http service are refused by the ACL, as is open_path even for a local caller.
TEST(OpenUrl, RefusedCallersAndBadArgumentsReachNothing) {
  Shell shell;
  std::map<std::string, std::shared_ptr<Reply>> r;
  shell.run([&](ApplicationHandle&, Shell& s) {
    nlohmann::json args = {{"url", "https://example.com/"}};
    r["third origin"] = s.call(third(), "plugin:opener|open_url", args);
    r["http service"] = s.call(plain_http_service(), "plugin:opener|open_url", args);
    // A number and a missing key are expected to give the same message.
    r["url a number"] = s.call(service(), "plugin:opener|open_url", {{"url", 1}});
    r["no url"] = s.call(service(), "plugin:opener|open_url", nlohmann::json::object());
    r["args a string"] = s.call(service(), "plugin:opener|open_url", "https://example.com/");
    r["named program"] = s.call(service(), "plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}});
    r["open_path"] = s.call(local(), "plugin:opener|open_path", {{"path", "/tmp"}});
  });
  EXPECT_EQ(describe(*r["third origin"]), "error Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(describe(*r["http service"]), "error Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(describe(*r["url a number"]), "error invalid args `url`: expected a string");
  EXPECT_EQ(describe(*r["no url"]), "error invalid args `url`: expected a string");
  EXPECT_EQ(describe(*r["args a string"]), "error invalid args `args`: expected an object");
  // 25 characters is exactly "error invalid args `with`", so only the field named in the error is
  // checked, not the reason.
  EXPECT_EQ(describe(*r["named program"]).substr(0, 25), "error invalid args `with`");
  EXPECT_EQ(describe(*r["open_path"]), "error Command plugin:opener|open_path not allowed by ACL");
  EXPECT_TRUE(shell.handoff->opened.empty());
}

// The handoff's own message is appended to the failure text after the link.
TEST(OpenUrl, AFailedHandOffIsReported) {
  Shell shell;
  // Set before run(), so the handoff fails on its first call.
  shell.handoff->open_error = "no handler for mailto";
  std::shared_ptr<Reply> reply;
  shell.run([&](ApplicationHandle&, Shell& s) {
    reply = s.call(service(), "plugin:opener|open_url", {{"url", "mailto:a@example.com"}});
  });
  EXPECT_EQ(describe(*reply), "error Failed to open mailto:a@example.com: no handler for mailto");
}

// One path lies inside "my docs" and the other climbs out with ".." to b.txt. The file manager is
// given both as file URIs in a single list, with the space percent-encoded and ".." resolved. When
// it fails, each item's folder is opened in turn with a trailing slash; if opening fails too,
// nothing after the first folder is tried, and the reply joins both errors.
TEST(RevealItem, TheFileManagerShowsTheItemsOrTheFoldersOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir / "my docs");
  write_text(dir / "my docs/rapport 1.pdf", "x");
  write_text(dir / "b.txt", "x");
  const std::string docs_uri = file_uri(dir / "my docs");
  struct Case {
    std::string name;
    std::optional<std::string> show_error, open_error;
    std::string reply;
    std::vector<std::string> opened;
  };
  std::vector<Case> cases = {
      {"file manager answers", std::nullopt, std::nullopt, "ok null", {}},
      {"no file manager", "ServiceUnknown", std::nullopt, "ok null", {docs_uri + "/", file_uri(dir.path()) + "/"}},
      {"nothing works", "ServiceUnknown", "no handler",
       "error Failed to reveal items: ServiceUnknown; opening " + (dir / "my docs") + ": no handler",
       {docs_uri + "/"}},
  };
  // Errors are configured on a fresh shell before run(), so they are in force from the first call.
  for (auto& c : cases) {
    Shell shell;
    shell.handoff->show_error = c.show_error;
    shell.handoff->open_error = c.open_error;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) {
      reply = s.call(second(), "plugin:opener|reveal_item_in_dir",
                     {{"paths", {dir / "my docs/rapport 1.pdf", dir.path() + "/my docs/../b.txt"}}});
    });
    EXPECT_EQ(describe(*reply), c.reply) << c.name;
    // The file manager is asked exactly once in every case, even when it fails.
    ASSERT_EQ(shell.handoff->shown.size(), 1u) << c.name;
    EXPECT_EQ(shell.handoff->shown[0],
              (std::vector<std::string>{docs_uri + "/rapport%201.pdf", file_uri(dir.path()) + "/b.txt"}))
        << c.name;
    EXPECT_EQ(shell.handoff->opened, c.opened) << c.name;
  }
}

// Every argument shape here is refused and nothing is shown or opened. missing.txt passes the
// argument checks and fails only when the file is looked up. 65 items exceeds the cap of 64, and
// "/" plus 4095 bytes makes 4096, one over the path limit.
TEST(RevealItem, BadPathsReachNothing) {
  TempDir dir;
  std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"paths", {dir / "missing.txt"}}}, "error Failed to reveal " + (dir / "missing.txt") + ": no such file or folder"},
      {{{"paths", nlohmann::json::array()}}, "error invalid args `paths`: expected a non-empty array of paths"},
      {{{"paths", dir.path()}}, "error invalid args `paths`: expected a non-empty array of paths"},
      {{{"path", dir.path()}}, "error invalid args `paths`: expected a non-empty array of paths"},
      {{{"paths", {"relative.txt"}}}, "error invalid args `paths`: expected an absolute path"},
      {{{"paths", {7}}}, "error invalid args `paths`: expected a string"},
      {{{"paths", std::vector<std::string>(65, dir.path())}}, "error invalid args `paths`: more than 64 items"},
      {{{"paths", {"/" + std::string(4095, 'p')}}}, "error invalid args `paths`: longer than 4095 bytes"},
  };
  for (auto& [args, expected] : cases) {
    Shell shell;
    std::shared_ptr<Reply> reply;
    shell.run([&](ApplicationHandle&, Shell& s) { reply = s.call(service(), "plugin:opener|reveal_item_in_dir", args); });
    EXPECT_EQ(describe(*reply), expected) << args.dump();
    // Both records must be empty: no show_items and no fallback open_uri.
    EXPECT_TRUE(shell.handoff->shown.empty() && shell.handoff->opened.empty()) << args.dump();
  }
}

// The plugin's script is compared on its own first, then checked again in the window's init
// script, which the shell assembles from every registered plugin, so the dialog plugin's calls
// appear there as well.
TEST(OpenerScript, IsInjectedOnlyWhenAsked) {
  auto with = make_opener_plugin(OpenerOptions{.open_links_script = true}, std::make_shared<RecordingHandoff>());
  auto without = make_opener_plugin(OpenerOptions{.open_links_script = false}, std::make_shared<RecordingHandoff>());
  EXPECT_NE(with->page_script().find("plugin:opener|open_url"), std::string::npos);
  EXPECT_EQ(without->page_script(), "");

  Shell shell;
  std::string init_script;
  // The window's context is read inside the body, while the application and its windows are still
  // alive.
  shell.run([&](ApplicationHandle&, Shell& s) { init_script = s.window().context().init_script; });
  EXPECT_NE(init_script.find("plugin:opener|open_url"), std::string::npos);
  EXPECT_NE(init_script.find("plugin:dialog|"), std::string::npos);
}

}  // namespace
}  // namespace abilities_test
