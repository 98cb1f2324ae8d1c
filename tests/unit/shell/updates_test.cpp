/*
 * Follows an update from the events that report its state to what the user sees and can start.
 * Each ev::Update is stored as the page state and shown on the tray item if there is a tray, then
 * in the updater window if one is open, or else as a banner in the app page where the state has
 * one. Ready and Available also leave a staged file or a url behind, which the tray item and the
 * page's messages use later. The Harness records calls as texts, and take() returns those made
 * since the last take, so their order is checked too.
 */
#include "shell/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The start of the recorded call, left open on purpose: each test adds the item's text, whether it
// is enabled, and the closing bracket.
const std::string kTrayItem = "tray.menu_item_set_text_enabled(";
const fs::path kStaged = "/cache/updates/Tessaron-3.1.0.AppImage";
const std::string kUrl = std::string(kOrigin) + "/download/linux/Tessaron-3.1.0.AppImage";

// Builds the expected script with update_banner_script itself, so tests that use it check when a
// banner runs and with which texts. The script's own content is checked by the UpdateBanner tests
// at the end.
std::string banner(const std::string& label, const std::string& button, const Json& message) {
  return "view.run_script(" + update_banner_script(label, button, message) + ")";
}
// A state push as recorded for the updater window. It can appear only while that window is open.
std::string pushed(const std::string& json) {
  return "updater.view.run_script(window.__updater && window.__updater(" + json + "))";
}

ShellEvent update(UpdateState s) { return ev::Update{std::move(s)}; }

TEST(UpdateStates, EachStateSetsTheTrayThePageStateAndTheBanner) {
  struct Case {
    UpdateState state;
    std::vector<std::string> calls;
    std::string page_state;
  };
  // The tray item is disabled only while a check or a download runs. Only Ready and Available have
  // a banner, and Available is called "notify" in the page's JSON. Ready asks for a countdown with
  // its last field, yet gets false because no updater window is open. The failed state's JSON
  // holds a bracket followed by a quote, which would end a plain raw string, hence the j
  // delimiter.
  const Case cases[] = {
      {update_state::Checking{},
       {kTrayItem + "Checking for updates\u2026, false)"},
       R"({"current":"3.0.0","state":"checking"})"},
      {update_state::UpToDate{},
       {kTrayItem + "Check for updates\u2026, true)"},
       R"({"current":"3.0.0","state":"uptodate"})"},
      {update_state::Downloading{"3.1.0", "Faster", 5, 10, false},
       {kTrayItem + "Downloading Tessaron 3.1.0\u2026, false)"},
       R"({"done":5,"notes":"Faster","state":"downloading","total":10,"version":"3.1.0"})"},
      {update_state::Ready{"3.1.0", kStaged, "Faster", true},
       {kTrayItem + "Restart to update, true)", "tray.set_tooltip(Tessaron: 3.1.0 is ready to install)",
        banner("Tessaron 3.1.0 is ready.", "Restart to update", Json{{"type", "update:install"}})},
       R"({"countdown":false,"notes":"Faster","state":"ready","version":"3.1.0"})"},
      {update_state::Available{"3.1.0", kUrl, "Faster"},
       {kTrayItem + "Tessaron 3.1.0 is out: download, true)",
        banner("Tessaron 3.1.0 is out.", "Download", Json{{"type", "open"}, {"url", kUrl}})},
       R"({"notes":"Faster","state":"notify","version":"3.1.0"})"},
      {update_state::Failed{"Couldn't check for updates (HTTP 500)"},
       {kTrayItem + "Check for updates\u2026, true)"},
       R"j({"error":"Couldn't check for updates (HTTP 500)","state":"failed"})j"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.add_tray();
    h.handle(update(c.state));
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls)) << c.page_state;
    EXPECT_EQ(json_compact(update_page_json(h.state.update_state)), c.page_state);
    EXPECT_FALSE(h.loop.exit_code.has_value());
  }

  // Without a tray only the page hears of it.
  Harness h;
  h.handle(update(update_state::Ready{"3.1.0", kStaged, "", false}));
  EXPECT_THAT(h.take(),
              ElementsAre(banner("Tessaron 3.1.0 is ready.", "Restart to update", Json{{"type", "update:install"}})));
}

