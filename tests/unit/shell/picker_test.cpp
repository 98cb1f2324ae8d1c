/*
 * Follows a screen share from the page's capture:pick to the answer it gets back. A request is
 * turned into a PickerConfig, a helper window opens with it, and the picker page's own messages
 * then choose a source, save preferences or cancel. Each opening has a generation number, which
 * ties source lists and the results of the system's dialog to the opening they belong to, so late
 * ones can be told apart. The tests drive this through a Harness whose recorded calls are drained
 * with take(), and check the fallbacks, the source lister loop and the portal path as well. Order
 * matters throughout: the picker closes before the page is answered.
 */
#include "shell/picker.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "shell/page_messages.h"
#include "tests/support/recording_logger.h"
#include "tests/support/scoped_env.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string capture_call(const std::string& payload) { return page_call("capture", payload); }
const std::string kCancelled = capture_call(R"({"ok":false,"reason":"cancelled"})");
// Tells the page to use the web view's own picker in place of this one.
const std::string kFallback = capture_call(R"({"fallback":true})");

// The two senders take different paths: page() speaks as the configured origin straight to the
// page handler, while picker_says() sends an event through the harness, and that event carries no
// origin.
void page(Harness& h, const std::string& body) { handle_page_message(h.state, ev::PageMessage{kOrigin, body}, h.loop); }
void picker_says(Harness& h, const std::string& body) { h.handle(ev::PickerMessage{body}); }

// A pick request as the page posts it, the picker opened for it.
void open_picker(Harness& h,
                 const std::string& body = R"({"audio":true,"quality":{},"devices":[],"type":"capture:pick"})") {
  page(h, body);
  // A failed ASSERT returns from this helper only, not from the test that called it. The take()
  // after it drops the calls made by opening, so callers see only what they cause themselves.
  ASSERT_TRUE(h.state.picker.has_value());
  h.take();
}

// Only the exact text "1" turns the picker off. "true", "1 " with a trailing space, an empty value
// and a byte that isn't valid UTF-8 all leave it on.
TEST(OwnPicker, OnlyExactlyOneSwitchesItOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {"1", false}, {"true", true}, {"0", true},
                        {"", true},           {"1 ", true}, {"\xff", true}};
  for (const Case& c : cases) {
    test::ScopedEnv env("TESSARON_SYSTEM_PICKER", c.value);
    EXPECT_EQ(own_picker_enabled(), c.on) << c.value.value_or("(unset)");
  }
}

// Until share_chosen is set, the request's quality object supplies the starting values, with
// height raised to at least 360 and fps held to 5 to 60: 1080 at 120 becomes 1080 at 60. Values
// that aren't whole non-negative numbers are not clamped but ignored, so a height of -1 gives the
// saved 720, not 360. Once share_chosen is set, the saved values win outright.
TEST(PickerConfigTest, StartingValuesComeFromTheRequestUntilThePersonChose) {
  struct Case {
    std::string pick;
    Settings saved;
    SharePrefs prefs;
    // Comes from the request's top-level "audio", which must be a real true. The "audio" inside
    // "quality" is a separate value that only sets the starting state of the preference.
    bool requested_audio;
  };
  Settings plain;  // 720 / 30 / false, not chosen
  Settings chosen;
  chosen.share_height = 1440;
  chosen.share_fps = 15;
  chosen.share_audio = true;
  chosen.share_chosen = true;
  const Case cases[] = {
      {R"({"audio":true,"quality":{"height":1080,"fps":120}})", plain, {1080, 60, false}, true},
      {R"({"audio":true,"quality":{"height":1080,"fps":120,"audio":false}})", chosen, {1440, 15, true}, true},
      {R"({"quality":{"height":100,"fps":2,"audio":true}})", plain, {360, 5, true}, false},
      {R"({"audio":"yes","quality":{"height":"1080","fps":29.5,"audio":"no"}})", plain, {720, 30, false}, false},
      {R"({"audio":false,"quality":{"height":-1}})", plain, {720, 30, false}, false},
      {R"({"quality":[1080]})", plain, {720, 30, false}, false},
      {"{}", plain, {720, 30, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    const PickerConfig config = picker_config(*json_parse(c.pick), c.saved);
    EXPECT_EQ(config.prefs, c.prefs);
    EXPECT_EQ(config.requested_audio, c.requested_audio);
  }
}

// Ids are cut to 200 characters and labels to 120, and at most 32 devices are kept. Cutting counts
// characters, not bytes: 150 + 1 + 49 makes 200 although the accented letter takes two bytes.
TEST(PickerConfigTest, DevicesAreCutAndWrittenWithSortedKeys) {
  Json devices = Json::array();
  devices.push_back(
      {{"label", std::string(130, 'x') + "y"}, {"id", std::string(150, 'i') + "\u00e9" + std::string(60, 'j')}});
  devices.push_back({{"id", 42}, {"label", "Capture <card>"}});
  // An entry that isn't an object still takes a place in the list, as a device with empty id and
  // label, so later entries don't move up.
  devices.push_back("not an object");
  for (int i = 0; i < 40; ++i) devices.push_back({{"id", "cam" + std::to_string(i)}, {"label", ""}});
  const PickerConfig config = picker_config(Json{{"audio", true}, {"devices", devices}}, Settings{});
  ASSERT_EQ(config.devices.size(), 32u);
  EXPECT_EQ(config.devices[0].id, std::string(150, 'i') + "\u00e9" + std::string(49, 'j'));
  EXPECT_EQ(config.devices[0].label, std::string(120, 'x'));
  EXPECT_EQ(config.devices[1], (CaptureDevice{"", "Capture <card>"}));
  EXPECT_EQ(config.devices[2], (CaptureDevice{"", ""}));
  // Three entries come before the numbered ones, so index 31 holds number 28, and the remaining
  // eleven are dropped.
  EXPECT_EQ(config.devices[31].id, "cam28");

  PickerConfig small;
  // The quote in the id has to stay escaped in the script, or it would end the string early and
  // break the page's configuration.
  small.devices = {{"cam\"1", "Desk"}};
  small.requested_audio = true;
  EXPECT_EQ(picker_init_script(small),
            R"(window.__TESSARON_PICKER = {"audioSupported":true,"devices":[{"id":"cam\"1","label":"Desk"}],)"
            R"("platform":"linux","prefs":{"audio":false,"fps":30,"height":720},"requestedAudio":true};)");
  EXPECT_TRUE(picker_config(Json{{"devices", "cams"}}, Settings{}).devices.empty());
}

