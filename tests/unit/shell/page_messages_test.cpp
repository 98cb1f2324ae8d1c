/*
 * Sends page messages, each a sender origin with a JSON body, through handle_page_message and
 * checks the outside calls that result. Each test that sends one builds a Harness, sets up its
 * state, delivers the message and reads the recorded calls back with take(), in the order they
 * were made. One large table crosses sender, offline flag and body; closing while offline,
 * cancelling a capture, zooming and notifying have their own tests because they also look at
 * state, saved settings or a parsed request. A refused message shows up as an empty list of calls,
 * not as an error.
 */
#include "shell/page_messages.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::optional<std::string> kConfigured = kOrigin;
const std::optional<std::string> kOffline = std::string(kOfflineOrigin);
const std::optional<std::string> kOther = std::string("https://evil.example");
const std::optional<std::string> kNone = std::nullopt;

// One row: the message as origin, offline flag and body, then what must follow. The calls are
// matched whole and in order, so an empty list means nothing may happen. The last two fields have
// defaults, so a row that neither quits nor needs a prepared harness ends after its calls.
struct Case {
  std::optional<std::string> origin;
  bool offline;
  std::string body;
  std::vector<std::string> calls;
  bool exits = false;
  std::function<void(Harness&)> setup = nullptr;
};

std::string titlebar_call(const char* json) { return page_call("titlebar", json); }