TEST(UpdateStates, ReadyAndAvailableKeepWhatTheirActionsNeed) {
  Harness h;
  h.handle(update(update_state::Ready{"3.1.0", "/old/path", "", false}));
  // The later Ready replaces the staged path, so an install uses the newest file and not
  // /old/path.
  h.handle(update(update_state::Ready{"3.1.1", kStaged, "", false}));
  EXPECT_EQ(h.state.staged_update, std::optional<fs::path>(kStaged));
  // Available stores its url and leaves the staged file alone, as the last check shows.
  h.handle(update(update_state::Available{"3.1.1", kUrl, ""}));
  EXPECT_EQ(h.state.update_download_url, std::optional<std::string>(kUrl));
  h.handle(update(update_state::Failed{"x"}));
  EXPECT_EQ(h.state.staged_update, std::optional<fs::path>(kStaged)) << "never cleared";
}

TEST(UpdateStates, AVisibleStartOpensTheWindowWhichThenCountsDown) {
  Harness h;
  h.add_tray();
  // The last field of Downloading asks for a visible start. The window opens before the push,
  // since the state needs a page to go to.
  h.handle(update(update_state::Downloading{"3.1.0", "", 0, 10, true}));
  const std::string downloading = R"({"done":0,"notes":"","state":"downloading","total":10,"version":"3.1.0"})";
  EXPECT_THAT(h.take(), ElementsAre(kTrayItem + "Downloading Tessaron 3.1.0\u2026, false)", "open_updater_window",
                                    pushed(downloading)));
  // The window is open and not dismissed, so this time the last field of Ready does turn into a
  // countdown.
  h.handle(update(update_state::Ready{"3.1.0", kStaged, "", true}));
  const std::string ready = R"({"countdown":true,"notes":"","state":"ready","version":"3.1.0"})";
  // The window shows it; no banner.
  EXPECT_THAT(h.take(), ElementsAre(kTrayItem + "Restart to update, true)",
                                    "tray.set_tooltip(Tessaron: 3.1.0 is ready to install)", pushed(ready)));
}

TEST(UpdateStates, RightAfterARestartTheReadyUpdateWaitsForTheUser) {
  // A release whose file is older than its manifest says would otherwise
  // install and restart again and again.
  Harness h;
  // This flag alone turns the countdown off: the window is open and Ready asks for one, as in the
  // test before.
  h.state.restarted = true;
  h.handle(update(update_state::Downloading{"3.1.0", "", 0, 10, true}));
  ASSERT_NE(h.state.updater, nullptr);
  h.take();
  h.handle(update(update_state::Ready{"3.1.0", kStaged, "", true}));
  const std::string ready = R"({"countdown":false,"notes":"","state":"ready","version":"3.1.0"})";
  EXPECT_EQ(json_compact(update_page_json(h.state.update_state)), ready);
  EXPECT_THAT(h.take(), ElementsAre(pushed(ready)));
  EXPECT_EQ(h.state.staged_update, std::optional<fs::path>(kStaged)) << "the user can still install it";
}

TEST(UpdateStates, AHiddenWindowStaysHiddenAndTheBannerTellsOfTheUpdate) {
  Harness h;
  h.handle(update(update_state::Downloading{"3.1.0", "", 0, 10, true}));
  ASSERT_NE(h.state.updater, nullptr);
  // Closing also sets update_dismissed, which is what keeps the next visible Downloading from
  // opening the window again.
  h.window_event(kUpdaterId, WindowEventKind::CloseRequested);  // the user hides it
  h.take();
  h.handle(update(update_state::Downloading{"3.1.0", "", 5, 10, true}));
  EXPECT_THAT(h.take(), IsEmpty());
  h.handle(update(update_state::Ready{"3.1.0", kStaged, "", true}));
  EXPECT_EQ(json_compact(update_page_json(h.state.update_state)),
            R"({"countdown":false,"notes":"","state":"ready","version":"3.1.0"})");
  // With the window gone, Ready falls back to the banner and must not count down where nobody can
  // see it.
  EXPECT_THAT(h.take(),
              ElementsAre(banner("Tessaron 3.1.0 is ready.", "Restart to update", Json{{"type", "update:install"}})));
}

