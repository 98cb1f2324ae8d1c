// The bridge and the page channel in the real engine.
#include <string>
#include <vector>

#include <QWebEnginePage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "shell/bridge.h"
#include "shell/qt/page_ipc.h"
#include "tests/page/page_harness.h"
#include "tests/support/scoped_env.h"

namespace tessaron::page_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reports what the document sees of the bridge as one message.
const char* kReportProbe = R"(<!doctype html><script>
  ipc.postMessage('probe:' + typeof window.TessaronDesktop + ':' + String(window.__tessaronDesktopInstalled));
</script>)";

// Gives the text kReportProbe posts in either state. Both parts are read with typeof or String(),
// so a page without the bridge still reports, as "undefined" twice, instead of failing on a
// missing name.
std::string probe(bool installed) { return installed ? "probe:object:true" : "probe:undefined:undefined"; }

// Runs the same probe page under several addresses and compares the first message. The bridge is
// set up for app.origin() in all the cases, so what differs is the document's own origin.
TEST(BridgeInstall, OnlyInTheAppsOwnTopLevelDocument) {
  FixtureServer app;
  FixtureServer other;
  app.add("/app", kReportProbe);
  other.add("/app", kReportProbe);
  struct Case {
    const char* what;
    // A function instead of an address, because the https case has no server behind it and has to
    // hand the markup over with set_html and an https base address.
    std::function<void(PageHarness&)> open;
    bool installed;
  };
  // The sandbox header leaves out allow-same-origin, which gives the document an opaque origin,
  // but keeps allow-scripts, without which the probe could not run and report.
  app.add("/sandboxed", kReportProbe, "Content-Security-Policy: sandbox allow-scripts\r\n");
  const std::vector<Case> cases = {
      {"a path of the origin", [&](PageHarness& h) { h.load(app.url("/app")); }, true},
      // Its origin is "null" although its address is the app's.
      {"a sandboxed document at a path of the origin", [&](PageHarness& h) { h.load(app.url("/sandboxed")); }, false},
      {"the same path on another port", [&](PageHarness& h) { h.load(other.url("/app")); }, false},
      {"the same host and port under https",
       [&](PageHarness& h) { h.set_html(kReportProbe, QUrl(app.origin().replace("http:", "https:") + "/app")); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness for the case, so that posted().front() below is this document's message and
    // not one left from an earlier case.
    PageHarness h;
    h.add_bridge(app.origin(), true, false);
    c.open(h);
    // Has to be an ASSERT: front() on an empty list is undefined behaviour.
    ASSERT_TRUE(h.wait_until([&] { return !h.posted().empty(); }));
    EXPECT_EQ(h.posted().front().text, probe(c.installed));
  }
}

// The frame shares the app's origin, so it may reach parent.ipc and report through it. That makes
// this a check on the frame's position and not on its origin: neither the page's object nor the
// receiving function may exist there. If one did, the text would differ and the wait would fail.
TEST(BridgeInstall, NotInAnIframeOfTheOrigin) {
  FixtureServer app;
  app.add("/app", R"(<!doctype html><iframe src="/frame"></iframe>)");
  app.add("/frame", R"(<!doctype html><script>
    parent.ipc.postMessage('frame:' + typeof window.TessaronDesktop + ':' + typeof window.__tessaronDesktopReceive);
  </script>)");
  PageHarness h;
  h.add_bridge(app.origin(), true, false);
  h.load(app.url("/app"));
  EXPECT_TRUE(h.wait_for_text("frame:undefined:undefined"));
}

// Adds the bridge twice and then uses it once. A second set of listeners would show as a second
// zoom message for the single Ctrl+0.
TEST(BridgeInstall, SecondInjectionDoesNothing) {
  FixtureServer app;
  app.add("/app", R"(<!doctype html><script>
    TessaronDesktop.onActivity(() => {});
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '0', ctrlKey: true }));
    ipc.postMessage('end');
  </script>)");
  PageHarness h;
  h.add_bridge(app.origin(), true, false);
  h.add_bridge(app.origin(), true, false);
  h.load(app.url("/app"));
  ASSERT_TRUE(h.wait_for_text("end"));
  // The full list in order, so a duplicate fails as well as a missing message. Registering the
  // activity listener posts rpc:replay, the key posts the zoom, and "end" comes after both since
  // the script runs them in sequence.
  EXPECT_THAT(h.texts(), ElementsAre(R"({"type":"rpc:replay"})", R"({"reset":true,"type":"zoom"})", "end"));
}