// The picker wants 732 x 592 times the scale, so 1098 x 888 at 1.5. A small main window shrinks
// it: 560 high leaves 512, with 24 above and below. It never goes below 360 x 320 here, even if
// that sticks out past the main window: 300 wide at x 10 gives 10 + (300 - 360) / 2 = -20. Odd
// differences are halved towards zero, so 34.5 becomes 34 and -29.5 becomes -29.
TEST(PickerPlacement, CentredInsideTheMainWindowWithinItsLimits) {
  struct Case {
    PhysicalRect main;
    double scale;
    PhysicalRect picker;
  };
  const Case cases[] = {
      {{{0, 0}, {1280, 800}}, 1.0, {{274, 104}, {732, 592}}},
      {{{100, 50}, {1280, 800}}, 1.0, {{374, 154}, {732, 592}}},
      {{{0, 0}, {1920, 1200}}, 1.5, {{411, 156}, {1098, 888}}},
      {{{0, 0}, {940, 560}}, 1.0, {{104, 24}, {732, 512}}},
      {{{10, 20}, {300, 200}}, 1.0, {{-20, -40}, {360, 320}}},
      {{{0, 0}, {40, 30}}, 1.0, {{-160, -145}, {360, 320}}},
      {{{0, 0}, {801, 701}}, 1.0, {{34, 54}, {732, 592}}},
      {{{0, 0}, {301, 201}}, 1.0, {{-29, -59}, {360, 320}}},
  };
  for (const Case& c : cases) {
    const PhysicalRect got = picker_window_rect(c.main, c.scale);
    EXPECT_EQ(got, c.picker) << c.main.size.width << "x" << c.main.size.height << " at " << c.scale << ": "
                             << got.position.x << "," << got.position.y << " " << got.size.width << "x"
                             << got.size.height;
  }
}

// The capture service is started before the window opens, and focus comes last. The service
// outlives the picker, so a second opening doesn't start it again, while the generation goes up
// with each opening.
TEST(PickerFlow, APickOpensThePickerOverTheMainWindowOnce) {
  Harness h;
  page(h, R"({"audio":true,"quality":{"height":1080},"devices":[{"id":"c1","label":"Cam"}],"type":"capture:pick"})");
  EXPECT_THAT(h.take(), ElementsAre(std::string("start_capture_service(") + kOrigin + ")", "open_helper_window(picker)",
                                    "picker.set_focus()"));
  ASSERT_TRUE(h.state.picker.has_value());
  EXPECT_EQ(h.state.picker->generation, 1u);
  EXPECT_TRUE(h.state.picker->requested_audio);
  ASSERT_EQ(h.state.capture_service->port, kStreamPort);

  ASSERT_EQ(h.windows->specs.size(), 1u);
  const HelperWindowSpec& spec = h.windows->specs[0];
  EXPECT_EQ(spec.kind, WindowKind::Picker);
  EXPECT_EQ(spec.title, "Screen Share");
  // The same result as the first placement case, for a main window of 1280 x 800 at the origin.
  EXPECT_EQ(spec.rect, (PhysicalRect{{274, 104}, {732, 592}}));
  EXPECT_TRUE(spec.owned_by_main);
  EXPECT_TRUE(spec.frameless);
  EXPECT_EQ(spec.base_url, "app://picker/");
  EXPECT_EQ(spec.background, 0x313338u);
  EXPECT_NE(spec.html.find("<title>Screen Share</title>"), std::string::npos);
  // The requested height of 1080 replaces the default, while fps, which the request left out,
  // stays at 30.
  EXPECT_EQ(spec.init_script,
            R"(window.__TESSARON_PICKER = {"audioSupported":true,"devices":[{"id":"c1","label":"Cam"}],)"
            R"("platform":"linux","prefs":{"audio":false,"fps":30,"height":1080},"requestedAudio":true};)");

  // A second request while it is open is refused; the first stays.
  page(h, R"({"type":"capture:pick"})");
  EXPECT_THAT(h.take(), ElementsAre(capture_call(R"({"ok":false,"reason":"busy"})")));
  // The refused request must not use up a number, or the open picker would no longer match its own
  // lists.
  EXPECT_EQ(h.state.picker->generation, 1u);

  // The next opening reuses the service and counts on.
  picker_says(h, R"({"type":"cancel"})");
  h.take();
  page(h, R"({"audio":"yes","type":"capture:pick"})");
  EXPECT_THAT(h.take(), ElementsAre("open_helper_window(picker)", "picker.set_focus()"));
  EXPECT_EQ(h.state.picker->generation, 2u);
  // The request's audio was the string "yes", which doesn't count as true.
  EXPECT_FALSE(h.state.picker->requested_audio);
}