// What the bridge posts once the app page's document has loaded.
ShellEvent app_page_loaded() { return ev::PageMessage{kOrigin, R"({"type":"titlebar:ready"})"}; }

TEST(UpdateBanner, ShowsInEveryLoadedAppPageForAsLongAsTheStateLasts) {
  const std::string out = banner("Tessaron 3.1.0 is out.", "Download", Json{{"type", "open"}, {"url", kUrl}});
  const std::string ready = banner("Tessaron 3.1.0 is ready.", "Restart to update", Json{{"type", "update:install"}});
  struct Case {
    std::string what;
    UpdateState state;
    std::string banner;
  };
  const Case cases[] = {{"out", update_state::Available{"3.1.0", kUrl, ""}, out},
                        {"ready", update_state::Ready{"3.1.0", kStaged, "", false}, ready}};
  for (const Case& c : cases) {
    Harness h;
    // The state arrives before the page has loaded: the script may have
    // run in whatever document was there.
    h.handle(update(c.state));
    EXPECT_THAT(h.take(), ElementsAre(c.banner)) << c.what;
    // Each load brings a new document without the banner, so the script has to run again every
    // time and not just once. Contains is used because the message may cause other calls as well.
    for (int load = 0; load < 2; ++load) {
      h.handle(app_page_loaded());
      EXPECT_THAT(h.take(), ::testing::Contains(c.banner)) << c.what << " load " << load;
    }
  }

  // Not over the offline page: its button could not act. The app page
  // shows it once it is back.
  Harness h;
  // The state is stored although no banner runs, and that is why the page load further down can
  // still show it.
  h.state.offline = true;
  h.handle(update(update_state::Available{"3.1.0", kUrl, ""}));
  EXPECT_THAT(h.take(), IsEmpty());
  h.state.offline = false;
  h.handle(app_page_loaded());
  EXPECT_THAT(h.take(), ::testing::Contains(out));

  // A state without a banner ends it.
  h.handle(update(update_state::Failed{"x"}));
  // Drops the calls of the Failed event itself, so that only the next page load is judged.
  h.take();
  h.handle(app_page_loaded());
  EXPECT_THAT(h.take(), Not(::testing::Contains(out)));
}

TEST(UpdateBanner, NoBannerWhileTheUpdaterWindowShowsTheState) {
  Harness h;
  h.handle(update(update_state::Downloading{"3.1.0", "", 0, 10, true}));
  ASSERT_NE(h.state.updater, nullptr);
  h.handle(update(update_state::Ready{"3.1.0", kStaged, "", true}));
  h.take();
  h.handle(app_page_loaded());
  // "tessaron-update" is part of every banner script, as FillsTheHolesWithStringLiterals checks,
  // so this finds a banner whatever its texts are.
  for (const std::string& call : h.take()) EXPECT_THAT(call, Not(HasSubstr("tessaron-update")));
}

