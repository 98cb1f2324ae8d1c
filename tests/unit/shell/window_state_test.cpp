/*
 * Checks how the main window's geometry is saved and restored, and how window events and page
 * messages change its state. The placement functions are called with plain rectangles and screens,
 * and their results compared whole. The other tests use a Harness whose window has settable fields
 * and whose calls end up in a log. They set the fields, send an event or message, and compare the
 * log taken with take(), so the order of calls is checked along with the calls.
 */
#include "shell/window_state.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "shell/page_messages.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Rect4 = std::optional<std::array<float, 4>>;

// The position comes from the outer rectangle and the size from the inner one, both divided by the
// scale: at 1.5, 300,150 becomes 200,100 and 1500 x 900 becomes 1000 x 600. A maximised window
// changes only the flag, so that the rectangle to restore to is not lost.
TEST(WindowState, SavedGeometryFollowsTheWindowsState) {
  struct Case {
    const char* name;
    double scale;
    bool minimized, maximized, fullscreen;
    Rect4 window;
    bool maximized_after;
  };
  const Rect4 before = std::array<float, 4>{1, 2, 3, 4};
  const Case cases[] = {
      {"scaled", 1.5, false, false, false, std::array<float, 4>{200, 100, 1000, 600}, false},
      {"unscaled", 1.0, false, false, false, std::array<float, 4>{300, 150, 1500, 900}, false},
      {"maximised keeps the restore rectangle", 1.5, false, true, false, before, true},
      {"minimised saves nothing", 1.5, true, false, false, before, true},
      {"full screen saves nothing", 1.5, false, true, true, before, true},
  };
  for (const Case& c : cases) {
    Harness h;
    h.window->scale = c.scale;
    // The outer and inner rectangles differ in position and size, so taking a value from the wrong
    // one shows in the result.
    h.window->outer = {{300, 150}, {1516, 939}};
    h.window->inner = {{308, 181}, {1500, 900}};
    h.window->minimized = c.minimized;
    h.window->maximized = c.maximized;
    h.window->fullscreen = c.fullscreen;
    Settings s;
    s.window = before;
    // Starts as true, so a normal window has to clear it, while a minimised or full-screen one
    // must leave it alone.
    s.maximized = true;
    save_window_geometry(*h.window, s);
    EXPECT_EQ(s.window, c.window) << c.name;
    EXPECT_EQ(s.maximized, c.maximized_after) << c.name;
  }
}

