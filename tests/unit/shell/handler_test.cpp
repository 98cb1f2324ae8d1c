/*
 * Drives the shell's handler with events and compares the calls it makes, in order, with expected
 * text. Harness holds a ShellState whose window, view, tray and services write to one shared log;
 * handle, handle_loop and window_event feed it, and take returns the calls logged so far and
 * empties the log. Tests therefore set state first, send events, then take once per step. Results
 * that aren't calls, such as the exit code, saved settings and the offline flag, are read from the
 * harness afterwards.
 */
#include "shell/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "tests/support/recording_logger.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(HandlerWiring, NamesEveryServiceAndHookThatIsNotSet) {
  Harness h;
  // The harness starts fully wired, so the error further down can only come from the two members
  // that are cleared.
  EXPECT_TRUE(check_shell_wiring(h.state).ok());

  h.state.services.register_share = nullptr;
  h.state.update_hooks.install = nullptr;
  Status one_each = check_shell_wiring(h.state);
  ASSERT_FALSE(one_each);
  // One missing service and one missing update hook are reported in a single message, so a check
  // that stopped at the first gap would fail here.
  EXPECT_EQ(one_each.error(), "not wired: register_share, install");

  EventChannel channel{nullptr};
  // A state built from just a proxy has nothing set, so its error spells out the full list in its
  // fixed order. A new service or hook that the check covers must be added to this text.
  const ShellState bare(channel.proxy());
  Status none = check_shell_wiring(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "not wired: autostart_enabled, set_autostart, open_external, deep_link_url, save_settings, "
            "clear_running_marker, spawn_connectivity_check, offline_page, build_tray, start_capture_service, "
            "register_share, spawn_source_lister, install_kind, install, start_program, spawn_manual_check, "
            "open_updater_window");
}

TEST(HandlerLoop, StartBuildsTheTrayWithTheKeepAndAutostartStates) {
  struct Case {
    bool keep;
    bool autostart;
    const char* call;
  };
  // The two flags always differ, so passing them to build_tray in the wrong order would fail both
  // cases.
  for (const Case& c :
       {Case{true, false, "build_tray(3.0.0, true, false)"}, Case{false, true, "build_tray(3.0.0, false, true)"}}) {
    Harness h;
    h.state.settings.minimize_to_tray = c.keep;
    h.autostart = c.autostart;
    h.handle_loop(LoopEvent(LoopStarted{}));
    EXPECT_THAT(h.take(), ElementsAre(c.call));
    EXPECT_NE(h.state.tray, nullptr);
  }
}

TEST(HandlerLoop, WithoutATrayOnlyAHiddenStartShowsTheWindow) {
  for (bool hidden : {true, false}) {
    Harness h;
    // Makes build_tray fail. The call is still logged, but no tray is kept in the state.
    h.tray_error = "no tray host";
    h.state.started_hidden = hidden;
    h.window->visible = !hidden;
    h.handle_loop(LoopEvent(LoopStarted{}));
    std::vector<std::string> expected{"build_tray(3.0.0, true, false)"};
    // With no tray there is no icon to open a hidden window from, so the handler has to show it; a
    // window that is already visible gets no calls.
    if (hidden) expected.insert(expected.end(), {"main.set_visible(true)", "main.set_focus()"});
    EXPECT_THAT(h.take(), ElementsAreArray(expected)) << "hidden=" << hidden;
    EXPECT_EQ(h.state.tray, nullptr);
  }
}

TEST(HandlerLoop, EndRemovesTheTrayThenTheRunningMarker) {
  Harness h;
  h.handle_loop(LoopEvent(LoopStarted{}));
  // Drops the build_tray call so that the next take holds just what the end of the loop did.
  h.take();
  h.handle_loop(LoopEvent(LoopEnded{}));
  EXPECT_THAT(h.take(), ElementsAre("tray.removed", "clear_running_marker"));
  EXPECT_EQ(h.state.tray, nullptr);
}