// Three reasons to hand over to the web view's picker: ours is switched off, the capture service
// won't start, or the window won't open. The last two are also logged as warnings. Each block has
// its own harness and its own expected stopping point in the call order.
TEST(PickerFlow, FallsBackWhenOurPickerIsOffOrCannotBeHad) {
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  {
    Harness h;
    // Lives only until the end of this block; the later blocks need the variable gone, since they
    // expect our picker to be tried.
    test::ScopedEnv env("TESSARON_SYSTEM_PICKER", "1");
    page(h, R"({"type":"capture:pick"})");
    EXPECT_THAT(h.take(), ElementsAre(kFallback));
    // With the picker off the request stops before the service, so no port is opened for a share
    // that won't come.
    EXPECT_FALSE(h.state.capture_service.has_value());
  }
  {
    Harness h;
    h.capture_service_error = "couldn't listen on 127.0.0.1 (no sockets)";
    logger->take();
    page(h, R"({"type":"capture:pick"})");
    EXPECT_THAT(h.take(), ElementsAre(std::string("start_capture_service(") + kOrigin + ")", kFallback));
    EXPECT_THAT(logger->take(),
                ElementsAre("WARN tessaron_native screen share service: couldn't listen on 127.0.0.1 (no sockets)"));
    // The next request tries again.
    h.capture_service_error.reset();
    // A failed start isn't remembered, so the service is started anew here and this time the
    // picker opens.
    page(h, R"({"type":"capture:pick"})");
    EXPECT_THAT(h.take(), ElementsAre(std::string("start_capture_service(") + kOrigin + ")",
                                      "open_helper_window(picker)", "picker.set_focus()"));
  }
  {
    Harness h;
    h.windows->error = "no display";
    logger->take();
    page(h, R"({"type":"capture:pick"})");
    EXPECT_THAT(h.take(), ElementsAre(std::string("start_capture_service(") + kOrigin + ")",
                                      "open_helper_window(picker)", kFallback));
    EXPECT_THAT(logger->take(), ElementsAre("WARN tessaron_native the screen share picker didn't open: no display"));
    EXPECT_FALSE(h.state.picker.has_value());
    // The number was taken before the window failed to open, so it stays used although there is no
    // picker. The next opening will get 2.
    EXPECT_EQ(h.state.picker_generation, 1u);
  }
}

