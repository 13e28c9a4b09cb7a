// A second start of the real program hands its arguments to the running instance: the deep-link
// rule, the window brought forward, and the second process ending with status 0.
#include <gtest/gtest.h>

#include "e2e/second_start_support.h"

namespace second_start_test {
namespace {

// The lone link given to the first start. Cases that deliver nothing expect get_current to still
// report this link after the hand-over.
constexpr const char* kSeed = "casewarden://seed";
// The event name the page subscribes to. An accepted link from a second start arrives as an
// "event" line whose message names it.
constexpr const char* kNewUrl = "deep-link://new-url";

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> link;  // the link that arrives; nullopt: the link stays as it was
};

// Lets gtest print a case by its name instead of as raw bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class SecondStartArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SecondStartArguments, HandsTheLoneLinkToThePageAndBringsTheWindowForward) {
  const ArgumentCase& c = GetParam();
  Session session;
  auto first = session.start_running({kSeed});
  // Puts the window behind first, so the hand-over has to bring it forward and the focus line must
  // report changed as true.
  ASSERT_TRUE(first->ask({{"op", "set"}, {"front", false}}, "set"));
  // Subscribes the page to kNewUrl. The reply must carry an "ok" member, or the event checks below
  // would be meaningless.
  ASSERT_EQ(first->page_call("plugin:event|listen", {{"event", kNewUrl}}).count("ok"), 1u);

  // Lines before this index come from setup (ready, set, reply). Later searches start here so none
  // of those lines can match.
  const std::size_t before = first->lines().size();
  auto second = session.start(c.arguments);
  // Every case, including those that deliver no link, must end the second process with status 0.
  // The instance's stderr is printed on failure.
  EXPECT_EQ(second->wait_exit(), 0) << session.stderr_text();
  auto focus = first->wait_for_event("focus", 20s, before);
  ASSERT_TRUE(focus) << session.stderr_text();
  EXPECT_EQ((*focus)["changed"], true);

  // The page hears of the link before the window is focused, in the same hand-over.
  std::vector<json> events;
  // Stops at the focus line itself, so an event that arrives only after focus is not counted. This
  // is what enforces the rule that the link comes before the focus.
  for (std::size_t i = before; i < first->lines().size() && first->lines()[i] != *focus; ++i) {
    json event = delivered_event(first->lines()[i]);
    if (!event.is_null()) events.push_back(event);
  }
  json current = first->page_call("plugin:deep-link|get_current");
  if (c.link) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], kNewUrl);
    EXPECT_EQ(events[0]["payload"], json::array({*c.link}));
    EXPECT_EQ(current["ok"], json::array({*c.link}));
  } else {
    // Nothing delivered: no event line appears, and the current link stays kSeed.
    EXPECT_TRUE(events.empty()) << events.size();
    EXPECT_EQ(current["ok"], json::array({kSeed}));
  }
}

