/*
 * Drives the updater window through a Harness of fakes, from its placement to the messages its
 * page sends. Calls that reach the fakes are recorded as texts, and h.take() hands over those
 * recorded since the last take, so a bare take() drops the setup calls before the step under test.
 * Opening creates h.state.updater, pushing sends the stored update_state to its page as JSON, and
 * page messages or window events act on both. The tests also pin what happens when there is no
 * window: messages then make no window calls, yet "later" still marks the update as dismissed.
 */
#include "shell/updater_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "fakes.h"
#include "shell/updates.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The recorded form of one state push. The script tests window.__updater before calling it, so it
// does nothing in a page that has not defined that function.
std::string updater_call(const std::string& state_json) {
  return "updater.view.run_script(window.__updater && window.__updater(" + state_json + "))";
}

TEST(UpdaterWindowRect, CentresOnTheMainWindowOrThePrimaryMonitorAtTheMainWindowsScale) {
  struct Case {
    const char* name;
    double scale;
    bool visible;
    bool minimized;
    PhysicalRect outer;
    std::optional<PhysicalRect> primary;
    PhysicalRect expected;
  };
  // The updater is 380 by 470 times the scale, centred on the main window or, when that is hidden
  // or minimised, on the primary monitor. For "shown", x is 100 + (1280 - 380) / 2 = 550 and y is
  // 50 + (800 - 470) / 2 = 215. For "minimised at 1.5" the size is 570 by 705, and (1440 - 705) /
  // 2 = 367.5 becomes 367. With no monitor the centre is the origin, hence -190 and -235. A
  // negative scale gives an empty rect at the window's centre.
  const PhysicalRect desk{{0, 0}, {2560, 1440}};
  const Case cases[] = {
      {"shown", 1.0, true, false, {{100, 50}, {1280, 800}}, desk, {{550, 215}, {380, 470}}},
      {"odd halves round toward zero", 1.0, true, false, {{0, 0}, {1281, 801}}, desk, {{450, 165}, {380, 470}}},
      {"minimised at 1.5", 1.5, true, true, {{100, 50}, {1280, 800}}, desk, {{995, 367}, {570, 705}}},
      {"hidden", 1.0, false, false, {{100, 50}, {1280, 800}}, desk, {{1090, 485}, {380, 470}}},
      {"hidden, no monitor", 1.0, false, false, {{100, 50}, {1280, 800}}, std::nullopt, {{-190, -235}, {380, 470}}},
      // 587.5 rounds away from zero; a small window leaves the updater
      // overhanging it on both sides.
      {"small at 1.25", 1.25, true, false, {{-1000, 0}, {300, 200}}, desk, {{-1087, -194}, {475, 588}}},
      {"broken scale", -2.0, true, false, {{0, 0}, {1280, 800}}, desk, {{640, 400}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.window->scale = c.scale;
    h.window->visible = c.visible;
    h.window->minimized = c.minimized;
    h.window->outer = c.outer;
    if (c.primary) h.window->primary = Monitor{"DP-1", *c.primary, c.scale, true};
    EXPECT_EQ(updater_window_rect(*h.window), c.expected);
  }
}

TEST(UpdaterWindowRect, OnThePrimaryMonitorItTakesThatMonitorsScale) {
  // The main window at scale 1 on one monitor, the primary at 2: the
  // updater opens on the primary and is sized for it.
  Harness h;
  h.window->scale = 1.0;
  h.window->minimized = true;
  // Scale 2 doubles the size to 760 by 940, so x is (3200 - 760) / 2 = 1220 and y is (2000 - 940)
  // / 2 = 530. With the main window's scale of 1 the updater would come out half as large.
  h.window->primary = Monitor{"DP-1", {{0, 0}, {3200, 2000}}, 2.0, true};
  EXPECT_TRUE(updater_on_primary_monitor(*h.window));
  EXPECT_EQ(updater_window_rect(*h.window), (PhysicalRect{{1220, 530}, {760, 940}}));
  h.window->minimized = false;
  EXPECT_FALSE(updater_on_primary_monitor(*h.window));
}

TEST(UpdaterWindow, OpensOnceWithTheBuiltInPageAndComesForward) {
  Harness h;
  h.window->outer = {{100, 50}, {1280, 800}};
  open_updater_window(h.state);
  ASSERT_NE(h.state.updater, nullptr);
  EXPECT_THAT(h.take(), ElementsAre("open_helper_window(updater)", "updater.set_focus()"));
  const HelperWindowSpec& spec = h.windows->specs.at(0);
  EXPECT_EQ(spec.kind, WindowKind::Updater);
  EXPECT_EQ(spec.title, "Tessaron Updater");
  EXPECT_EQ(spec.rect, (PhysicalRect{{550, 215}, {380, 470}}));
  EXPECT_EQ(spec.base_url, "app://updater/");
  EXPECT_FALSE(spec.owned_by_main);
  EXPECT_TRUE(spec.frameless);
  EXPECT_FALSE(spec.resizable);
  EXPECT_EQ(spec.background, 0x1e1f22u);
  EXPECT_EQ(spec.init_script, "");
  EXPECT_EQ(spec.html, std::string(*asset("updater.html")));

  const WindowId first = h.state.updater->id();
  // The main window changes so that a second open which placed the updater anew would show up.
  // While an updater exists, opening makes no call at all and the id stays the same.
  h.window->outer = {{0, 0}, {640, 480}};
  open_updater_window(h.state);
  EXPECT_THAT(h.take(), IsEmpty());
  EXPECT_EQ(h.state.updater->id(), first);

  // Once closed, the next open makes a new window.
  h.handle(ev::UpdaterMessage{R"({"type":"later"})"});
  open_updater_window(h.state);
  // The message and the reopening share one take, which also shows their order: the old window is
  // gone before the new one is made.
  EXPECT_THAT(h.take(), ElementsAre("updater.closed", "open_helper_window(updater)", "updater.set_focus()"));
  EXPECT_NE(h.state.updater->id(), first);
  // Centred on the main window as it is now, not as it was at the first open: (640 - 380) / 2 =
  // 130 and (480 - 470) / 2 = 5.
  EXPECT_EQ(h.windows->specs.at(1).rect, (PhysicalRect{{130, 5}, {380, 470}}));
}

TEST(UpdaterWindow, OpenedBeforeTheMainWindowIsPlacedItCentresOnWhereItLands) {
  Harness h;
  // Shown, but the window manager has not placed it yet.
  h.window->placed = false;
  h.window->outer = {{0, 0}, {1280, 800}};
  open_updater_window(h.state);
  ASSERT_NE(h.state.updater, nullptr);
  h.take();

  h.window->outer = {{160, 100}, {1280, 800}};
  // As long as the main window is not placed, each move centres the updater again: 160 + 450 = 610
  // and 100 + 165 = 265.
  h.window_event(kMainId, WindowEventKind::Moved);  // still on its way
  EXPECT_EQ(h.state.updater->inner_rect(), (PhysicalRect{{610, 265}, {380, 470}}));
  // The first move after placing is still followed, which brings y to 285, and it is the last one
  // that is.
  h.window->placed = true;
  h.window->outer = {{160, 120}, {1280, 800}};
  h.window_event(kMainId, WindowEventKind::Moved);
  EXPECT_EQ(h.state.updater->inner_rect(), (PhysicalRect{{610, 285}, {380, 470}}));

  // From then on it is a window of its own: the user's moves of the main
  // window leave it where it is.
  h.take();
  h.window->outer = {{700, 100}, {1280, 800}};
  h.window_event(kMainId, WindowEventKind::Moved);
  EXPECT_EQ(h.state.updater->inner_rect(), (PhysicalRect{{610, 285}, {380, 470}}));
  // Only the updater's own call is ruled out, so other calls caused by the main window's move
  // don't matter here.
  EXPECT_THAT(h.take(), ::testing::Not(::testing::Contains("updater.set_inner_rect()")));

  // Opened over a placed window it never follows.
  h.handle(ev::UpdaterMessage{R"({"type":"later"})"});
  open_updater_window(h.state);
  h.take();
  h.window->outer = {{0, 0}, {1280, 800}};
  h.window_event(kMainId, WindowEventKind::Moved);
  EXPECT_THAT(h.take(), ::testing::Not(::testing::Contains("updater.set_inner_rect()")));
}

TEST(UpdaterWindow, AWindowThatCannotBeMadeLeavesNoWindowAndStatesGoNowhere) {
  Harness h;
  // Makes the fake refuse to create the window. The attempt is still recorded, but no focus call
  // may follow it.
  h.windows->error = "no display";
  open_updater_window(h.state);
  EXPECT_EQ(h.state.updater, nullptr);
  h.state.update_state = UpdatePageState{update_state::Checking{}};
  push_updater_state(h.state);
  h.handle(ev::UpdaterMessage{R"({"type":"ready"})"});
  h.handle(ev::UpdaterMessage{R"({"type":"drag"})"});
  // One take covers the open, the push and both messages, so the failed attempt must be the only
  // call among them.
  EXPECT_THAT(h.take(), ElementsAre("open_helper_window(updater)"));
}

TEST(UpdaterWindow, PushesTheStoredStateAsCompactJsonWithSortedKeys) {
  Harness h;
  push_updater_state(h.state);  // no window: nothing to reach
  open_updater_window(h.state);
  h.take();

  struct Case {
    UpdatePageState state;
    const char* json;
  };
  // The second member of UpdatePageState becomes "countdown", which only the ready state carries
  // in these cases. The file path of a ready update is not sent to the page. Quotes and line
  // breaks in the notes arrive escaped, while "</script>" stays as it is.
  const Case cases[] = {
      {UpdatePageState{}, "{}"},
      {UpdatePageState{
           update_state::Ready{"3.1.0", "/cache/updates/Tessaron-3.1.0.AppImage", "a \"b\"\n</script>", true}, true},
       R"({"countdown":true,"notes":"a \"b\"\n</script>","state":"ready","version":"3.1.0"})"},
      {UpdatePageState{update_state::Downloading{"3.1.0", "", 52428800, 209715200, true}},
       R"({"done":52428800,"notes":"","state":"downloading","total":209715200,"version":"3.1.0"})"},
  };
  for (const Case& c : cases) {
    h.state.update_state = c.state;
    push_updater_state(h.state);
    EXPECT_THAT(h.take(), ElementsAre(updater_call(c.json)));
  }

  // A page that can't be reached changes nothing on this side.
  h.windows->last->view().reachable = false;
  h.handle(ev::UpdaterMessage{R"({"type":"ready"})"});
  EXPECT_THAT(h.take(), ElementsAre(updater_call(cases[2].json)));
  EXPECT_NE(h.state.updater, nullptr);
}

TEST(UpdaterMessages, EachTypeHasItsEffect) {
  struct Case {
    const char* body;
    bool window_open;
    bool download_url;
    std::vector<std::string> calls;
    bool open_after;
    bool dismissed_after;
  };
  const std::string checking = R"({"current":"3.0.0","state":"checking"})";
  // "close" and "later" do the same: they close the window and set update_dismissed, and "later"
  // sets it even when no window is open. "download" opens the stored url if there is one, then
  // closes and dismisses either way. The ignored bodies run with a window and a url present, so a
  // body taken by mistake would leave a visible effect.
  const Case cases[] = {
      {R"({"type":"drag"})", true, false, {"updater.start_drag()"}, true, false},
      {R"({"type":"drag"})", false, false, {}, false, false},
      {R"({"type":"ready"})", true, false, {updater_call(checking)}, true, false},
      {R"({"type":"ready"})", false, false, {}, false, false},
      {R"({"type":"close"})", true, false, {"updater.closed"}, false, true},
      {R"({"type":"later"})", true, false, {"updater.closed"}, false, true},
      {R"({"type":"later"})", false, false, {}, false, true},
      {R"({"type":"download"})",
       true,
       true,
       {"open_external(https://app.example.test/download/linux/Tessaron.AppImage)", "updater.closed"},
       false,
       true},
      {R"({"type":"download"})", true, false, {"updater.closed"}, false, true},
      // Ignored: not JSON, a type that is not a text, an unknown type, not
      // an object.
      {R"(drag)", true, true, {}, true, false},
      {R"({"type":["close"]})", true, true, {}, true, false},
      {R"({"type":"window:close"})", true, true, {}, true, false},
      {R"({"kind":"close"})", true, true, {}, true, false},
      {R"(["close"])", true, true, {}, true, false},
      {R"({"type":"close")", true, true, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + std::string(c.window_open ? " (open)" : " (closed)"));
    Harness h;
    h.state.update_state = UpdatePageState{update_state::Checking{}};
    if (c.download_url) h.state.update_download_url = std::string(kOrigin) + "/download/linux/Tessaron.AppImage";
    if (c.window_open) open_updater_window(h.state);
    // Drops the calls made by opening the window, so that c.calls holds only what the message
    // causes.
    h.take();
    h.handle(ev::UpdaterMessage{c.body});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls));
    EXPECT_EQ(h.state.updater != nullptr, c.open_after);
    EXPECT_EQ(h.state.update_dismissed, c.dismissed_after);
    EXPECT_FALSE(h.loop.exit_code.has_value());
  }
}