// The share gets a 16:9 box built from the clamped height, such as 1920 x 1080 or 853 x 480,
// whatever the source's shape. The answer gives the size after fitting the source into that box
// without enlarging it, with an even width: 853 becomes 852, and a 720 x 720 source stays 720 wide
// inside 3840 x 2160. The "width" in the pick isn't used: the first case sends 2560 and gets 1920.
TEST(PickerFlow, PicksBecomeSharesAndAnswers) {
  struct Case {
    std::string pick;
    bool requested_audio;
    std::string answer;
    // Empty for picks that start no stream: a camera, whose answer just names the device, and an
    // unknown kind, which is refused. Sound needs a true both in the page's request and in the
    // pick, so the second case stays silent. The JPEG quality is 85 up to a height of 1080 and 80
    // for 1440 and 2160.
    std::optional<capture::ShareRequest> share;
  };
  const std::string port = std::to_string(kStreamPort);
  // Each case has its own harness and makes at most one share, so the first ticket is the one
  // expected.
  const std::string t1 = ticket(1);
  const Case cases[] = {
      {R"({"type":"pick","kind":"window","id":"window:9","name":"Editor","width":2560,"height":1080,)"
       R"("sourceWidth":2560,"sourceHeight":1440,"fps":30,"audio":true})",
       true,
       R"({"audio":true,"fps":30,"height":1080,"kind":"window","name":"Editor","ok":true,"port":)" + port +
           R"(,"ticket":")" + t1 + R"(","width":1920})",
       capture::ShareRequest{"window:9", 1920, 1080, 30, 85, true}},
      {R"({"type":"pick","kind":"screen","id":"screen:3","name":"Screen 1","height":1440,)"
       R"("sourceWidth":3840,"sourceHeight":2160,"fps":60,"audio":true})",
       false,
       R"({"audio":false,"fps":60,"height":1440,"kind":"screen","name":"Screen 1","ok":true,"port":)" + port +
           R"(,"ticket":")" + t1 + R"(","width":2560})",
       capture::ShareRequest{"screen:3", 2560, 1440, 60, 80, false}},
      // No source size: 1280 x 720 is assumed; a missing height alone is 720.
      {R"({"type":"pick","kind":"window","id":"window:1","height":480,"fps":15})", true,
       R"({"audio":false,"fps":15,"height":480,"kind":"window","name":"","ok":true,"port":)" + port + R"(,"ticket":")" +
           t1 + R"(","width":852})",
       capture::ShareRequest{"window:1", 853, 480, 15, 85, false}},
      {R"({"type":"pick","kind":"window","id":"window:1","height":2160,"sourceWidth":720,"audio":"true"})", true,
       R"({"audio":false,"fps":30,"height":720,"kind":"window","name":"","ok":true,"port":)" + port + R"(,"ticket":")" +
           t1 + R"(","width":720})",
       capture::ShareRequest{"window:1", 3840, 2160, 30, 80, false}},
      // Out-of-range and mistyped values.
      {R"({"type":"pick","kind":"screen","id":7,"name":5,"height":100,"fps":120,"sourceWidth":-5,)"
       R"("sourceHeight":99999999999})",
       true,
       R"({"audio":false,"fps":60,"height":360,"kind":"screen","name":"","ok":true,"port":)" + port + R"(,"ticket":")" +
           t1 + R"(","width":2})",
       capture::ShareRequest{"", 640, 360, 60, 85, false}},
      {R"({"type":"pick","kind":"window","id":"window:1","height":"1080","fps":29.5})", true,
       R"({"audio":false,"fps":30,"height":720,"kind":"window","name":"","ok":true,"port":)" + port + R"(,"ticket":")" +
           t1 + R"(","width":1280})",
       capture::ShareRequest{"window:1", 1280, 720, 30, 85, false}},
      {R"({"type":"pick","kind":"device","id":"cam-1","height":2160,"fps":30,"audio":false})", true,
       R"({"device":"cam-1","fps":30,"height":2160,"ok":true})", std::nullopt},
      {R"({"type":"pick","kind":"device","height":-1})", true, R"({"device":"","fps":30,"height":720,"ok":true})",
       std::nullopt},
      {R"({"type":"pick","kind":"tab","id":"window:1"})", true, R"({"ok":false,"reason":"unknown"})", std::nullopt},
      {R"({"type":"pick"})", true, R"({"ok":false,"reason":"unknown"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    Harness h;
    open_picker(h, std::string(R"({"audio":)") + (c.requested_audio ? "true" : "false") + R"(,"type":"capture:pick"})");
    // A pick must not change or save settings, even when its height and fps differ from them;
    // storing preferences is left to the "prefs" message.
    const Settings before = h.state.settings;
    picker_says(h, c.pick);
    EXPECT_THAT(h.take(), ElementsAre("picker.closed", "main.set_focus()", capture_call(c.answer)));
    EXPECT_FALSE(h.state.picker.has_value());
    EXPECT_TRUE(h.saved.empty());
    EXPECT_EQ(h.state.settings, before);
    if (c.share) {
      ASSERT_EQ(h.shares.size(), 1u);
      const capture::ShareRequest& s = h.shares[0];
      EXPECT_EQ(s.source_id, c.share->source_id);
      EXPECT_EQ(s.max_width, c.share->max_width);
      EXPECT_EQ(s.max_height, c.share->max_height);
      EXPECT_EQ(s.fps, c.share->fps);
      EXPECT_EQ(s.jpeg_quality, c.share->jpeg_quality);
      EXPECT_EQ(s.audio, c.share->audio);
    } else {
      EXPECT_TRUE(h.shares.empty());
    }
  }
}

// Any text that parses as JSON but isn't a message the picker knows closes it, even an array or a
// type that is a number. Text that doesn't parse is ignored and the picker stays open.
TEST(PickerFlow, EveryOtherMessageCancelsAndNothingHappensWhileClosed) {
  struct Case {
    std::string message;
    bool cancels;
  };
  const Case cases[] = {
      {R"({"type":"cancel"})", true},
      {R"({"type":"close"})", true},
      {R"({"kind":"window"})", true},
      {R"({"type":5})", true},
      {"[1,2]", true},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    open_picker(h);
    // Copied before the message arrives, because closing resets state.picker and the flag couldn't
    // be reached through it afterwards. The source lister watches the same flag, so it has to be
    // false once the picker is gone.
    auto open = h.state.picker->open;
    picker_says(h, c.message);
    if (c.cancels) {
      EXPECT_THAT(h.take(), ElementsAre("picker.closed", "main.set_focus()", kCancelled));
      EXPECT_FALSE(open->load());
    } else {
      EXPECT_THAT(h.take(), IsEmpty());
      EXPECT_TRUE(h.state.picker.has_value());
    }
  }

  // With no picker open, the picker page's messages change nothing.
  Harness h;
  for (const char* m : {R"({"type":"ready"})", R"({"type":"prefs","height":1080,"fps":60,"audio":true})",
                        R"({"type":"pick","kind":"window","id":"window:1"})", R"({"type":"cancel"})"})
    picker_says(h, m);
  h.handle(ev::CaptureSources{0, "[]"});
  page(h, R"({"type":"capture:cancel"})");
  // No helper window is open at this point, so a close request for this id has nothing to close
  // and the page gets no answer.
  h.window_event(7, WindowEventKind::CloseRequested);
  EXPECT_THAT(h.take(), IsEmpty());
  EXPECT_TRUE(h.saved.empty());
  EXPECT_TRUE(h.shares.empty());
}