TEST(HandlerConnectivity, ShowsTheOfflinePageOnceAndReturnsToTheStartUrl) {
  // Each case feeds its results in order and lists the calls they cause. With {false, true, false}
  // the first failure loads the offline page, the success loads the start URL, and the second
  // failure loads the offline page again, leaving offline true. A result that doesn't change the
  // state, like the second false in {false, false}, causes no call, so the page isn't reloaded
  // under the user.
  struct Case {
    std::vector<bool> results;
    TitleBarMode titlebar;
    std::vector<std::string> calls;
    bool offline;
  };
  const std::string offline_buttons = "view.load_html(<offline+buttons>, app://offline/)";
  const std::string start = std::string("view.load_url(") + kOrigin + "/app)";
  const Case cases[] = {
      {{true}, TitleBarMode::Overlay, {}, false},
      {{false, false}, TitleBarMode::Overlay, {offline_buttons}, true},
      {{false}, TitleBarMode::Native, {"view.load_html(<offline>, app://offline/)"}, true},
      {{false, true, true}, TitleBarMode::Overlay, {offline_buttons, start}, false},
      {{false, true, false}, TitleBarMode::Overlay, {offline_buttons, start, offline_buttons}, true},
  };
  for (const Case& c : cases) {
    Harness h;
    // The title bar mode picks the page variant: Overlay has no native frame, so its page carries
    // window buttons, while Native gets the page without them.
    h.state.titlebar = c.titlebar;
    for (bool reachable : c.results) h.handle(ev::Connectivity{reachable});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls));
    EXPECT_EQ(h.state.offline, c.offline);
  }
}

// A load that the engine itself fails while the service answers would
// leave the frameless window on the engine's error page: the offline page's
// layout takes its place, and its retry goes back to the last app page.
TEST(HandlerConnectivity, AFailedLoadWithTheServiceUpShowsTheOfflineLayoutAndGoesBack) {
  const std::string channel = std::string(kOrigin) + "/channels/1";
  const std::string check = std::string("connectivity_check(") + kOrigin + ")";
  const std::string failed = "view.load_html(<failed+buttons>, app://offline/)";
  const std::string offline = "view.load_html(<offline+buttons>, app://offline/)";
  const std::string start = std::string("view.load_url(") + kOrigin + "/app)";
  struct Case {
    const char* name;
    std::vector<ShellEvent> events;
    std::vector<std::string> calls;
    bool offline;
  };
  // A failed load only starts a connectivity check; the next result decides what is shown. If the
  // service is up, the failed-page layout appears and the following success returns to the
  // channel. If it is down, the ordinary offline page appears and the later success goes to the
  // start URL, not to the channel. An empty address in LoadFailed also falls back to the start
  // URL.
  const Case cases[] = {
      {"service up", {ev::LoadFailed{channel}, ev::Connectivity{true}}, {check, failed}, true},
      {"service up, then retried",
       {ev::LoadFailed{channel}, ev::Connectivity{true}, ev::Connectivity{true}},
       {check, failed, "view.load_url(" + channel + ")"},
       false},
      {"no app page shown yet",
       {ev::LoadFailed{""}, ev::Connectivity{true}, ev::Connectivity{true}},
       {check, failed, start},
       false},
      {"fails again after the retry",
       {ev::LoadFailed{channel}, ev::Connectivity{true}, ev::Connectivity{true}, ev::LoadFailed{channel},
        ev::Connectivity{true}},
       {check, failed, "view.load_url(" + channel + ")", check, failed},
       true},
      {"service down",
       {ev::LoadFailed{channel}, ev::Connectivity{false}, ev::Connectivity{true}},
       {check, offline, start},
       false},
      {"a later check without a failed load",
       {ev::LoadFailed{channel}, ev::Connectivity{true}, ev::Connectivity{true}, ev::Connectivity{true}},
       {check, failed, "view.load_url(" + channel + ")"},
       false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state.titlebar = TitleBarMode::Overlay;
    // All events of a case run before the single take, so the expected list covers the whole
    // sequence, including the checks started between page loads.
    for (const ShellEvent& e : c.events) h.handle(e);
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls)) << c.name;
    EXPECT_EQ(h.state.offline, c.offline) << c.name;
  }
}