TEST(UpdaterMessages, RetryChecksAgainAndInstallRunsTheStagedUpdate) {
  const std::string uptodate = R"({"current":"3.0.0","state":"uptodate"})";
  const std::string checking = R"({"current":"3.0.0","state":"checking"})";
  const std::string portable = "This copy of Tessaron is updated by downloading the new version";
  const std::string failed = R"({"error":")" + portable + R"(","state":"failed"})";
  const fs::path staged = "/cache/updates/Tessaron-3.1.0.AppImage";
  const std::string install = "install(installer, " + staged.string() + ")";
  struct Case {
    const char* name;
    const char* body;
    bool dismissed;  // before
    bool staged;
    std::optional<std::string> install_error;
    std::vector<std::string> calls;
    std::optional<int> exit;
    std::string state_after;
  };
  // "retry" starts a check and moves the page to checking. "install" does nothing without a staged
  // file; with one it saves the settings and ends the loop with 0, or on an error shows the failed
  // state and goes on without saving.
  const Case cases[] = {
      // A user's check takes back an earlier "Later".
      {"retry",
       R"({"type":"retry"})",
       true,
       false,
       std::nullopt,
       {"open_updater_window", std::string("spawn_manual_check(") + kOrigin + ")", updater_call(checking)},
       std::nullopt,
       checking},
      {"install", R"({"type":"install"})", false, true, std::nullopt, {install, "save_settings"}, 0, uptodate},
      {"install fails",
       R"({"type":"install"})",
       false,
       true,
       portable,
       {install, updater_call(failed)},
       std::nullopt,
       failed},
      {"install without a staged update",
       R"({"type":"install"})",
       false,
       false,
       std::nullopt,
       {},
       std::nullopt,
       uptodate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.state.update_state = UpdatePageState{update_state::UpToDate{}};
    h.state.update_dismissed = c.dismissed;
    if (c.staged) h.state.staged_update = staged;
    h.install_error = c.install_error;
    open_updater_window(h.state);
    h.take();
    h.handle(ev::UpdaterMessage{c.body});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls));
    EXPECT_EQ(h.loop.exit_code, c.exit);
    EXPECT_EQ(json_compact(update_page_json(h.state.update_state)), c.state_after);
    // Holds in every row: "retry" clears the flag it starts with, and the install rows start
    // without it and must not set it.
    EXPECT_FALSE(h.state.update_dismissed);
    // Neither a retry nor an install closes the window, not even an install that ends the loop.
    EXPECT_NE(h.state.updater, nullptr);
    // A failed install keeps the file, so the user can try again.
    EXPECT_EQ(h.state.staged_update.has_value(), c.staged);
  }
}