// Each message replaces all three values. Numbers are clamped, so 100 becomes 360 and 61 becomes
// 60, while missing or mistyped ones fall back to 720, 30 and false.
TEST(PickerFlow, PrefsAreSavedAndThePickerStaysOpen) {
  struct Case {
    std::string prefs;
    std::uint32_t height;
    std::uint32_t fps;
    bool audio;
  };
  const Case cases[] = {
      {R"({"type":"prefs","height":1080,"fps":60,"audio":true})", 1080, 60, true},
      {R"({"type":"prefs","height":100,"fps":61,"audio":false})", 360, 60, false},
      {R"({"type":"prefs","height":"1080","fps":-30,"audio":"yes"})", 720, 30, false},
      {R"({"type":"prefs"})", 720, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefs);
    Harness h;
    // These differ from the defaults on purpose: a message without a height must end at 720, so a
    // value left over from before would show up.
    h.state.settings.share_height = 1440;
    h.state.settings.share_fps = 15;
    h.state.settings.share_audio = true;
    open_picker(h);
    picker_says(h, c.prefs);
    EXPECT_THAT(h.take(), ElementsAre("save_settings"));
    ASSERT_EQ(h.saved.size(), 1u);
    EXPECT_EQ(h.saved[0].share_height, c.height);
    EXPECT_EQ(h.saved[0].share_fps, c.fps);
    EXPECT_EQ(h.saved[0].share_audio, c.audio);
    // From now on picker_config takes the saved values instead of what the page asks for.
    EXPECT_TRUE(h.saved[0].share_chosen);
    EXPECT_TRUE(h.state.picker.has_value());
  }
}

// The generation travels with the lister and comes back on each list. A list is passed to the
// picker page only if its number is that of the current opening.
TEST(PickerFlow, ReadyStartsAListerAndListsReachOnlyTheirOpening) {
  Harness h;
  open_picker(h);
  picker_says(h, R"({"type":"ready"})");
  picker_says(h, R"({"type":"ready"})");
  EXPECT_THAT(h.take(), ElementsAre("spawn_source_lister(1)", "spawn_source_lister(1)"));
  // Shared with the lister and kept here so that it can still be read after the picker has closed.
  auto first_open = h.lister_open;
  ASSERT_TRUE(first_open && first_open->load());

  // The list's JSON is put into the script as it is. The script first checks that the page has
  // defined the receiving function, so a list that arrives too early does nothing.
  h.handle(ev::CaptureSources{1, R"([{"id":"screen:1"}])"});
  EXPECT_THAT(
      h.take(),
      ElementsAre(R"(picker.view.run_script(window.__pickerSources && window.__pickerSources([{"id":"screen:1"}])))"));

  // Closed and opened again: the first opening's lister sees its flag
  // cleared, and its late lists go nowhere.
  page(h, R"({"type":"capture:cancel"})");
  EXPECT_FALSE(first_open->load());
  h.handle(ev::CaptureSources{1, "[]"});
  open_picker(h);
  h.handle(ev::CaptureSources{1, "[]"});
  // open_picker drained the earlier calls, so this speaks for the list numbered 1 that came in
  // while opening 2 was showing.
  EXPECT_THAT(h.take(), IsEmpty());
  h.handle(ev::CaptureSources{2, "[]"});
  EXPECT_THAT(h.take(), ElementsAre("picker.view.run_script(window.__pickerSources && window.__pickerSources([]))"));
}

// The picker is placed again whenever the main window moves, changes size or changes focus. For an
// inner area of 1000 x 700 at 200,100 that gives x 200 + (1000 - 732) / 2 = 334 and y 100 + (700 -
// 592) / 2 = 154.
TEST(PickerFlow, ThePickerFollowsTheMainWindow) {
  Harness h;
  open_picker(h);
  h.window->inner = {{200, 100}, {1000, 700}};
  for (WindowEventKind kind : {WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::FocusChanged}) {
    h.window_event(kMainId, kind);
    std::vector<std::string> calls = h.take();
    // Only the last call is compared, as the main window's events may cause other calls before it.
    EXPECT_EQ(calls.back(), "picker.set_inner_rect()");
  }
  // A borrowed pointer; the picker state owns the window. It must not be used after the close
  // request below, which destroys that window.
  auto* picker = static_cast<FakeHelperWindow*>(h.state.picker->window.get());
  EXPECT_EQ(picker->inner, (PhysicalRect{{334, 154}, {732, 592}}));

  // Its own close request answers the page and leaves the main window be.
  h.window_event(picker->id(), WindowEventKind::CloseRequested);
  // Unlike a cancel from the picker page, this way of closing doesn't move focus to the main
  // window.
  EXPECT_THAT(h.take(), ElementsAre("picker.closed", kCancelled));
  h.window_event(kMainId, WindowEventKind::Moved);
  for (const std::string& call : h.take()) EXPECT_EQ(call.find("picker"), std::string::npos) << call;
}