// What the page posted after the first `before` messages is `message`
// alone, or nothing when it is empty; a marker shows that all has come.
void expect_posted_since(PageHarness& h, std::size_t before, const char* message) {
  // Messages arrive in the order they were posted, so once the marker is here, whatever the page
  // posted before it is here too. That lets "nothing was posted" be checked without waiting for a
  // timeout.
  h.run("ipc.postMessage('mark')");
  // The size has to be checked as well as the text, because the last message may still be the
  // marker of the previous call. With before = 5 and an old marker at index 4, the text alone
  // would match at once. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(h.wait_until([&] { return h.posted().size() > before && h.posted().back().text == "mark"; }));
  std::vector<std::string> got;
  // Stops one short of the end to leave the marker out. With before = 5 and 7 messages, index 5 is
  // copied and index 6 is the marker.
  for (std::size_t i = before; i + 1 < h.posted().size(); ++i) got.push_back(h.posted()[i].text);
  if (*message) EXPECT_THAT(got, ElementsAre(message));
  else EXPECT_THAT(got, ElementsAre());
}

// Sends synthetic keydown events to the window and checks two results for each: the message
// posted, and whether the page's default action was stopped. In the table the two go together; a
// key that posts nothing is left to the page.
TEST(BridgeKeys, PostWindowAndZoomMessages) {
  struct Case {
    const char* event;    // KeyboardEvent init
    const char* message;  // "" when the key passes
    bool prevented;
  };
  // F11 counts with or without modifiers, while zooming needs Ctrl: a bare '=' and Alt+0 pass.
  // Both '=' and '+' zoom in, the latter tried with Shift held. The expected JSON has its names in
  // alphabetical order, because the comparison is on text.
  const Case cases[] = {
      {"{key:'F11'}", R"({"type":"window:fullscreen"})", true},
      {"{key:'F11', shiftKey:true, ctrlKey:true}", R"({"type":"window:fullscreen"})", true},
      {"{key:'=', ctrlKey:true}", R"({"by":0.1,"type":"zoom"})", true},
      {"{key:'+', ctrlKey:true, shiftKey:true}", R"({"by":0.1,"type":"zoom"})", true},
      {"{key:'-', ctrlKey:true}", R"({"by":-0.1,"type":"zoom"})", true},
      {"{key:'0', ctrlKey:true}", R"({"reset":true,"type":"zoom"})", true},
      {"{key:'='}", "", false},
      {"{key:'0', altKey:true}", "", false},
      {"{key:'a', ctrlKey:true}", "", false},
  };
  // The whole table is run for both values of the bridge's second argument, with a new page for
  // each, as the bridge is added before the page opens.
  for (bool native : {true, false}) {
    FixtureServer app;
    app.add("/app", "<!doctype html><title>keys</title>");
    PageHarness h;
    h.add_bridge(app.origin(), native, false);
    ASSERT_TRUE(h.open(app.url("/app")));
    // The title bar's style and "ready", posted while the page loads, can
    // still be on their way when the engine reports the load finished.
    ASSERT_TRUE(h.settle());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.event);
      // Counted just before the event, so that startup messages and the earlier cases' markers
      // stay out of the comparison.
      const std::size_t before = h.posted().size();
      // The event must be cancelable, or defaultPrevented would stay false whatever the listener
      // did. dispatchEvent runs the listeners before it returns, so the value read straight after
      // it is final.
      const bool prevented =
          h.run(QString("(() => { const e = new KeyboardEvent('keydown', Object.assign(%1, {cancelable: true}));"
                        " window.dispatchEvent(e); return e.defaultPrevented; })()")
                    .arg(c.event))
              .toBool();
      EXPECT_EQ(prevented, c.prevented);
      expect_posted_since(h, before, c.message);
    }
  }
}