// The lambda turns each case name into the test name suffix. TwoArguments is refused because only
// a lone link is handed over. OtherScheme, NoScheme and Unparsable, whose port is above 65535, are
// refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondStartArguments,
    ::testing::Values(
        ArgumentCase{"NoArgument", {}, std::nullopt},
        ArgumentCase{"TwoArguments", {"casewarden://one", "casewarden://two"}, std::nullopt},
        ArgumentCase{"LoneLink", {"casewarden://open?case=12"}, "casewarden://open?case=12"},
        ArgumentCase{"SchemeInCapitals", {"CaseWarden://Open/Path"}, "casewarden://Open/Path"},
        ArgumentCase{"SchemeAlone", {"casewarden:"}, "casewarden:"},
        ArgumentCase{"LinkWithBars", {"casewarden://open/a|b?q=1|2"}, "casewarden://open/a|b?q=1|2"},
        ArgumentCase{"OtherScheme", {"https://casewarden.example/new"}, std::nullopt},
        ArgumentCase{"Unparsable", {"casewarden://host:99999/"}, std::nullopt},
        ArgumentCase{"NoScheme", {"open?case=12"}, std::nullopt}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

struct WindowCase {
  const char* name;
  json set;           // the control line that puts the window in its state
  bool changed;       // whether the hand-over brings it forward
  json expected;      // the window's state after the hand-over
};

// Prints the case by its name, as for ArgumentCase.
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class SecondStartWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SecondStartWindow, IsShownAndBroughtForwardUnlessMinimizedOrInFront) {
  const WindowCase& c = GetParam();
  Session session;
  auto first = session.start_running();
  // A null set leaves the window as start_running left it, which the AlreadyInFront case relies
  // on.
  if (!c.set.is_null()) {
    json line = c.set;
    // The case table holds only the fields; the op member is added here.
    line["op"] = "set";
    ASSERT_TRUE(first->ask(line, "set"));
  }
  const std::size_t before = first->lines().size();
  // The link's content is not checked here; only the window's handling is.
  auto second = session.start({"casewarden://x"});
  EXPECT_EQ(second->wait_exit(), 0);
  auto focus = first->wait_for_event("focus", 20s, before);
  ASSERT_TRUE(focus);
  // Per the table, changed is false only when the window was already in front or was minimized,
  // whether or not it was also hidden.
  EXPECT_EQ((*focus)["changed"], c.changed);
  json window = first->main_window();
  // Only the keys listed in expected are compared. For example, HiddenWhileMinimized must come
  // back visible but stay minimized and not in front.
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(window[key], value) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondStartWindow,
    ::testing::Values(
        WindowCase{"Behind", {{"front", false}}, true, {{"visible", true}, {"minimized", false}, {"front", true}}},
        WindowCase{"AlreadyInFront", nullptr, false, {{"visible", true}, {"minimized", false}, {"front", true}}},
        WindowCase{"Minimized", {{"minimize", true}}, false, {{"visible", true}, {"minimized", true}, {"front", false}}},
        WindowCase{"Hidden", {{"hide", true}}, true, {{"visible", true}, {"minimized", false}, {"front", true}}},
        WindowCase{"HiddenWhileMinimized", {{"minimize", true}, {"hide", true}}, false,
                   {{"visible", true}, {"minimized", true}, {"front", false}}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// "&Hide" leaves no tray and no taskbar entry: a second start, with or without a link, is the way
// back to the window. The link reaches the page first.
TEST(SecondStart, HiddenByTheMenuIsShownAgainInFront) {
  // Runs once without arguments and once with a lone link. SCOPED_TRACE labels any failure with
  // the argument count, 0 or 1.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"casewarden://open?case=3"}}) {
    SCOPED_TRACE(arguments.size());
    // A fresh session each pass, so the two passes never share a runtime directory or an instance.
    Session session;
    auto first = session.start_running();
    ASSERT_EQ(first->page_call("plugin:event|listen", {{"event", kNewUrl}}).count("ok"), 1u);
    // Triggers the predefined Hide item. The "hide" line confirms it took effect before the second
    // start.
    first->send({{"op", "predefined"}, {"kind", "Hide"}});
    ASSERT_TRUE(first->wait_for_event("hide"));
    EXPECT_EQ(first->main_window()["visible"], false);

    const std::size_t before = first->lines().size();
    auto second = session.start(arguments);
    EXPECT_EQ(second->wait_exit(), 0);
    auto focus = first->wait_for_event("focus", 20s, before);
    ASSERT_TRUE(focus);
    EXPECT_EQ((*focus)["changed"], true);
    std::vector<std::string> order;
    // Scans every line after before, not just those up to focus, so a link delivered late would
    // show up in the wrong place in order.
    for (std::size_t i = before; i < first->lines().size(); ++i) {
      const json& line = first->lines()[i];
      if (!delivered_event(line).is_null()) order.push_back("link");
      if (line.value("ev", "") == "show" || line.value("ev", "") == "focus") order.push_back(line["ev"]);
    }
    std::vector<std::string> expected = {"show", "focus"};
    // Gives ["link", "show", "focus"] with a link and ["show", "focus"] without.
    if (!arguments.empty()) expected.insert(expected.begin(), "link");
    EXPECT_EQ(order, expected);
    json window = first->main_window();
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["front"], true);
  }
}

TEST(SecondStart, EndsWithStatusZeroAndMakesNoWindow) {
  Session session;
  auto first = session.start_running();
  auto second = session.start({"casewarden://open"});
  EXPECT_EQ(second->wait_exit(), 0);
  // No window, menu, ready event or anything else of a running instance.
  EXPECT_TRUE(second->drain().empty()) << second->lines().front().dump();
  auto state = first->ask({{"op", "dump"}}, "state");
  ASSERT_TRUE(state);
  // The second start added no window to the running instance.
  EXPECT_EQ((*state)["windows"].size(), 1u);
}

TEST(SecondStart, LoneLinkOfTheFirstStartIsCurrentBeforeAnyPage) {
  Session session;
  // The scheme is given in capitals, and get_current must report it lowered.
  auto first = session.start_running({"CASEWARDEN://first/link?x=1"});
  EXPECT_EQ(first->page_call("plugin:deep-link|get_current")["ok"], json::array({"casewarden://first/link?x=1"}));
  // Taken when the facility started: no page was there to be told.
  for (const auto& line : first->lines()) EXPECT_NE(line.value("ev", ""), "event") << line.dump();
}

TEST(SecondStart, FirstStartWithoutALoneLinkHasNoCurrentLink) {
  // None of these is a lone link with the program's scheme: no arguments, two links, and another
  // scheme.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"casewarden://a", "casewarden://b"}, {"https://casewarden.example/"}}) {
    Session session;
    auto first = session.start_running(arguments);
    EXPECT_EQ(first->page_call("plugin:deep-link|get_current")["ok"], nullptr) << arguments.size();
  }
}