// Whether the main page's next desktop capture request is let through.
bool next_capture_granted(Harness& h) {
  std::optional<bool> granted;
  auto held = h.state.capture_fallback->ask(CaptureFallback::Clock::now(), [&granted](bool g) { granted = g; });
  // A request left undecided has to be withdrawn before returning, because its callback refers to
  // a local variable of this function.
  if (held) h.state.capture_fallback->give_up(*held);
  return granted.value_or(false);
}

// Each way the page ends up at the web view's picker lets that one capture
// through; a share through our picker, or none, lets nothing through.
TEST(PickerFlow, FallingBackLetsTheNextCaptureThroughOnce) {
  const std::string pick =
      R"({"type":"pick","kind":"screen","id":"screen:0","name":"Screen 1","width":1600,"height":720,)"
      R"("sourceWidth":1600,"sourceHeight":1000,"fps":30,"audio":false})";
  const std::function<void(Harness&)> flows[] = {
      [](Harness& h) {
        h.capture_service_error = "no sockets";
        page(h, R"({"type":"capture:pick"})");
      },
      [](Harness& h) {
        h.windows->error = "no display";
        page(h, R"({"type":"capture:pick"})");
      },
      [&pick](Harness& h) {
        open_picker(h);
        picker_says(h, pick);
        page(h, R"({"reason":"The screen share didn't start","type":"capture:failed"})");
      },
  };
  for (std::size_t i = 0; i < std::size(flows); ++i) {
    Harness h;
    // Shows that nothing is granted beforehand, so the grant seen after the flow must come from
    // the flow itself.
    EXPECT_FALSE(next_capture_granted(h)) << i;
    flows[i](h);
    EXPECT_TRUE(next_capture_granted(h)) << i;
    EXPECT_FALSE(next_capture_granted(h)) << i << ": a second one";
  }
  const std::function<void(Harness&)> no_fallback[] = {
      [&pick](Harness& h) {
        open_picker(h);
        picker_says(h, pick);
      },
      [](Harness& h) {
        open_picker(h);
        picker_says(h, R"({"type":"cancel"})");
      },
      [](Harness& h) {
        open_picker(h);
        page(h, R"({"type":"capture:pick"})");  // busy
      },
  };
  for (std::size_t i = 0; i < std::size(no_fallback); ++i) {
    Harness h;
    no_fallback[i](h);
    EXPECT_FALSE(next_capture_granted(h)) << i;
  }
}

// The reason is cut to 200 characters: 199 letters and one accented letter remain, which is 201
// bytes. A reason that isn't a string is logged as empty. The page gets no answer to this message.
TEST(PickerFlow, FailedSharesAreLoggedCut) {
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  Harness h;
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {R"({"reason":"The screen share didn't start","type":"capture:failed"})",
       "WARN tessaron_native screen share through the app failed: The screen share didn't start"},
      {R"({"reason":["x"],"type":"capture:failed"})", "WARN tessaron_native screen share through the app failed: "},
      {R"({"reason":")" + std::string(199, 'r') + "\u00e9\u00e9" + R"(","type":"capture:failed"})",
       "WARN tessaron_native screen share through the app failed: " + std::string(199, 'r') + "\u00e9"},
  };
  for (const Case& c : cases) {
    logger->take();
    page(h, c.body);
    EXPECT_THAT(logger->take(), ElementsAre(c.line));
  }
  EXPECT_THAT(h.take(), IsEmpty());
}