// Origins are compared as exact text, so an added slash or a scheme in capitals is enough to be
// refused. The offline page is heard only while state.offline is true, and then for a few types,
// whereas the configured origin is still heard with the flag set. The retry type belongs to the
// offline page alone. Type names are case-sensitive: "Focus" does nothing.
TEST(PageMessages, SenderGateAndCatalogue) {
  const std::string connectivity = std::string("connectivity_check(") + kOrigin + ")";
  // For the configured page a tray decides what closing means: with one the window is hidden and
  // the loop runs on, without one the loop exits, and settings are saved either way. For the
  // offline page the tray changes nothing.
  auto with_tray = [](Harness& h) { h.add_tray(); };
  // The maximize message is a toggle. The same body gives set_maximized(true) on a plain window
  // and set_maximized(false) after this setup.
  auto maximised = [](Harness& h) { h.window->maximized = true; };
  // A minimised window has to be restored before it takes focus, so this setup puts
  // set_minimized(false) ahead of set_focus().
  auto minimised = [](Harness& h) { h.window->minimized = true; };
  const Case cases[] = {
      // Who may speak.
      {kConfigured, false, R"({"type":"focus"})", {"main.set_focus()"}},
      {kConfigured, true, R"({"type":"focus"})", {"main.set_focus()"}},
      {kOther, false, R"({"type":"focus"})", {}},
      {kNone, false, R"({"type":"focus"})", {}},
      {std::string(kOrigin) + "/", false, R"({"type":"focus"})", {}},
      {std::string("HTTPS://app.example.test"), false, R"({"type":"focus"})", {}},
      // What counts as a message.
      {kConfigured, false, R"(  {"type":"focus"}  )", {"main.set_focus()"}},
      {kConfigured, false, R"({"type":"focus"} x)", {}},
      {kConfigured, false, R"({"type":"focus")", {}},
      {kConfigured, false, R"(["focus"])", {}},
      {kConfigured, false, R"({})", {}},
      {kConfigured, false, R"({"type":1})", {}},
      {kConfigured, false, R"({"type":"Focus"})", {}},
      {kConfigured, false, R"({"type":"noop"})", {}},
      {kConfigured, false, R"({"type":"retry"})", {}},
      {kConfigured, true, R"({"type":"retry"})", {}},
      // The offline page's subset, only from the offline page while it shows.
      {kOffline, true, R"({"type":"retry"})", {connectivity}},
      {kOffline, false, R"({"type":"retry"})", {}},
      {kOther, true, R"({"type":"retry"})", {}},
      {kNone, true, R"({"type":"retry"})", {}},
      {kOffline, true, R"({"type":"window:drag"})", {"main.start_drag()"}},
      {kOffline, true, R"({"type":"window:minimize"})", {"main.set_minimized(true)"}},
      {kOffline, true, R"({"type":"window:maximize"})", {"main.set_maximized(true)"}},
      {kOffline, true, R"({"type":"window:fullscreen"})", {}},
      {kOffline, true, R"({"type":"window:resize","edge":"North"})", {}},
      {kOffline, true, R"({"type":"focus"})", {}},
      {kOffline, true, R"({"type":"window:close"})", {}, true, with_tray},
      // Window operations from the configured origin.
      {kConfigured, false, R"({"type":"window:drag"})", {"main.start_drag()"}},
      {kConfigured, false, R"({"type":"window:minimize"})", {"main.set_minimized(true)"}},
      {kConfigured, false, R"({"type":"window:maximize"})", {"main.set_maximized(true)"}},
      {kConfigured, false, R"({"type":"window:maximize"})", {"main.set_maximized(false)"}, false, maximised},
      {kConfigured, false, R"({"type":"window:fullscreen"})", {"main.set_fullscreen(true)"}},
      {kConfigured, false, R"({"type":"window:resize","edge":"SouthWest"})", {"main.start_resize(7)"}},
      {kConfigured, false, R"({"type":"window:resize","edge":"north"})", {}},
      {kConfigured, false, R"({"type":"window:resize","edge":3})", {}},
      {kConfigured, false, R"({"type":"window:resize"})", {}},
      {kConfigured, false, R"({"type":"window:close"})", {"save_settings"}, true},
      {kConfigured,
       false,
       R"({"type":"window:close"})",
       {"save_settings", "main.set_visible(false)"},
       false,
       with_tray},
      {kConfigured,
       false,
       R"({"type":"titlebar:ready"})",
       {titlebar_call(R"({"focused":false,"fullscreen":false,"maximized":true})")},
       false,
       maximised},
      {kConfigured, false, R"({"type":"titlebar:style","height":32,"color":"#1e1f22"})", {}},
      // Links and focus.
      {kConfigured, false, R"({"type":"open","url":"https://example.org/"})", {"open_external(https://example.org/)"}},
      {kConfigured, false, R"({"type":"open"})", {"open_external()"}},
      {kConfigured, false, R"({"type":"open","url":5})", {"open_external()"}},
      {kConfigured, false, R"({"type":"focus"})", {"main.set_minimized(false)", "main.set_focus()"}, false, minimised},
      // Replays.
      {kConfigured,
       false,
       R"({"type":"tools:replay"})",
       {page_call("streamerTools", R"({"count":1,"names":["OBS"]})")},
       false,
       [](Harness& h) { h.state.streaming_programs = {"OBS"}; }},
      {kConfigured,
       false,
       R"({"type":"rpc:replay"})",
       {page_call("activity", R"({"activity":{"application_id":"1","name":"G","timestamps":{"start":5},"type":0},)"
                              R"("pid":7,"socketId":"game-1"})"),
        page_call("activity", R"({"activity":{"n":10},"pid":null,"socketId":"rpc-10"})"),
        page_call("activity", R"({"activity":{"n":2},"pid":null,"socketId":"rpc-2"})")},
       false,
       [](Harness& h) {
         // Stored as 2 then 10, with the game added last, yet the replay is expected as game-1,
         // rpc-10, rpc-2. That is the text order of the socket ids, where "rpc-10" sorts before
         // "rpc-2"; neither insertion order nor numeric order would pass.
         for (int n : {2, 10})
           (void)store_rpc_activity(h.state.activities,
                                    RpcActivityUpdate{"rpc-" + std::to_string(n), "1", std::nullopt, Json{{"n", n}}});
         (void)sync_game_activities(h.state.activities, {RunningGame{"1", "G", std::nullopt, 5, 7}});
       }},
      {kConfigured, false, R"({"type":"capture:cancel"})", {}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.state.offline = c.offline;
    if (c.setup) c.setup(h);
    handle_page_message(h.state, ev::PageMessage{c.origin, c.body}, h.loop);
    EXPECT_THAT(h.take(), ElementsAreArray(c.calls))
        << c.origin.value_or("(none)") << " offline=" << c.offline << " " << c.body;
    // Compares only whether an exit was requested; the code itself is checked in the offline close
    // test below.
    EXPECT_EQ(h.loop.exit_code.has_value(), c.exits) << c.body;
  }
}

TEST(PageMessages, OfflineCloseExitsAtOnceWithoutSavingEvenWithATray) {
  Harness h;
  h.add_tray();
  h.state.offline = true;
  // A geometry that differs from an unset one, so that an empty settings.window afterwards shows
  // that closing didn't record it.
  h.window->outer = {{40, 40}, {1000, 700}};
  handle_page_message(h.state, ev::PageMessage{kOffline, R"({"type":"window:close"})"}, h.loop);
  EXPECT_EQ(h.loop.exit_code, 0);
  EXPECT_TRUE(h.saved.empty());
  EXPECT_TRUE(h.window->visible);
  EXPECT_FALSE(h.state.settings.window.has_value());
}

TEST(PageMessages, CaptureCancelClosesAnOpenPickerAndAnswersThePage) {
  Harness h;
  // The picker is put in place by hand, so the log holds only what the cancel causes: the picker
  // goes first, then the main window gets focus, then the page is answered.
  h.state.picker.emplace();
  h.state.picker->window = std::make_unique<FakeHelperWindow>(h.log, "picker", 7);
  handle_page_message(h.state, ev::PageMessage{kConfigured, R"({"type":"capture:cancel"})"}, h.loop);
  EXPECT_FALSE(h.state.picker.has_value());
  EXPECT_THAT(h.take(), ElementsAre("picker.closed", "main.set_focus()",
                                    page_call("capture", R"({"ok":false,"reason":"cancelled"})")));
}

// The new zoom is the old one plus "by", held to 0.5 to 3.0 and rounded to two decimals: 2.95 +
// 0.1 = 3.05 becomes 3.0. A reset of true wins over "by" and gives 1.0; a reset or "by" of the
// wrong type is ignored. The limits apply without any "by" as well, so a stored 3.5 comes down to
// 3.0.
TEST(PageMessages, ZoomIsClampedRoundedAppliedAndAlwaysSaved) {
  struct ZoomCase {
    double before;
    std::string body;
    double after;
  };
  const ZoomCase cases[] = {
      {1.0, R"({"type":"zoom","by":0.1})", 1.1},
      {2.95, R"({"type":"zoom","by":0.1})", 3.0},
      {1.0, R"({"type":"zoom","by":-5})", 0.5},
      {1.0, R"({"type":"zoom","by":1})", 2.0},
      {1.0, R"({"type":"zoom","reset":false,"by":0.1})", 1.1},
      {2.5, R"({"type":"zoom","reset":true,"by":0.1})", 1.0},
      {2.5, R"({"type":"zoom","reset":"yes","by":0.1})", 2.6},
      {3.5, R"({"type":"zoom"})", 3.0},
      {1.3, R"({"type":"zoom","by":"0.1"})", 1.3},
      {1.125, R"({"type":"zoom","by":0})", 1.13},  // exact halves go away from zero
      {0.625, R"({"type":"zoom"})", 0.63},
      {1.0, R"({"type":"zoom","by":0.004})", 1.0},
      {0.7, R"({"type":"zoom","by":-0.1})", 0.6},
      {1.0, R"({"type":"zoom","by":1e308})", 3.0},
  };
  for (const ZoomCase& c : cases) {
    Harness h;
    h.state.settings.zoom = c.before;
    handle_page_message(h.state, ev::PageMessage{kConfigured, c.body}, h.loop);
    EXPECT_DOUBLE_EQ(h.state.settings.zoom, c.after) << c.before << " " << c.body;
    // Saved once even if the value didn't change, as when 1.0 + 0.004 rounds back to 1.0. This
    // must be an ASSERT, since the next line indexes the list.
    ASSERT_EQ(h.saved.size(), 1u) << c.body;
    EXPECT_DOUBLE_EQ(h.saved[0].zoom, c.after);
    EXPECT_THAT(h.take(), ElementsAre("view.set_zoom(" + FakeWebView::fmt_double(c.after) + ")", "save_settings"));
  }
}

// The id is cut to 64 scalar values, the title to 200 and the body to 1000. A missing or
// non-string title becomes "Tessaron", but an empty string is kept as the title. Other keys, such
// as "tag", are ignored.
TEST(PageMessages, NotifyCutsByScalarValuesAndFillsDefaults) {
  const std::string emoji = "\U0001F600";  // one scalar value, two UTF-16 units, four bytes
  // 250 emoji are 500 UTF-16 units and 1000 bytes. Only counting scalar values leaves exactly 200
  // of them; a cut at 200 bytes would leave 50.
  std::string emojis_250;
  for (int i = 0; i < 250; ++i) emojis_250 += emoji;
  std::string emojis_200;
  for (int i = 0; i < 200; ++i) emojis_200 += emoji;
  struct NotifyCase {
    Json message;
    NotifyRequest expected;
  };
  const NotifyCase cases[] = {
      {Json{{"type", "notify"}}, {"", "Tessaron", ""}},
      {Json{{"type", "notify"}, {"title", ""}}, {"", "", ""}},
      {Json{{"type", "notify"}, {"id", 7}, {"title", nullptr}, {"body", true}}, {"", "Tessaron", ""}},
      {Json{{"type", "notify"}, {"title", std::string(250, 'a')}}, {"", std::string(200, 'a'), ""}},
      {Json{{"type", "notify"}, {"title", emojis_250}}, {"", emojis_200, ""}},
      {Json{{"type", "notify"}, {"id", std::string(70, 'i')}, {"body", std::string(1001, 'b')}, {"tag", "x"}},
       {std::string(64, 'i'), "Tessaron", std::string(1000, 'b')}},
      {Json{{"type", "notify"}, {"body", "h\u00e9llo"}}, {"", "Tessaron", "h\u00e9llo"}},
  };
  for (const NotifyCase& c : cases) EXPECT_EQ(notify_request(c.message), c.expected) << c.message.dump();

  // The table calls notify_request directly; this last message goes through the page handler to
  // show that the parsed fields reach the notifier.
  Harness h;
  handle_page_message(
      h.state, ev::PageMessage{kConfigured, R"({"type":"notify","id":"n1","title":"Hi","body":"there"})"}, h.loop);
  EXPECT_THAT(h.take(), ElementsAre("notify(n1 | Hi | there)"));
}

}  // namespace
}  // namespace tessaron::testing