TEST(HandlerTitle, BlankTitlesBecomeTheProductNameOthersStayAsReceived) {
  struct Case {
    std::string title;
    std::string shown;
  };
  // A title counts as blank only if it is whitespace throughout, including the Unicode spaces
  // U+00A0, U+3000 and U+2003. Otherwise nothing is trimmed: "  General  " keeps its spaces.
  const Case cases[] = {
      {"General", "General"},
      {"", "Tessaron"},
      {"   ", "Tessaron"},
      {"\t\n", "Tessaron"},
      {"\u00a0\u3000\u2003", "Tessaron"},
      {"  General  ", "  General  "},
      {"\u00a0General\u3000", "\u00a0General\u3000"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.handle(ev::PageTitle{c.title});
    EXPECT_EQ(h.window->title(), c.shown) << "title '" << c.title << "'";
  }
}

TEST(HandlerTray, OpenShowsRestoresAndFocusesAHiddenMinimisedWindow) {
  Harness h;
  // Hidden and minimised are separate states, so Open needs a call for each before it focuses the
  // window.
  h.window->visible = false;
  h.window->minimized = true;
  h.handle(ev::Tray{TrayAction::Open});
  EXPECT_THAT(h.take(), ElementsAre("main.set_visible(true)", "main.set_minimized(false)", "main.set_focus()"));
}

TEST(HandlerTray, AutostartFlipsAndTheMarkShowsTheStateReadBack) {
  struct Case {
    bool before;
    bool fails;
    bool with_tray;
    std::vector<std::string> calls;
  };
  // The tray mark follows the state read back after the attempt, not the one asked for. In the
  // third case autostart is off and the change fails: set_autostart(true) is called, yet the mark
  // is set to false. Without a tray the setting still flips and no mark is touched.
  const Case cases[] = {
      {false, false, true, {"set_autostart(true)", "tray.set_optional_check_item(true)"}},
      {true, false, true, {"set_autostart(false)", "tray.set_optional_check_item(false)"}},
      {false, true, true, {"set_autostart(true)", "tray.set_optional_check_item(false)"}},
      {true, true, true, {"set_autostart(false)", "tray.set_optional_check_item(true)"}},
      {false, false, false, {"set_autostart(true)"}},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.with_tray) h.add_tray();
    h.autostart = c.before;
    h.autostart_fails = c.fails;
    h.handle(ev::Tray{TrayAction::Autostart});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls));
  }
}

TEST(HandlerTray, KeepInTrayFlipsSavesAndSetsTheMark) {
  Harness h;
  h.add_tray();
  h.state.settings.minimize_to_tray = false;
  h.handle(ev::Tray{TrayAction::KeepInTray});
  EXPECT_THAT(h.take(), ElementsAre("save_settings", "tray.set_check_item(true)"));
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_TRUE(h.saved[0].minimize_to_tray);
  // A second click starts from the value the first one stored, so it must save false again.
  h.handle(ev::Tray{TrayAction::KeepInTray});
  EXPECT_FALSE(h.saved.back().minimize_to_tray);
}

TEST(HandlerTray, QuitSavesTheGeometryAndExitsWithoutHiding) {
  Harness h;
  h.add_tray();
  // Position and size come from different rectangles: 100,50 is the outer corner and 1200x700 the
  // inner size, which gives the saved {100, 50, 1200, 700}. Saving the outer size of 1300x840
  // instead would make the window grow by its frame.
  h.window->outer = {{100, 50}, {1300, 840}};
  h.window->inner = {{110, 80}, {1200, 700}};
  // A tray is present here, so a close request could hide the window; Quit must exit anyway, and
  // set_visible(false) must not appear.
  h.handle(ev::Tray{TrayAction::Quit});
  EXPECT_THAT(h.take(), ElementsAre("save_settings"));
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].window, (std::array<float, 4>{100, 50, 1200, 700}));
  EXPECT_EQ(h.loop.exit_code, 0);
}