TEST(WindowPlacement, SavedGeometryIsKeptOnTheScreenItLandsOn) {
  // Two monitors side by side: a 1600 x 1000 primary with a 40 px panel on
  // top, and a 1280 x 1024 one on its left.
  const std::vector<ScreenArea> screens = {{0, 40, 1600, 960, true}, {-1280, 0, 1280, 1024, false}};
  using Pos = std::optional<std::pair<int, int>>;
  struct Case {
    const char* name;
    Rect4 saved;
    WindowPlacement want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Converting a float this large to int is undefined in C++, so the size has to be bounded before
  // the conversion.
  const float big = std::numeric_limits<float>::max();
  // The size is capped to the screen's area and raised to at least 940 x 560, then the position is
  // moved until the window fits: at x 1200 a width of 1000 would end at 2200, so x becomes 600. A
  // window on no screen keeps a usable size but gets no position. The last row shows that the
  // larger share of the window doesn't pick the monitor: from -150 to 850, just 150 px lie on the
  // left one, yet it wins and x becomes -1000.
  const Case cases[] = {
      {"nothing saved", std::nullopt, {1280, 800, Pos()}},
      {"fits as saved", std::array<float, 4>{100, 100, 1000, 600}, {1000, 600, Pos({100, 100})}},
      {"raised to the minimum", std::array<float, 4>{100, 100, 800, 400}, {940, 560, Pos({100, 100})}},
      {"only the height raised", std::array<float, 4>{100, 100, 1000, 500}, {1000, 560, Pos({100, 100})}},
      {"larger than the screen", std::array<float, 4>{0, 40, 3000, 2000}, {1600, 960, Pos({0, 40})}},
      {"huge", std::array<float, 4>{0, 40, 60000, 60000}, {1600, 960, Pos({0, 40})}},
      {"largest float", std::array<float, 4>{0, 40, big, big}, {1600, 960, Pos({0, 40})}},
      {"not a number", std::array<float, 4>{nan, nan, nan, nan}, {940, 560, Pos()}},
      {"half off the right edge", std::array<float, 4>{1200, 300, 1000, 600}, {1000, 600, Pos({600, 300})}},
      {"under the panel", std::array<float, 4>{100, 30, 1000, 600}, {1000, 600, Pos({100, 40})}},
      {"far off every screen", std::array<float, 4>{5000, 5000, 1000, 600}, {1000, 600, Pos()}},
      {"huge and off every screen", std::array<float, 4>{5000, 5000, 3000, 2000}, {1600, 960, Pos()}},
      {"on the left monitor", std::array<float, 4>{-1200, 100, 1000, 600}, {1000, 600, Pos({-1200, 100})}},
      {"the left monitor bounds it", std::array<float, 4>{-1200, 100, 1500, 1200}, {1280, 1024, Pos({-1280, 0})}},
      {"title across both, mostly left", std::array<float, 4>{-150, 100, 1000, 600}, {1000, 600, Pos({-1000, 100})}},
  };
  for (const Case& c : cases) EXPECT_EQ(place_main_window(c.saved, screens), c.want) << c.name;
}

TEST(WindowPlacement, AWindowWhoseMonitorWentAwayComesWholeOntoOneThatIsLeft) {
  // The 1600 x 1000 primary (a 40 px panel on top) is left; a monitor on
  // its right went away with windows on it.
  const std::vector<ScreenArea> left = {{0, 40, 1600, 960, true}, {-1280, 0, 1280, 1024, false}};
  using Pos = std::optional<std::pair<int, int>>;
  struct Case {
    const char* name;
    std::array<float, 4> now;  // outer x, y; inner width, height
    // The main window passes its minimum of 940 x 560. A helper passes zeros, as that minimum
    // would enlarge its 380 x 470.
    int min_width, min_height;
    WindowPlacement want;
  };
  // Unlike place_main_window, refit_window gives a window that is on no screen a position, centred
  // on the primary: x is (1600 - 1000) / 2 = 300 and y is 40 + (960 - 600) / 2 = 220. A window
  // that still touches a monitor is moved just as far as needed, so at x 1480 it goes to 1600 -
  // 1000 = 600. One that already fits gets its own position back.
  const Case cases[] = {
      {"wholly on the gone monitor: centred on the primary",
       {2000, 100, 1000, 600},
       940,
       560,
       {1000, 600, Pos({300, 220})}},
      {"a strip left on the primary: kept whole beside it",
       {1480, 100, 1000, 600},
       940,
       560,
       {1000, 600, Pos({600, 100})}},
      {"larger than the monitor left", {1700, 0, 1880, 1120}, 940, 560, {1600, 960, Pos({0, 40})}},
      {"under the panel", {100, 30, 1000, 600}, 940, 560, {1000, 600, Pos({100, 40})}},
      {"already whole: stays", {100, 100, 1000, 600}, 940, 560, {1000, 600, Pos({100, 100})}},
      {"on the other monitor left: stays there", {-1200, 100, 1000, 600}, 940, 560, {1000, 600, Pos({-1200, 100})}},
      {"a helper keeps its own size", {2100, 300, 380, 470}, 0, 0, {380, 470, Pos({610, 285})}},
  };
  for (const Case& c : cases) EXPECT_EQ(refit_window(c.now, left, c.min_width, c.min_height), c.want) << c.name;
  // No monitor left at all: nothing to move onto.
  EXPECT_EQ(refit_window({2000, 100, 1000, 600}, {}, 940, 560).position, std::nullopt);
}

// The cap to the screen comes before the raise to the minimum: on 800 x 500 a width of 3000
// becomes 800 and then 940. In the other order the window would end up below its minimum. The
// default of 1280 x 800 goes through the same steps.
TEST(WindowPlacement, TheMinimumWinsOverASmallScreen) {
  const std::vector<ScreenArea> small = {{0, 0, 800, 500, true}};
  EXPECT_EQ(place_main_window(std::array<float, 4>{0, 0, 3000, 2000}, small),
            (WindowPlacement{940, 560, std::pair(0, 0)}));
  EXPECT_EQ(place_main_window(std::nullopt, small), (WindowPlacement{940, 560, std::nullopt}));
  // No screen known: sizes still have a bound.
  EXPECT_EQ(place_main_window(std::array<float, 4>{0, 0, 60000, 60000}, {}),
            (WindowPlacement{4096, 4096, std::nullopt}));
}

TEST(WindowState, NegativePositionsOnALeftMonitorSurvive) {
  Harness h;
  h.window->scale = 2.0;
  h.window->outer = {{-3840, -20}, {2000, 1200}};
  h.window->inner = {{-3840, 0}, {1880, 1120}};
  Settings s;
  save_window_geometry(*h.window, s);
  // The signs must survive the division by 2: -3840 becomes -1920, and the outer y of -20 becomes
  // -10. Clamping at zero would move the window to another monitor.
  EXPECT_EQ(s.window, (std::array<float, 4>{-1920, -10, 940, 560}));
}

TEST(WindowState, ShowAndFocusDifferOnlyInVisibility) {
  Harness h;
  h.window->visible = false;
  h.window->minimized = true;
  // Focusing restores a minimised window but leaves a hidden one hidden, so a caller that needs it
  // on screen has to use show_main_window. That one makes the window visible before it asks for
  // the focus.
  focus_main_window(*h.window);
  EXPECT_FALSE(h.window->visible);
  show_main_window(*h.window);
  EXPECT_TRUE(h.window->visible);
  EXPECT_THAT(h.take(), ElementsAre("main.set_minimized(false)", "main.set_focus()", "main.set_visible(true)",
                                    "main.set_focus()"));
}

TEST(WindowState, TitlebarStateAndTheEdgeTable) {
  Harness h;
  h.window->fullscreen = true;
  h.window->focused = true;
  // Compared as text, so the order of the keys and the missing spaces are part of the expectation.
  EXPECT_EQ(json_compact(titlebar_state(*h.window)), R"({"focused":true,"fullscreen":true,"maximized":false})");

  const std::pair<const char*, std::optional<ResizeEdge>> edges[] = {
      {"North", ResizeEdge::North},
      {"South", ResizeEdge::South},
      {"East", ResizeEdge::East},
      {"West", ResizeEdge::West},
      {"NorthEast", ResizeEdge::NorthEast},
      {"NorthWest", ResizeEdge::NorthWest},
      {"SouthEast", ResizeEdge::SouthEast},
      {"SouthWest", ResizeEdge::SouthWest},
      {"", std::nullopt},
      {"Top", std::nullopt},
      {"north", std::nullopt},
      {"North ", std::nullopt},
  };
  // Names must match exactly, with no trimming and no change of case: both "north" and "North "
  // give nullopt.
  for (const auto& [name, edge] : edges) EXPECT_EQ(resize_edge_from_name(name), edge) << name;
}

TEST(WindowState, FullScreenTwiceReturnsToTheWindowedState) {
  Harness h;
  // The same message is sent twice, so the direction has to come from the window's current state.
  for (int i = 0; i < 2; ++i)
    handle_page_message(h.state, ev::PageMessage{std::string(kOrigin), R"({"type":"window:fullscreen"})"}, h.loop);
  EXPECT_THAT(h.take(), ElementsAre("main.set_fullscreen(true)", "main.set_fullscreen(false)"));
  EXPECT_FALSE(h.window->fullscreen);
}

// Drives the main window through a script of steps and records what the
// web view's memory target and the window's visibility did.
void run_steps(Harness& h, const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    if (step == "minimise") {
      // The flag is set before the event is sent, because the handler reads the window's state and
      // Resized alone doesn't say that it was minimised.
      h.window->minimized = true;
      h.window_event(kMainId, WindowEventKind::Resized);
    } else if (step == "restore") {
      h.window->minimized = false;
      // A window that was hidden to the tray must be made visible here as well, not just taken out
      // of the minimised state.
      h.window->visible = true;
      h.window_event(kMainId, WindowEventKind::Resized);
    } else if (step == "close") {
      h.window_event(kMainId, WindowEventKind::CloseRequested);
    } else if (step == "focus") {
      h.window_event(kMainId, WindowEventKind::FocusChanged);
    } else if (step == "media on" || step == "media off") {
      std::string body = std::string(R"({"type":"media","active":)") + (step == "media on" ? "true" : "false") + "}";
      handle_page_message(h.state, ev::PageMessage{std::string(kOrigin), body}, h.loop);
    } else if (step == "media text") {
      handle_page_message(h.state, ev::PageMessage{std::string(kOrigin), R"({"type":"media","active":"true"})"},
                          h.loop);
    } else {
      // FAIL returns from this function, so the remaining steps are skipped; it can be used here
      // because run_steps returns void.
      FAIL() << "unknown step " << step;
    }
  }
}