// The first list is made without thumbnails so that the picker fills quickly, and the second
// follows at once with a width of 320. After that comes one list for every 40 pauses: closing at
// pause 45 gives three lists, closing at pause 10 gives two. A list during which the picker closed
// is thrown away, not posted.
TEST(SourceLister, ListsFastThenWithThumbnailsUntilClosed) {
  struct Case {
    const char* what;
    int close_during_list;   // 0: never
    int close_after_pauses;  // 0: never
    std::vector<std::string> posted;
    std::vector<std::optional<std::uint32_t>> widths;
    int pauses;
  };
  const std::optional<std::uint32_t> none;
  const std::optional<std::uint32_t> w320 = 320;
  const Case cases[] = {
      {"closed while waiting", 0, 10, {"[1]", "[2]"}, {none, w320}, 10},
      {"a third list after 40 waits", 0, 45, {"[1]", "[2]", "[3]"}, {none, w320, w320}, 45},
      {"closed during the first list", 1, 0, {}, {none}, 0},
      {"closed during the second list", 2, 0, {"[1]"}, {none, w320}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventChannel channel(nullptr);
    std::atomic<bool> open{true};
    std::vector<std::optional<std::uint32_t>> widths;
    int pauses = 0;
    source_lister_loop(
        channel.proxy(), open, 5,
        [&](std::optional<std::uint32_t> width) {
          widths.push_back(width);
          // The count is at least 1 by now, so a limit of 0 never matches, which is what makes 0
          // mean never. The pause callback relies on the same thing.
          if (static_cast<int>(widths.size()) == c.close_during_list) open = false;
          return "[" + std::to_string(widths.size()) + "]";
        },
        [&] {
          if (++pauses == c.close_after_pauses) open = false;
        });
    std::vector<std::string> posted;
    for (ShellEvent& e : channel.take_all()) {
      auto* sources = std::get_if<ev::CaptureSources>(&e);
      ASSERT_NE(sources, nullptr);
      EXPECT_EQ(sources->generation, 5u);
      posted.push_back(sources->json);
    }
    EXPECT_THAT(posted, ElementsAreArray(c.posted));
    EXPECT_EQ(widths, c.widths);
    EXPECT_EQ(pauses, c.pauses);
  }

  // A loop that has ended takes no more lists.
  EventChannel channel(nullptr);
  channel.close();
  // The flag stays true and the pause does nothing, so only the refused post can end this loop. If
  // the loop ignored that, the test would never finish.
  std::atomic<bool> open{true};
  int lists = 0;
  source_lister_loop(
      channel.proxy(), open, 1, [&](std::optional<std::uint32_t>) { return std::to_string(++lists); }, [] {});
  EXPECT_EQ(lists, 1);
}

// A Wayland session's portal, as its offer arrived.
void offer_portal(Harness& h, ev::PortalOffer offer = {true, true, true, 4}) {
  h.state.portal = std::make_shared<FakePortal>(h.log);
  h.handle(offer);
  h.take();
}

// Picking a system tile closes the picker but doesn't answer the page yet; the answer waits for
// the PortalShare event that carries the same number. The size reported there is fitted into the
// box like any other source: 3840 x 2160 becomes 1920 x 1080, and 800 x 600 stays as it is. A
// dialog that ends without a source counts as cancelled, with a warning if it brought an error
// text.
TEST(PortalFlow, SystemTilesOpenTheDialogWhoseEndAnswersThePage) {
  struct Case {
    std::string tile;
    bool audio;  // what the person chose
    ev::PortalShare end;
    std::string dialog;
    std::string answer;
    std::optional<capture::ShareRequest> share;
    std::vector<std::string> logged;
  };
  const std::string port = std::to_string(kStreamPort);
  const std::string t1 = ticket(1);
  const Case cases[] = {
      {"system:screen",
       true,
       {1, "portal:4", 3840, 2160, ""},
       "portal.choose(1, screen, cursor)",
       R"({"audio":true,"fps":60,"height":1080,"kind":"screen","name":"Screen","ok":true,"port":)" + port +
           R"(,"ticket":")" + t1 + R"(","width":1920})",
       capture::ShareRequest{"portal:4", 1920, 1080, 60, 85, true},
       {}},
      // The system's window has no known process: no sound, whatever was chosen.
      {"system:window",
       true,
       {1, "portal:5", 800, 600, ""},
       "portal.choose(1, window, cursor)",
       R"({"audio":false,"fps":60,"height":600,"kind":"window","name":"Window","ok":true,"port":)" + port +
           R"(,"ticket":")" + t1 + R"(","width":800})",
       capture::ShareRequest{"portal:5", 1920, 1080, 60, 85, false},
       {}},
      {"system:screen",
       false,
       {1, std::nullopt, 0, 0, ""},
       "portal.choose(1, screen, cursor)",
       R"({"ok":false,"reason":"cancelled"})",
       std::nullopt,
       {}},
      {"system:window",
       false,
       {1, std::nullopt, 0, 0, "Start didn't answer in time"},
       "portal.choose(1, window, cursor)",
       R"({"ok":false,"reason":"cancelled"})",
       std::nullopt,
       {"WARN tessaron_native the system's screen-share dialog: Start didn't answer in time"}},
  };
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    Harness h;
    offer_portal(h);
    open_picker(h);
    EXPECT_NE(h.windows->specs.back().init_script.find(R"("portal":{"screen":true,"window":true})"), std::string::npos);
    picker_says(h, R"({"type":"ready"})");
    // With screens offered by the portal, the lister is told to leave them out of its own list.
    EXPECT_THAT(h.take(), ElementsAre("spawn_source_lister(1, no screens)"));

    // Dropping the seven characters of "system:" leaves the kind. The name "x" sent here doesn't
    // reach the answer, which says "Screen" or "Window".
    picker_says(h, R"({"type":"pick","kind":")" + c.tile.substr(7) + R"(","id":")" + c.tile +
                       R"(","name":"x","height":1080,"fps":60,"audio":)" + (c.audio ? "true" : "false") + "}");
    EXPECT_THAT(h.take(), ElementsAre("picker.closed", "main.set_focus()", c.dialog));
    // While the system's dialog is open no other share starts.
    page(h, R"({"type":"capture:pick"})");
    EXPECT_THAT(h.take(), ElementsAre(capture_call(R"({"ok":false,"reason":"busy"})")));

    logger->take();
    h.handle(c.end);
    EXPECT_THAT(h.take(), ElementsAre(capture_call(c.answer)));
    EXPECT_THAT(logger->take(), ElementsAreArray(c.logged));
    if (c.share) {
      ASSERT_EQ(h.shares.size(), 1u);
      EXPECT_EQ(h.shares[0].source_id, c.share->source_id);
      EXPECT_EQ(h.shares[0].max_width, c.share->max_width);
      EXPECT_EQ(h.shares[0].max_height, c.share->max_height);
      EXPECT_EQ(h.shares[0].fps, c.share->fps);
      EXPECT_EQ(h.shares[0].audio, c.share->audio);
    } else {
      EXPECT_TRUE(h.shares.empty());
    }
    // The picker is usable again after the dialog.
    open_picker(h);
  }
}