TEST(HandlerTray, QuitWhileMinimisedKeepsTheSavedGeometry) {
  Harness h;
  // Gives the settings a known geometry that differs from the window's, so that overwriting it
  // while minimised would be noticed.
  h.state.settings.window = std::array<float, 4>{10, 20, 1000, 600};
  h.state.settings.maximized = true;
  h.window->minimized = true;
  h.handle(ev::Tray{TrayAction::Quit});
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].window, (std::array<float, 4>{10, 20, 1000, 600}));
  EXPECT_TRUE(h.saved[0].maximized);
  EXPECT_EQ(h.loop.exit_code, 0);
}

TEST(HandlerShow, ShowsTheWindowAndLoadsOnlyALinkThatLeadsToAPage) {
  struct Case {
    std::optional<std::string> link;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> shown{"main.set_visible(true)", "main.set_focus()"};
  // Copies the two window calls and appends the page load, which fixes the order: the window is
  // shown and focused before the link loads.
  auto with = [&](std::string extra) {
    auto v = shown;
    v.push_back(std::move(extra));
    return v;
  };
  // The link's path is put after the app's origin. One that maps to no page, or an empty one, is
  // ignored, but the window is still shown.
  const Case cases[] = {
      {std::nullopt, shown},
      {"tessaron://channels/1/2", with(std::string("view.load_url(") + kOrigin + "/channels/1/2)")},
      {"tessaron://nowhere", shown},
      {"", shown},
  };
  for (const Case& c : cases) {
    Harness h;
    h.window->visible = false;
    h.handle(ev::Show{c.link});
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls)) << c.link.value_or("(none)");
  }
}

TEST(HandlerNotification, ClickRestoresAndFocusesButNeverShowsAHiddenWindow) {
  Harness h;
  h.window->visible = false;
  h.window->minimized = true;
  h.handle(ev::NotificationClicked{"n17"});
  // There is no set_visible call although the window is hidden. The page still gets the id of the
  // clicked notification, after the window calls.
  EXPECT_THAT(h.take(), ElementsAre("main.set_minimized(false)", "main.set_focus()",
                                    page_call("notification", R"({"id":"n17"})")));
  EXPECT_FALSE(h.window->visible);
}

TEST(HandlerLinks, OpenExternalAndNavigateGoWhereTheyShould) {
  Harness h;
  h.handle(ev::OpenExternal{"https://example.org/a?b=\"c\"&d=%20"});
  h.handle(ev::Navigate{std::string(kOrigin) + "/channels/@me"});
  EXPECT_THAT(h.take(), ElementsAre("open_external(https://example.org/a?b=\"c\"&d=%20)",
                                    std::string("view.load_url(") + kOrigin + "/channels/@me)"));
}