// Clicks one element per case and checks both the message and the fate of the navigation. A link
// goes out on a plain primary click when it leads to another site or a mail address; modified
// clicks, downloads, named frames, script links and clicks the app has handled stay where they
// are.
TEST(BridgeLinks, LinksToOtherSitesGoOutAsWrittenAndNothingElseDoes) {
  struct Case {
    const char* name;
    const char* markup;   // the element clicked has id "l" (inside a shadow root for "shadow")
    const char* click;    // MouseEvent init
    const char* message;  // "" when nothing is posted
  };
  // The first address carries escapes that a URL parser might rewrite (%7e, %41, %2b), and they
  // must come out unchanged. The &amp; does become &, since the HTML parser decodes it before a
  // script can read the attribute.
  const Case cases[] = {
      {"another site", R"(<a id="l" href="https://other.example/x?sig=a%7e%41%2b&amp;q=1">x</a>)", "{}",
       R"({"url":"https://other.example/x?sig=a%7e%41%2b&q=1","type":"open"})"},
      {"a new window", R"(<a id="l" target="_blank" href="https://other.example/n">x</a>)", "{}",
       R"({"url":"https://other.example/n","type":"open"})"},
      {"a mail link", R"(<a id="l" href="mailto:a@b.example?subject=%7e">x</a>)", "{}",
       R"({"url":"mailto:a@b.example?subject=%7e","type":"open"})"},
      {"a text inside the link", R"(<a href="https://other.example/t"><b id="l">x</b></a>)", "{}",
       R"({"url":"https://other.example/t","type":"open"})"},
      {"shadow", R"(<a href="https://other.example/s"><span id="host"></span></a>)", "{}",
       R"({"url":"https://other.example/s","type":"open"})"},
      {"the app's own page", R"(<a id="l" href="/channels/1">x</a>)", "{}", ""},
      {"a control-click", R"(<a id="l" href="https://other.example/c">x</a>)", "{ctrlKey:true}", ""},
      {"a middle click", R"(<a id="l" href="https://other.example/m">x</a>)", "{button:1}", ""},
      {"a download", R"(<a id="l" download href="https://other.example/d">x</a>)", "{}", ""},
      {"a frame of the app", R"(<a id="l" target="side" href="https://other.example/f">x</a>)", "{}", ""},
      {"a script link", R"(<a id="l" href="javascript:void 0">x</a>)", "{}", ""},
      {"handled by the app", R"x(<a id="l" onclick="event.preventDefault()" href="https://other.example/h">x</a>)x",
       "{}", ""},
  };
  FixtureServer app;
  app.add("/app", "<!doctype html><title>links</title><div id=box></div>");
  PageHarness h;
  h.add_bridge(app.origin(), true, false);
  ASSERT_TRUE(h.open(app.url("/app")));
  // After the bridge's listener: notes what it did and keeps the test page.
  h.run("window.addEventListener('click', (e) => { window.__prevented = e.defaultPrevented; e.preventDefault(); })");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the click for expect_posted_since, which checks from this index on.
    const std::size_t before = h.posted().size();
    // Refilling the box removes the last case's element, so the id "l" stays unique. For the
    // shadow case the click starts inside a closed root, and composed: true is what lets it leave
    // the root and reach the link around the host. Dumping the markup as JSON gives a quoted
    // script literal. Both values go into one arg() call on purpose: with chained calls, the %41
    // or %2b in the inserted markup would be taken for place markers.
    h.run(QString(R"((() => {
      const box = document.getElementById('box');
      box.innerHTML = %1;
      let target = document.getElementById('l');
      const host = document.getElementById('host');
      if (host) {
        target = document.createElement('i');
        host.attachShadow({mode: 'closed'}).append(target);
      }
      target.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, composed: true}, %2)));
    })())")
              .arg(QString::fromStdString(Json(c.markup).dump()), c.click));
    expect_posted_since(h, before, c.message);
    // Stopped by the bridge when it posted, or by the app's own handler.
    const bool stopped = *c.message != '\0' || std::string(c.markup).find("preventDefault") != std::string::npos;
    // Looks at the navigation separately from the message. For a control-click or a download
    // nothing is posted and the default must also be left alone, otherwise the link would simply
    // do nothing.
    EXPECT_EQ(h.run("window.__prevented").toBool(), stopped) << "whether the navigation was stopped";
  }
}

// The window.open counterpart of the link test. Addresses on other sites and mail addresses are
// posted, with their escapes kept, while the app's own paths, a call without an address and script
// addresses go to the engine.
TEST(BridgeLinks, WindowsOnOtherSitesGoOutAsWritten) {
  struct Case {
    const char* call;
    const char* message;  // "" when the engine gets the call
  };
  // The second call passes a URL object instead of a string, so the bridge has to turn its
  // argument into text before judging it.
  const Case cases[] = {
      {"window.open('https://other.example/w?s=%7e%41')",
       R"({"url":"https://other.example/w?s=%7e%41","type":"open"})"},
      {"window.open(new URL('mailto:a@b.example'), '_blank')", R"({"url":"mailto:a@b.example","type":"open"})"},
      {"window.open('/channels/1')", ""},
      {"window.open()", ""},
      {"window.open('javascript:void 0')", ""},
  };
  FixtureServer app;
  app.add("/app", "<!doctype html><title>windows</title>");
  PageHarness h;
  h.add_bridge(app.origin(), true, false);
  ASSERT_TRUE(h.open(app.url("/app")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::size_t before = h.posted().size();
    // Compares with null inside the page and brings back the boolean, because a window object has
    // no useful QVariant form.
    const QVariant opened = h.run(QString("(() => { const w = %1; return w === null; })()").arg(c.call));
    // The return value is checked just for posted calls; what the engine returns for its own is
    // left open here.
    if (*c.message) {
      EXPECT_TRUE(opened.toBool()) << "a window handed to the browser is no window here";
    }
    expect_posted_since(h, before, c.message);
  }
}

// Replaces the engine's capture calls before the bridge wraps them.
const char* kFakeMedia = R"(
  window.__asked = [];
  MediaDevices.prototype.getUserMedia = function (c) {
    window.__asked.push(c === undefined ? 'undefined' : JSON.stringify(c));
    return Promise.resolve('stream');
  };
  MediaDevices.prototype.getDisplayMedia = function (c) {
    return window.__displayError ? Promise.reject(window.__displayError) : Promise.resolve('screen');
  };
)";

// Opens a page whose capture calls are fakes, so no device or permission is involved. The noise
// flag is passed on as the bridge's third argument. The result is that of open(), which callers
// have to assert before running scripts.
bool open_with_fake_media(PageHarness& h, FixtureServer& app, bool noise) {
  app.add("/app", "<!doctype html><title>media</title>");
  // Must come before add_bridge: the bridge wraps the functions it finds, so a fake added later
  // would replace the wrapper and the tests would see unchanged constraints.
  h.add_main_world_script(kFakeMedia);
  h.add_bridge(app.origin(), true, noise);
  return h.open(app.url("/app"));
}

// Checks what reaches the engine's call once the wrapper has filled in the constraints. Missing
// audio settings are added as "ideal", a value the page gave is kept even when it is false, and
// requests without audio, or with an audio value of another kind, go through as they are.
TEST(BridgeMedia, MicrophoneConstraints) {
  struct Case {
    const char* call;
    const char* passed;
  };
  // The strings come from JSON.stringify, so the order of names matters: the page's own come first
  // and added ones follow. {echoCancellation:false} keeps its entry and gets noiseSuppression
  // after it, whereas audio:true has nothing to keep and becomes an object with both.
  const Case cases[] = {
      {"{audio:true}", R"({"audio":{"noiseSuppression":{"ideal":true},"echoCancellation":{"ideal":true}}})"},
      {"{audio:{echoCancellation:false}}", R"({"audio":{"echoCancellation":false,"noiseSuppression":{"ideal":true}}})"},
      {"{audio:{noiseSuppression:false, deviceId:'x'}, video:true}",
       R"({"audio":{"noiseSuppression":false,"deviceId":"x","echoCancellation":{"ideal":true}},"video":true})"},
      {"{video:true}", R"({"video":true})"},
      {"{audio:false, video:true}", R"({"audio":false,"video":true})"},
      {"{audio:'yes'}", R"({"audio":"yes"})"},
      {"undefined", "undefined"},
  };
  FixtureServer app;
  PageHarness h;
  ASSERT_TRUE(open_with_fake_media(h, app, true));
  // The wrapper is marked with a property that can be read but does not show up in Object.keys.
  EXPECT_TRUE(h.run("navigator.mediaDevices.getUserMedia.__tessaronAudio === true && "
                    "!Object.keys(navigator.mediaDevices.getUserMedia).includes('__tessaronAudio')")
                  .toBool());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The list is emptied first, so index 0 belongs to this call. It is read without awaiting the
    // promise, which works as long as the wrapper calls the fake synchronously.
    const QString got = h.run(QString("(() => { window.__asked = []; navigator.mediaDevices.getUserMedia(%1);"
                                      " return window.__asked[0]; })()")
                                  .arg(c.call))
                            .toString();
    EXPECT_EQ(got.toStdString(), c.passed);
  }
}

// With the third argument off, the function carries no mark and {audio:true} arrives without added
// settings.
TEST(BridgeMedia, NoWrapperWithoutNoiseSuppression) {
  FixtureServer app;
  PageHarness h;
  ASSERT_TRUE(open_with_fake_media(h, app, false));
  EXPECT_TRUE(h.run("navigator.mediaDevices.getUserMedia.__tessaronAudio === undefined").toBool());
  EXPECT_EQ(h.run("window.__asked = []; navigator.mediaDevices.getUserMedia({audio:true}); window.__asked[0]")
                .toString()
                .toStdString(),
            R"({"audio":true})");
}

// An AbortError from the screen picker must reach the page as NotAllowedError with the text
// "Permission denied". Other errors keep their name and message, and a successful pick still
// resolves.
TEST(BridgeMedia, AbortedScreenPickReadsAsRefusal) {
  struct Case {
    const char* error;
    const char* outcome;
  };
  // The null case makes the fake resolve, since it rejects just when __displayError is truthy.
  const Case cases[] = {
      {"new DOMException('closed', 'AbortError')", "rejected:NotAllowedError:Permission denied"},
      {"new DOMException('no screen', 'NotFoundError')", "rejected:NotFoundError:no screen"},
      {"new DOMException('nope', 'NotAllowedError')", "rejected:NotAllowedError:nope"},
      {"null", "resolved:screen"},
  };
  // The web view's own picker, as with the own picker switched off.
  test::ScopedEnv system_picker("TESSARON_SYSTEM_PICKER", "1");
  FixtureServer app;
  PageHarness h;
  ASSERT_TRUE(open_with_fake_media(h, app, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The promise settles after the script has returned, so the outcome is posted as a message
    // instead of being read from run().
    h.run(QString("window.__displayError = %1; navigator.mediaDevices.getDisplayMedia({video:true}).then("
                  "(v) => ipc.postMessage('resolved:' + v),"
                  "(e) => ipc.postMessage('rejected:' + e.name + ':' + e.message + ':' + (e instanceof DOMException)))")
              .arg(c.error));
    // A rejection also reports whether the error is a DOMException, so ":true" is added to those
    // outcomes. 'rejected:NotFoundError:no screen' becomes 'rejected:NotFoundError:no
    // screen:true', while 'resolved:screen' has no such part.
    const std::string expected =
        std::string(c.outcome) + (std::string(c.outcome).rfind("rejected", 0) == 0 ? ":true" : "");
    // Searches by text because the harness is shared and messages pile up; the expected texts
    // differ from case to case, so an old one cannot satisfy a later wait.
    EXPECT_TRUE(h.wait_for_text(expected)) << h.posted().back().text;
  }
}

// First checks what the page script sees and posts while loading, then calls in from the native
// side. The two halves share one page, so the listeners registered in the script are the ones the
// later calls reach.
TEST(BridgeApi, DesktopObjectAndListeners) {
  FixtureServer app;
  app.add("/app", R"(<!doctype html><script>
    const d = TessaronDesktop;
    ipc.postMessage(JSON.stringify({ keys: Object.keys(d), frozen: Object.isFrozen(d), isDesktop: d.isDesktop,
      version: d.version, platform: d.platform,
      fixed: ['TessaronDesktop', '__tessaronDesktopReceive', '__tessaronDesktopInstalled'].map((n) => {
        const p = Object.getOwnPropertyDescriptor(window, n); return p.writable || p.enumerable || p.configurable; }) }));
    d.onStreamerTools((v) => ipc.postMessage('tools:' + JSON.stringify(v)));
    d.onActivity('not a function');
    d.onActivity(() => { throw new Error('boom'); });
    d.onActivity((v) => ipc.postMessage('activity:' + JSON.stringify(v)));
    d.focus();
  </script>)");
  PageHarness h;
  h.add_bridge(app.origin(), true, false);
  h.load(app.url("/app"));
  ASSERT_TRUE(h.wait_for_text(R"({"type":"focus"})"));
  // Registering a tools listener calls it at once with the empty value and then posts
  // tools:replay. There are two rpc:replay messages for three onActivity calls, because the
  // argument that is not a function is ignored.
  EXPECT_THAT(
      h.texts(),
      ElementsAre(R"({"keys":["isDesktop","version","platform","focus","onActivity","onStreamerTools"],)"
                  R"("frozen":true,"isDesktop":true,"version":"3.0.0","platform":"linux","fixed":[false,false,false]})",
                  R"(tools:{"count":0,"names":[]})", R"({"type":"tools:replay"})", R"({"type":"rpc:replay"})",
                  R"({"type":"rpc:replay"})", R"({"type":"focus"})"));

  // The native side's calls reach every listener, a throwing one included,
  // with the payload intact; a new listener gets the last value at once.
  const Json activity = {{"socketId", "rpc-1"}, {"text", "\"quote\" \\ </script> \u2028\u2029 \n é 😀"}};
  // The throwing listener was registered before the one that posts, so the message arrives only if
  // the exception does not end the round of calls.
  h.run(QString::fromStdString(page_call_script("activity", activity)));
  h.run(QString::fromStdString(page_call_script("streamerTools", Json{{"count", 1}, {"names", {"OBS"}}})));
  // A name without listeners must be harmless; the exact list below would show a stray message.
  h.run(QString::fromStdString(page_call_script("nobody", Json::object())));
  h.run("TessaronDesktop.onStreamerTools((v) => ipc.postMessage('late:' + JSON.stringify(v)))");
  ASSERT_TRUE(h.wait_for_text(R"(late:{"count":1,"names":["OBS"]})"));
  const std::vector<std::string> all = h.texts();
  // Skips the six messages already matched above, from the JSON report to the focus message.
  const std::vector<std::string> tail(all.begin() + 6, all.end());
  EXPECT_THAT(tail, ElementsAre("activity:" + json_compact(activity), R"(tools:{"count":1,"names":["OBS"]})",
                                R"(late:{"count":1,"names":["OBS"]})", R"({"type":"tools:replay"})"));
}

// The limit counts UTF-8 bytes, and a message over it disappears without being cut short or
// blocking those that follow.
TEST(PageChannel, AMessageOverTheCapIsDroppedWhole) {
  FixtureServer app;
  app.add("/big", "<!doctype html>");
  PageHarness h;
  ASSERT_TRUE(h.open(app.url("/big")));
  // The two-byte character plus cap - 1 letters is cap characters but cap + 1 bytes, so a limit
  // counted in characters would wrongly let it through.
  const std::size_t cap = qt::kMaxPageMessageBytes;
  // At the cap in UTF-8; one byte over (a two-byte character); far over.
  h.run(QString::fromStdString("ipc.postMessage('a'.repeat(" + std::to_string(cap) +
                               "));"
                               "ipc.postMessage('\u00e9' + 'a'.repeat(" +
                               std::to_string(cap - 1) +
                               "));"
                               "ipc.postMessage('b'.repeat(" +
                               std::to_string(64 * cap) +
                               "));"
                               "ipc.postMessage('after');"));
  ASSERT_TRUE(h.wait_for_text("after"));
  // Lets a late message come in before the sizes are compared; the marker this leaves is the third
  // entry.
  ASSERT_TRUE(h.settle());
  std::vector<std::size_t> sizes;
  for (const Posted& p : h.posted()) sizes.push_back(p.text.size());
  EXPECT_THAT(sizes, ElementsAre(cap, 5, ::testing::_)) << "the cap-sized message, 'after', the marker";
}

// Posts 300 messages from the head, before the body is parsed, and 301 from the load handler. The
// exact comparison of all 601 texts catches loss, duplication and reordering across the load.
TEST(PageChannel, MessagesDuringLoadArriveInOrderWithTheirOrigin) {
  FixtureServer app;
  app.add("/burst", R"(<!doctype html><html><head><script>
    for (let i = 0; i < 300; i++) ipc.postMessage('head ' + i);
  </script></head><body><script>
    addEventListener('load', () => { for (let i = 0; i < 300; i++) ipc.postMessage('load ' + i); ipc.postMessage('end'); });
  </script></body></html>)");
  PageHarness h;
  h.load(app.url("/burst"));
  ASSERT_TRUE(h.wait_for_text("end"));
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back("head " + std::to_string(i));
  for (int i = 0; i < 300; ++i) expected.push_back("load " + std::to_string(i));
  expected.push_back("end");
  EXPECT_THAT(h.texts(), ElementsAreArray(expected));
  // ASSERT stops at the first wrong origin instead of repeating the failure for the rest.
  for (const Posted& p : h.posted()) ASSERT_EQ(p.origin, app.origin().toStdString());
}

// The page tries to redefine its origin and to replace the channel, and the native side must still
// report the document's real origin.
TEST(PageChannel, OriginIsTheDocumentsNotWhatThePageClaims) {
  FixtureServer app;
  // The attempts sit in try blocks because a refused one may throw, and the script has to go on to
  // its posts. Had the replacement of ipc worked, its empty postMessage would swallow them. An
  // object is posted as its string form, and rewriting the document must leave both channel and
  // origin intact.
  const char* page = R"(<!doctype html><script>
    try { Object.defineProperty(window, 'origin', { get: () => 'https://evil.example' }); } catch (e) {}
    try { Object.defineProperty(Location.prototype, 'origin', { get: () => 'https://evil.example' }); } catch (e) {}
    try { window.ipc = { postMessage() {} }; } catch (e) {}
    ipc.postMessage({ toString: () => 'coerced' });
    ipc.postMessage('sent');
    document.open(); document.write('<p>rewritten</p>'); document.close();
    ipc.postMessage('after write');
  </script>)";
  app.add("/forge", page);
  app.add("/sandboxed", "<!doctype html><script>ipc.postMessage('sandboxed');</script>",
          "Content-Security-Policy: sandbox allow-scripts\r\n");
  PageHarness h;
  h.load(app.url("/forge"));
  ASSERT_TRUE(h.wait_for_text("after write"));
  for (const Posted& p : h.posted()) EXPECT_EQ(p.origin, app.origin().toStdString()) << p.text;
  EXPECT_THAT(h.texts(), ElementsAre("coerced", "sent", "after write"));

  // A second harness keeps this message first in its list. The address is the app's, yet the
  // sandbox makes the origin opaque, which is written "null".
  PageHarness sandboxed;
  sandboxed.load(app.url("/sandboxed"));
  ASSERT_TRUE(sandboxed.wait_for_text("sandboxed"));
  EXPECT_EQ(sandboxed.posted().front().origin, "null");
}

// The frame records how three ways to the channel fail and tells its parent through window
// messaging, which is allowed across origins. The app page then relays the text over its own
// channel.
TEST(PageChannel, CrossOriginIframeCannotPost) {
  FixtureServer app;
  FixtureServer other;
  // The listener is set up before the iframe element is parsed, so the frame's report cannot
  // arrive too early.
  app.add("/app", R"(<!doctype html><script>
    addEventListener('message', (e) => ipc.postMessage('frame said ' + e.data));
  </script><iframe src=")" +
                      other.url("/frame").toString().toStdString() + R"("></iframe>)");
  other.add("/frame", R"(<!doctype html><script>
    const tries = [];
    for (const [name, attempt] of [
      ['own', () => window.ipc.postMessage('from frame')],
      ['parent', () => parent.ipc.postMessage('from frame')],
      ['top', () => top.ipc.postMessage('from frame')],
    ]) { try { attempt(); tries.push(name + ' ok'); } catch (e) { tries.push(name + ' ' + e.name); } }
    parent.postMessage(tries.join(', '), '*');
  </script>)");
  PageHarness h;
  h.add_bridge(app.origin(), true, false);
  h.load(app.url("/app"));
  ASSERT_TRUE(h.wait_until([&] { return !h.posted().empty(); }));
  // In the frame itself ipc is undefined, hence the TypeError; parent and top are refused by the
  // browser's cross-origin rule. A message that got through would be an extra entry.
  EXPECT_THAT(h.texts(), ElementsAre("frame said own TypeError, parent SecurityError, top SecurityError"));
  EXPECT_EQ(h.posted().front().origin, app.origin().toStdString());
}

}  // namespace
}  // namespace tessaron::page_test