TEST(UpdateTray, WithoutAStagedUpdateTheTrayAsksForACheckOrShowsTheRunningOne) {
  const std::string spawn = std::string("spawn_manual_check(") + kOrigin + ")";
  const std::string checking = R"({"current":"3.0.0","state":"checking"})";
  struct Case {
    const char* what;
    UpdatePageState shown;
    // Whether a check or download holds update_busy. A stored downloading state counts as running
    // only together with this.
    bool busy;
    // Whether the url of an available update is known. Without it the notify state has nothing to
    // offer, so a new check starts.
    bool url;
    std::vector<std::string> calls;
  };
  const UpdatePageState downloading{update_state::Downloading{"3.1.0", "", 1, 2, false}};
  const std::string downloading_json = R"({"done":1,"notes":"","state":"downloading","total":2,"version":"3.1.0"})";
  const UpdatePageState notify{update_state::Available{"3.1.0", kUrl, ""}};
  const std::string notify_json = R"({"notes":"","state":"notify","version":"3.1.0"})";
  // The window opens first in each row. Then either the stored state is pushed as it is, or a
  // check is spawned and the page goes to checking. "a download runs" and "a download ended" store
  // the same state and differ only in busy, so a download that stopped cannot block the tray item.
  const Case cases[] = {
      {"nothing yet", UpdatePageState{}, false, false, {"open_updater_window", spawn, pushed(checking)}},
      {"a download runs", downloading, true, false, {"open_updater_window", pushed(downloading_json)}},
      {"a download ended", downloading, false, false, {"open_updater_window", spawn, pushed(checking)}},
      {"a manual download", notify, false, true, {"open_updater_window", pushed(notify_json)}},
      {"notify without a url", notify, false, false, {"open_updater_window", spawn, pushed(checking)}},
      {"after a failure",
       UpdatePageState{update_state::Failed{"x"}},
       false,
       false,
       {"open_updater_window", spawn, pushed(checking)}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state.update_state = c.shown;
    // Set beforehand to show that asking from the tray takes back an earlier dismissal in every
    // case.
    h.state.update_dismissed = true;
    if (c.busy) {
      // Takes the flag as a running check would. It is fatal because the case means nothing if the
      // flag was not free.
      ASSERT_TRUE(h.state.update_busy->try_take());
    }
    if (c.url) h.state.update_download_url = kUrl;
    h.handle(ev::Tray{TrayAction::Update});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls)) << c.what;
    EXPECT_FALSE(h.state.update_dismissed) << c.what;
    EXPECT_FALSE(h.loop.exit_code.has_value()) << c.what;
  }

  // Without a window module nothing opens, but the check still starts.
  Harness h;
  // Without the hook no window exists, so there is no push either, but the stored state still
  // becomes checking.
  h.state.update_hooks.open_updater_window = nullptr;
  h.handle(ev::Tray{TrayAction::Update});
  EXPECT_THAT(h.take(), ElementsAre(spawn));
  EXPECT_EQ(json_compact(update_page_json(h.state.update_state)), checking);
}

TEST(UpdateTray, AStagedUpdateInstallsSavesEndsTheLoopAndStartsTheNewProgram) {
  Harness h;
  h.handle_loop(LoopEvent(LoopStarted{}));
  h.state.staged_update = kStaged;
  // The settings saved on the way out must hold this position and size, in the order x, y, width,
  // height.
  h.window->inner = PhysicalRect{{40, 50}, {1000, 700}};
  h.window->outer = h.window->inner;
  h.take();
  h.handle(ev::Tray{TrayAction::Update});
  EXPECT_THAT(h.take(), ElementsAre("install(installer, " + kStaged.string() + ")", "save_settings"));
  // The install only asks the loop to end. The new program starts later, while LoopEnded is
  // handled, after the tray icon is removed and the running marker is cleared.
  EXPECT_EQ(h.loop.exit_code, 0);
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].window, (std::array<float, 4>{40, 50, 1000, 700}));
  // The old process is gone from the marker's view before the new one runs.
  h.handle_loop(LoopEvent(LoopEnded{}));
  EXPECT_THAT(h.take(), ElementsAre("tray.removed", "clear_running_marker", "start_program(/apps/Tessaron.AppImage)"));
}

TEST(UpdateTray, AFailedInstallShowsTheFailureInTheWindowAndGoesOn) {
  Harness h;
  h.add_tray();
  h.state.staged_update = kStaged;
  h.state.update_dismissed = true;
  // Shows that the kind of installation is handed to the install call, which is recorded as
  // "portable" here instead of "installer".
  h.install_kind = InstallKind::Portable;
  h.install_error = "This copy of Tessaron is updated by downloading the new version";
  h.handle(ev::Tray{TrayAction::Update});
  const std::string failed =
      R"({"error":"This copy of Tessaron is updated by downloading the new version","state":"failed"})";
  // The install comes first and the window opens only because it failed. The tray item's text is
  // not touched, although a tray exists.
  EXPECT_THAT(h.take(),
              ElementsAre("install(portable, " + kStaged.string() + ")", "open_updater_window", pushed(failed)));
  EXPECT_EQ(json_compact(update_page_json(h.state.update_state)), failed);
  EXPECT_FALSE(h.state.update_dismissed);
  EXPECT_FALSE(h.loop.exit_code.has_value());
  EXPECT_THAT(h.saved, IsEmpty());
  h.handle_loop(LoopEvent(LoopEnded{}));
  // Unlike after a successful install, the loop's end starts no program.
  EXPECT_THAT(h.take(), ElementsAre("tray.removed", "clear_running_marker"));
}