TEST(HandlerWindows, CloseRequestsGoToTheWindowTheyBelongTo) {
  Harness h;
  h.add_tray();
  auto picker = std::make_unique<FakeHelperWindow>(h.log, "picker", 7);
  h.state.picker.emplace();
  h.state.picker->window = std::move(picker);
  // Taken before the close because closing empties state.picker; the flag outlives it and tells
  // other holders that the picker is gone.
  auto open_flag = h.state.picker->open;
  h.state.updater = std::make_unique<FakeHelperWindow>(h.log, "updater", 8);

  h.window_event(7, WindowEventKind::CloseRequested);
  EXPECT_FALSE(h.state.picker.has_value());
  EXPECT_FALSE(open_flag->load());
  // Closing the picker also answers the page's capture request as cancelled, so the page isn't
  // left waiting for a choice.
  EXPECT_THAT(h.take(), ElementsAre("picker.closed", page_call("capture", R"({"ok":false,"reason":"cancelled"})")));

  h.window_event(8, WindowEventKind::CloseRequested);
  EXPECT_EQ(h.state.updater, nullptr);
  // Closing the updater window is remembered in the state as a dismissal, beyond just destroying
  // the window.
  EXPECT_TRUE(h.state.update_dismissed);
  EXPECT_THAT(h.take(), ElementsAre("updater.closed"));

  // An id that matches no window, and an event on the main window that isn't a close request, must
  // do nothing: no calls and no exit.
  h.window_event(99, WindowEventKind::CloseRequested);
  h.window_event(kMainId, WindowEventKind::Other);
  EXPECT_THAT(h.take(), IsEmpty());
  EXPECT_FALSE(h.loop.exit_code.has_value());
}

TEST(HandlerWindows, MainCloseHidesToTheTrayOnlyWhenAllowed) {
  struct Case {
    bool tray;
    bool keep;
    bool exits;
  };
  // Hiding needs both a tray and the keep setting; if either is missing, the close exits.
  for (const Case& c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true}}) {
    Harness h;
    if (c.tray) h.add_tray();
    h.state.settings.minimize_to_tray = c.keep;
    h.window_event(kMainId, WindowEventKind::CloseRequested);
    std::vector<std::string> expected{"save_settings"};
    if (!c.exits) expected.push_back("main.set_visible(false)");
    EXPECT_THAT(h.take(), ElementsAreArray(expected));
    EXPECT_EQ(h.loop.exit_code.has_value(), c.exits);
    // The settings are saved once in each case, whether the window hides or the program exits.
    EXPECT_EQ(h.saved.size(), 1u);
  }
}

TEST(HandlerWindows, SourceListsReachOnlyThePickerOfTheirOpening) {
  Harness h;
  h.state.picker.emplace();
  h.state.picker->window = std::make_unique<FakeHelperWindow>(h.log, "picker", 7);
  // Lists carry the generation of the opening that asked for them. The one for 2 comes from an
  // earlier opening and is dropped, so only [2], sent for generation 3, reaches the picker.
  h.state.picker->generation = 3;
  h.handle(ev::CaptureSources{2, "[1]"});
  h.handle(ev::CaptureSources{3, "[2]"});
  EXPECT_THAT(h.take(), ElementsAre("picker.view.run_script(window.__pickerSources && window.__pickerSources([2]))"));
}

TEST(HandlerStreamingPrograms, StoresTheListAndSendsItToThePage) {
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  Harness h;
  // The recording logger is shared, so the mark limits the check to lines written after this
  // point.
  std::size_t mark = logger->mark();
  h.handle(ev::StreamingPrograms{{"OBS Studio", "Streamlabs"}});
  EXPECT_THAT(logger->since(mark, "tessaron_native"),
              ElementsAre("INFO tessaron_native streaming programs running: OBS Studio, Streamlabs"));
  EXPECT_THAT(h.state.streaming_programs, ElementsAre("OBS Studio", "Streamlabs"));

  // The end of the last one is sent, but not logged.
  mark = logger->mark();
  h.handle(ev::StreamingPrograms{{}});
  EXPECT_THAT(logger->since(mark, "tessaron_native"), IsEmpty());
  // Both lists are taken together, and the empty one is still sent as count 0 so that the page
  // learns the last program has ended.
  EXPECT_THAT(h.take(), ElementsAre(page_call("streamerTools", R"({"count":2,"names":["OBS Studio","Streamlabs"]})"),
                                    page_call("streamerTools", R"({"count":0,"names":[]})")));
  EXPECT_THAT(h.state.streaming_programs, IsEmpty());
}

}  // namespace
}  // namespace tessaron::testing