// Keeps the order of the log and drops other calls, such as the titlebar updates, which would
// otherwise have to be listed in each case.
std::vector<std::string> memory_and_visibility(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& call : log)
    if (call.starts_with("view.set_memory_low") || call.starts_with("main.set_visible")) out.push_back(call);
  return out;
}

TEST(WindowState, MemoryTargetSequences) {
  struct Case {
    const char* name;
    bool tray;
    std::vector<std::string> steps;
    std::vector<std::string> calls;
  };
  // Memory goes low when the window is minimised or hidden and no call is active, and it is set
  // only on a change. The end of a call lowers it at once for a minimised window, but for one
  // hidden to the tray only the next window event does, which is why the extra "focus" step adds a
  // call. An active of "true" as text is read as false and so ends the call.
  const Case cases[] = {
      {"minimised without a call goes low, restored goes normal",
       false,
       {"minimise", "restore"},
       {"view.set_memory_low(true)", "view.set_memory_low(false)"}},
      {"a repeated state sets nothing again", false, {"minimise", "focus", "minimise"}, {"view.set_memory_low(true)"}},
      {"minimised during a call stays normal until the call ends",
       false,
       {"media on", "minimise", "media off"},
       {"view.set_memory_low(true)"}},
      {"a call that starts while minimised goes back to normal",
       false,
       {"minimise", "media on"},
       {"view.set_memory_low(true)", "view.set_memory_low(false)"}},
      {"minimised with keep-in-tray hides and goes low",
       true,
       {"minimise"},
       {"main.set_visible(false)", "view.set_memory_low(true)"}},
      {"hidden to the tray during a call, the call's end keeps normal",
       true,
       {"media on", "close", "media off"},
       {"main.set_visible(false)"}},
      {"the next window event after that goes low",
       true,
       {"media on", "close", "media off", "focus"},
       {"main.set_visible(false)", "view.set_memory_low(true)"}},
      {"an active that is text counts as no call",
       false,
       {"media on", "minimise", "media text"},
       {"view.set_memory_low(true)"}},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.tray) h.add_tray();
    run_steps(h, c.steps);
    EXPECT_THAT(memory_and_visibility(h.take()), ElementsAreArray(c.calls)) << c.name;
  }
}