TEST(UpdaterMessages, OnlyTheUpdatersOwnCloseRequestClosesIt) {
  Harness h;
  open_updater_window(h.state);
  const WindowId id = h.state.updater->id();
  h.take();
  // Other kinds of event for the updater's id, and a close request for an id that isn't the
  // updater's, must leave it open and not dismissed.
  for (WindowEventKind kind :
       {WindowEventKind::Resized, WindowEventKind::Moved, WindowEventKind::FocusChanged, WindowEventKind::Other})
    h.window_event(id, kind);
  h.window_event(kMainId + 1000, WindowEventKind::CloseRequested);
  EXPECT_THAT(h.take(), IsEmpty());
  EXPECT_FALSE(h.state.update_dismissed);

  h.window_event(id, WindowEventKind::CloseRequested);
  EXPECT_THAT(h.take(), ElementsAre("updater.closed"));
  EXPECT_EQ(h.state.updater, nullptr);
  // The window's own close request counts as "later", so it dismisses the update just as the
  // page's message does.
  EXPECT_TRUE(h.state.update_dismissed);
  // Messages the page had queued before it went find no window.
  h.handle(ev::UpdaterMessage{R"({"type":"drag"})"});
  h.handle(ev::UpdaterMessage{R"({"type":"ready"})"});
  EXPECT_THAT(h.take(), IsEmpty());
}

}  // namespace
}  // namespace tessaron::testing