// Whether a late source is ended depends on someone still waiting for that number, so the
// cancelled 1 and the unknown 7 are both discarded. The event without a source leaves nothing to
// discard.
TEST(PortalFlow, ASourceNobodyWaitsForIsDiscarded) {
  Harness h;
  offer_portal(h);
  open_picker(h);
  picker_says(h, R"({"type":"pick","kind":"screen","id":"system:screen","height":720,"fps":30})");
  h.take();
  // The page gave up while the dialog was open: it hears at once, the
  // dialog's late source is ended, and a stale one too.
  page(h, R"({"type":"capture:cancel"})");
  EXPECT_THAT(h.take(), ElementsAre(kCancelled));
  h.handle(ev::PortalShare{1, "portal:1", 640, 480, ""});
  h.handle(ev::PortalShare{7, "portal:2", 640, 480, ""});
  h.handle(ev::PortalShare{1, std::nullopt, 0, 0, ""});
  EXPECT_THAT(h.take(), ElementsAre("portal.discard(portal:1)", "portal.discard(portal:2)"));
  EXPECT_TRUE(h.shares.empty());
  open_picker(h);
}

TEST(PortalFlow, WithoutAnOfferThePickerIsTheX11One) {
  struct Case {
    const char* name;
    bool portal;
    std::optional<ev::PortalOffer> offer;
    std::string config;
    std::string lister;
  };
  // The keys are sorted, so "portal" would stand between these two. Finding them side by side
  // proves that the picker was told of no portal.
  const std::string x11 = R"("platform":"linux","prefs")";
  const Case cases[] = {
      {"X11 session", false, std::nullopt, x11, "spawn_source_lister(1)"},
      {"the portal hasn't answered", true, std::nullopt, x11, "spawn_source_lister(1)"},
      {"it offers nothing", true, ev::PortalOffer{false, false, false, 4}, x11, "spawn_source_lister(1)"},
      {"windows only", true, ev::PortalOffer{false, true, false, 3},
       R"("platform":"linux","portal":{"screen":false,"window":true},"prefs")", "spawn_source_lister(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.portal) h.state.portal = std::make_shared<FakePortal>(h.log);
    if (c.offer) h.handle(*c.offer);
    open_picker(h);
    EXPECT_NE(h.windows->specs.back().init_script.find(c.config), std::string::npos);
    picker_says(h, R"({"type":"ready"})");
    // With only windows on offer, the lister still has to find the screens itself, so it starts
    // without the "no screens" mark.
    EXPECT_THAT(h.take(), ElementsAre(c.lister));
    // A system tile the picker didn't show names nothing.
    picker_says(h, R"({"type":"pick","kind":"screen","id":"system:screen","height":720,"fps":30})");
    EXPECT_THAT(h.take(),
                ElementsAre("picker.closed", "main.set_focus()", capture_call(R"({"ok":false,"reason":"unknown"})")));
  }
}

// The structs are filled by position, so swapping two fields of the same type, such as fps and
// height, would still compile and mix up the values. The "ok" key has no field of its own here;
// the writer adds it according to the kind of answer.
TEST(CaptureAnswerText, KeysInByteOrder) {
  EXPECT_EQ(json_compact(capture_answer_json(capture_answer::Fallback{})), R"({"fallback":true})");
  EXPECT_EQ(json_compact(capture_answer_json(capture_answer::Refused{"busy"})), R"({"ok":false,"reason":"busy"})");
  EXPECT_EQ(json_compact(capture_answer_json(capture_answer::Camera{"c", 60, 1080})),
            R"({"device":"c","fps":60,"height":1080,"ok":true})");
  EXPECT_EQ(
      json_compact(capture_answer_json(capture_answer::Stream{true, 30, 720, "screen", "S", 1, "t", 1280})),
      R"({"audio":true,"fps":30,"height":720,"kind":"screen","name":"S","ok":true,"port":1,"ticket":"t","width":1280})");
}

}  // namespace
}  // namespace tessaron::testing