TEST(UpdatePage, InstallFromThePageEndsTheLoopOrShowsABanner) {
  const std::string install = "install(installer, " + kStaged.string() + ")";
  const std::string body = R"({"type":"update:install"})";
  struct Case {
    const char* what;
    // The origin the message came from. The update is installed only if it is kOrigin; for another
    // one the message has no effect, even with a file staged.
    std::optional<std::string> origin;
    bool staged;
    std::optional<std::string> error;
    std::vector<std::string> calls;
    bool exits;
  };
  // A failure is told in a banner, because this request came from the app page and not from the
  // updater window. Its "OK" button sends a noop message.
  const Case cases[] = {
      {"installed", kOrigin, true, std::nullopt, {install, "save_settings"}, true},
      {"failed",
       kOrigin,
       true,
       "Permission denied",
       {install, banner("The update didn't install: Permission denied", "OK", Json{{"type", "noop"}})},
       false},
      {"nothing staged", kOrigin, false, std::nullopt, {}, false},
      {"another sender", std::string("https://evil.example"), true, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.staged) h.state.staged_update = kStaged;
    h.install_error = c.error;
    const UpdatePageState ready{update_state::Ready{"3.1.0", kStaged, "", false}};
    h.state.update_state = ready;
    h.handle(ev::PageMessage{c.origin, body});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls)) << c.what;
    EXPECT_EQ(h.loop.exit_code.has_value(), c.exits) << c.what;
    // The stored state stays ready even after a failure, unlike an install from the tray, which
    // turns it into failed.
    EXPECT_EQ(h.state.update_state, ready) << c.what;
  }
}

TEST(UpdateBanner, FillsTheHolesWithStringLiterals) {
  // The label holds quotes and the name of a hole. The quotes must come out escaped, and the
  // hole's name must survive as plain text.
  const std::string script = update_banner_script("Tessaron 3.1.0 is \"out\" </script> __TESSARON_MESSAGE__",
                                                  "Download", Json{{"type", "open"}, {"url", kUrl}});
  EXPECT_THAT(script, HasSubstr(R"(const label = "Tessaron 3.1.0 is \"out\" </script> __TESSARON_MESSAGE__";)"));
  EXPECT_THAT(script, HasSubstr(R"(const buttonText = "Download";)"));
  // The message is encoded twice: once as JSON, then as a string literal around that JSON, because
  // postMessage is given a text. That is why its inner quotes carry backslashes.
  EXPECT_THAT(script, HasSubstr(R"(const message = "{\"type\":\"open\",\"url\":\")" + kUrl + R"(\"}";)"));
  // No input here names the button hole, so finding its name in the script would mean it was left
  // unfilled.
  EXPECT_THAT(script, Not(HasSubstr("__TESSARON_BUTTON__")));
  EXPECT_THAT(script, HasSubstr("\"tessaron-update\""));
  EXPECT_THAT(script, HasSubstr("window.ipc.postMessage(message)"));
}

TEST(UpdateBanner, TextsThatNameAHoleStayAsTheyAre) {
  // A valid asset file name may hold any hole's name.
  const std::string url = std::string(kOrigin) + "/download/linux/__TESSARON_LABEL__.__TESSARON_BUTTON__.AppImage";
  // Each text names other holes, so filling them one after another would fail in any order. With
  // the label filled first, for example, the button's turn would also replace the name inside the
  // label. The texts come through whole only if inserted text is not searched again.
  const std::string script =
      update_banner_script("Tessaron __TESSARON_BUTTON__ is out.", "__TESSARON_MESSAGE__ __TESSARON_LABEL__",
                           Json{{"type", "open"}, {"url", url}});
  EXPECT_THAT(script, HasSubstr(R"(const label = "Tessaron __TESSARON_BUTTON__ is out.";)"));
  EXPECT_THAT(script, HasSubstr(R"(const buttonText = "__TESSARON_MESSAGE__ __TESSARON_LABEL__";)"));
  EXPECT_THAT(script, HasSubstr(R"(const message = "{\"type\":\"open\",\"url\":\")" + url + R"(\"}";)"));
}

}  // namespace
}  // namespace tessaron::testing