TEST(SecondStart, FirstStartAfterAKilledInstanceBecomesTheRunningInstance) {
  Session session;
  {
    auto killed = session.start_running();
    // SIGKILL gives the process no chance to remove its socket. Leaving the block destroys the
    // Instance, which was already reaped.
    killed->kill_hard();
  }
  // symlink_status checks the socket path itself without following it, confirming the stale socket
  // is really there.
  ASSERT_TRUE(fs::exists(fs::symlink_status(session.socket())));  // left behind by the killed process
  // Despite the stale socket, this start must become the running instance rather than hand over to
  // a dead one.
  auto next = session.start_running();
  auto second = session.start({"casewarden://after"});
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_TRUE(next->wait_for_event("focus"));
  EXPECT_TRUE(second->drain().empty());
}

TEST(SecondStart, TwentyStartsAtOnceLeaveOneInstanceWithNineteenHandOvers) {
  Session session;
  std::vector<std::unique_ptr<Instance>> starts;
  // All twenty processes are forked before any is awaited, so they race for the single-instance
  // role.
  for (int i = 0; i < 20; ++i) starts.push_back(session.start({"casewarden://start/" + std::to_string(i)}));

  // All but one end; the one left running is the instance.
  std::vector<bool> ended(starts.size(), false);
  int handed_over = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every start without blocking, via wait_exit(0ms), with a 5 ms pause between rounds. It
  // stops after 19 exits or 60 seconds.
  while (handed_over < 19 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (ended[i]) continue;
      auto status = starts[i]->wait_exit(0ms);
      if (!status) continue;
      ended[i] = true;
      EXPECT_EQ(*status, 0) << session.stderr_text();
      EXPECT_TRUE(starts[i]->drain().empty());
      ++handed_over;
    }
    ::usleep(5000);
  }
  std::vector<Instance*> running;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (!ended[i]) running.push_back(starts[i].get());
  }
  ASSERT_EQ(running.size(), 1u) << session.stderr_text();
  EXPECT_EQ(handed_over, 19);
  Instance& instance = *running.front();
  std::size_t focus_events = 0;
  // wait_for tests each line once, continuing from where it stopped, so focus_events counts each
  // focus line exactly once. It stops as soon as 19 are seen.
  instance.wait_for(
      [&](const json& line) {
        if (line.value("ev", "") == "focus") ++focus_events;
        return focus_events == 19;
      },
      30s);
  EXPECT_EQ(focus_events, 19u);
  // The surviving instance still has its main window after nineteen hand-overs.
  EXPECT_EQ(instance.main_window()["label"], "main");
}

}  // namespace
}  // namespace second_start_test