TEST(WindowState, ATrayHostThatWentAwayHidesNothing) {
  for (const char* step : {"minimise", "close"}) {
    Harness h;
    // The tray exists but has nowhere to appear, so a hidden window could not be brought back.
    // Minimising must leave it visible, and closing must end the program, as the exit code shows.
    h.add_tray()->host = false;
    run_steps(h, {step});
    EXPECT_TRUE(h.window->visible) << step;
    EXPECT_EQ(h.loop.exit_code.has_value(), std::string(step) == "close") << step;
  }
}

TEST(WindowState, WithoutKeepInTrayMinimisingOnlyMinimises) {
  Harness h;
  h.add_tray();
  // The tray has to be present for this test, or the window would stay visible whatever the
  // setting is.
  h.state.settings.minimize_to_tray = false;
  run_steps(h, {"minimise"});
  EXPECT_TRUE(h.window->visible);
}

TEST(WindowState, EveryMainWindowChangeSendsTheTitlebarStateFirst) {
  Harness h;
  h.window->maximized = true;
  h.window_event(kMainId, WindowEventKind::Moved);
  auto log = h.take();
  // Stops the test here when nothing was logged, because front() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), page_call("titlebar", R"({"focused":false,"fullscreen":false,"maximized":true})"));
}

}  // namespace
}  // namespace tessaron::testing
