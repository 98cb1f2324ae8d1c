// The picker page in the real engine: its tiles, settings, keys and the
// messages it posts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <cmath>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "core/json.h"
#include "tests/page/page_clock.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Loads the picker's HTML with a configuration placed in a global variable, feeds it source lists
// through window.__pickerSources, and checks the tiles it draws and the messages it posts. open()
// installs the configuration first, then the HTML, and returns once the page has posted "ready";
// sources(), key() and clicks follow. posted_after_ready() gives everything since that message, so
// a test sees unwanted posts as well as expected ones. Tables whose cases need an untouched page
// call restart() before open(). This default offers two cameras, one without a label, and allows
// sound.
const Json kDefaultConfig = {
    {"audioSupported", true},
    {"devices", Json::array({{{"id", "cam-1"}, {"label", "Desk <b>Cam</b>"}}, {{"id", "cam-2"}, {"label", ""}}})},
    {"platform", "linux"},
    {"prefs", {{"audio", true}, {"fps", 30}, {"height", 720}}},
    {"requestedAudio", true},
};

// Two screens and three windows, one title carrying markup and a tiny
// 2 x 2 JPEG as the thumbnail of the first window.
const char* kThumb =
    "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIs"
    "IxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAACAAIBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAI"
    "AQEAAD8AKp//2Q==";

// Tests address these entries by index (2 is the editor, 3 the terminal, 4 the browser), so their
// order matters. Between them they cover a null app, a primary and a secondary screen, and a
// window with and without a thumbnail.
Json fixture_sources() {
  return Json::array({
      {{"id", "screen:7"},
       {"kind", "screen"},
       {"name", "Screen 2"},
       {"app", "DELL U2720Q"},
       {"pid", nullptr},
       {"width", 1920},
       {"height", 1080},
       {"primary", true},
       {"thumbnail", nullptr}},
      {{"id", "screen:3"},
       {"kind", "screen"},
       {"name", "Screen 1"},
       {"app", nullptr},
       {"pid", nullptr},
       {"width", 1280},
       {"height", 1024},
       {"primary", false},
       {"thumbnail", nullptr}},
      {{"id", "window:42"},
       {"kind", "window"},
       {"name", "<img src=x onerror=\"ipc.postMessage('pwned')\">notes"},
       {"app", "Text Editor"},
       {"pid", 300},
       {"width", 2560},
       {"height", 1440},
       {"primary", false},
       {"thumbnail", kThumb}},
      {{"id", "window:43"},
       {"kind", "window"},
       {"name", "Terminal"},
       {"app", nullptr},
       {"pid", 301},
       {"width", 800},
       {"height", 600},
       {"primary", false},
       {"thumbnail", nullptr}},
      {{"id", "window:44"},
       {"kind", "window"},
       {"name", "Browser"},
       {"app", "Web"},
       {"pid", 302},
       {"width", 1280},
       {"height", 720},
       {"primary", false},
       {"thumbnail", nullptr}},
  });
}

class PickerPage : public ::testing::Test {
 protected:
  // A new engine page for the next case of a table.
  void restart() {
    // The view goes first because it still shows the page that the old harness owns.
    view_.reset();
    harness_ = std::make_unique<PageHarness>();
  }
  void open(const Json& config = kDefaultConfig) {
    // The JSON text is pasted as a JavaScript literal and runs when the document is created, so
    // the page's own code finds the global already set.
    h().add_main_world_script("window.__TESSARON_PICKER = " + json_compact(config) + ";");
    view_ = show_page(h(), 732, 592);
    h().set_html(QString::fromStdString(std::string(asset("picker.html").value_or(""))), QUrl("app://picker/"));
    // This message is also where posted_after_ready() begins to collect.
    ASSERT_TRUE(h().wait_for_text(R"({"type":"ready"})"));
  }
  void sources(const Json& list) {
    // The list is passed as a JavaScript array, not as a string of JSON. run() returns after the
    // call has ended, so tiles() can read the result directly.
    h().run(QString::fromStdString("window.__pickerSources(" + json_compact(list) + ")"));
  }
  std::string text(const std::string& script) {
    return h().run(QString::fromStdString(script)).toString().toStdString();
  }
  // The tiles of the shown tab: "name|tooltip|badge|thumbnail" each.
  std::vector<std::string> tiles() {
    // Placeholders are left out, and textContent returns markup in a name as plain characters. A
    // tile without app, badge and image reads "Terminal|Terminal||false".
    const QVariantList list =
        h().run(R"(Array.from(document.querySelectorAll('#grid .tile:not(.placeholder)')).map((t) =>
        t.querySelector('.name').textContent + '|' + t.title + '|' +
        (t.querySelector('.badge') ? t.querySelector('.badge').textContent : '') + '|' + !!t.querySelector('img')))")
            .toList();
    std::vector<std::string> out;
    for (const QVariant& v : list) out.push_back(v.toString().toStdString());
    return out;
  }
  // The target is a JavaScript expression, evaluated anew at each call. The event bubbles, so
  // handlers on the target's ancestors see it too.
  void key(const std::string& target, const std::string& key) {
    h().run(QString::fromStdString(target + ".dispatchEvent(new KeyboardEvent('keydown', {key: '" + key +
                                   "', bubbles: true, cancelable: true}))"));
  }
  // Everything posted after "ready", once a marker posted now has arrived.
  std::vector<std::string> posted_after_ready() {
    static int n = 0;
    const std::string marker = "marker-" + std::to_string(++n);
    h().run(QString::fromStdString("window.ipc.postMessage('" + marker + "')"));
    EXPECT_TRUE(h().wait_for_text(marker));
    std::vector<std::string> out;
    bool after = false;
    for (const std::string& t : h().texts()) {
      // Earlier calls in the same test leave their markers in the record, so all of them are
      // skipped, not just the newest.
      if (t.rfind("marker-", 0) == 0) continue;
      // Pushing before testing for "ready" keeps that message itself out. Each call starts over
      // from it, so results add up over a test rather than showing only what is new.
      if (after) out.push_back(t);
      if (t == R"({"type":"ready"})") after = true;
    }
    return out;
  }

  // Declared before the view, so the view is destroyed first and never outlives its page.
  std::unique_ptr<PageHarness> harness_ = std::make_unique<PageHarness>();
  PageHarness& h() { return *harness_; }
  std::unique_ptr<QWebEngineView> view_;
};

TEST_F(PickerPage, ShowsPlaceholdersThenTheListedSourcesAsText) {
  open();
  EXPECT_EQ(text("document.title"), "Screen Share");
  // No list has been sent yet; placeholders stand in until one arrives.
  EXPECT_EQ(h().run("document.querySelectorAll('#grid .placeholder').length").toInt(), 6);
  EXPECT_EQ(text("document.querySelector('[role=tab][aria-selected=true]').textContent"), "Applications");

  // The first title holds an img tag whose error handler posts a message. Shown as text it does
  // nothing; parsed as HTML it would post, and the empty list expected at the end of this test
  // would fail. Tooltips add the app after a dash only where there is one, hence plain "Terminal".
  sources(fixture_sources());
  EXPECT_THAT(tiles(), ElementsAre("<img src=x onerror=\"ipc.postMessage('pwned')\">notes|"
                                   "<img src=x onerror=\"ipc.postMessage('pwned')\">notes \u2014 Text Editor||true",
                                   "Terminal|Terminal||false", "Browser|Browser \u2014 Web||false"));
  // Screens carry their size as a badge, with "Main" added for the primary one. Their tooltip is
  // the name alone, even when the source has an app value.
  h().run("document.querySelectorAll('[role=tab]')[1].click()");
  EXPECT_THAT(tiles(), ElementsAre("Screen 2|Screen 2|1920\u00d71080 \u00b7 Main|false",
                                   "Screen 1|Screen 1|1280\u00d71024|false"));
  // The second camera has an empty label, so the tile is named by its position: "Camera 2".
  h().run("document.querySelectorAll('[role=tab]')[2].click()");
  EXPECT_THAT(tiles(), ElementsAre("Desk <b>Cam</b>|Desk <b>Cam</b>||false", "Camera 2|Camera 2||false"));
  EXPECT_THAT(posted_after_ready(), ElementsAre());
}

// A thumbnail of `width` x `height` pixels as the lister makes them.
std::string jpeg_data_url(int width, int height) {
  // The format has no alpha channel, which JPEG couldn't store anyway. The buffer writes straight
  // into the byte array, which is then encoded as base64.
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(0x20, 0x80, 0xE0));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 70);
  return "data:image/jpeg;base64," + bytes.toBase64().toStdString();
}

// The thumbnail is scaled to fit the tile's 16:9 box whole: drawn inside
// it, touching two of its sides, with its own aspect ratio.
TEST_F(PickerPage, ThumbnailsFitTheirBoxWithoutCropping) {
  open();
  // A square, a shape wider than 16:9 (320 / 100 = 3.2) and one much taller (60 / 180 = 0.33), so
  // both the height and the width get to be the limiting side.
  const struct {
    const char* id;
    int width, height;
  } cases[] = {{"window:1", 180, 180}, {"window:2", 320, 100}, {"window:3", 60, 180}};
  Json list = Json::array();
  for (const auto& c : cases) {
    // The source is four times the thumbnail in both directions, so the two agree on the aspect
    // ratio.
    list.push_back({{"id", c.id},
                    {"kind", "window"},
                    {"name", c.id},
                    {"app", nullptr},
                    {"pid", 1},
                    {"width", c.width * 4},
                    {"height", c.height * 4},
                    {"primary", false},
                    {"thumbnail", jpeg_data_url(c.width, c.height)}});
  }
  sources(list);
  // Images decode after the tiles are drawn, and naturalWidth is 0 until then; measuring earlier
  // would divide by zero in the script below.
  ASSERT_TRUE(h().wait_until([&] {
    return h().run(
                  "Array.from(document.querySelectorAll('#grid img')).filter((i) => i.complete && i.naturalWidth)"
                  ".length")
               .toInt() == 3;
  }));
  // Where the image's pixels land: object-fit and object-position applied to its box.
  const QVariantList boxes = h().run(R"(Array.from(document.querySelectorAll('#grid .tile')).map((tile) => {
      const img = tile.querySelector('img'), thumb = tile.querySelector('.thumb');
      const r = img.getBoundingClientRect(), t = thumb.getBoundingClientRect();
      let w = r.width, h = r.height;
      const fit = getComputedStyle(img).objectFit;
      if (fit === 'contain' || fit === 'scale-down') {
        const s = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight, fit === 'scale-down' ? 1 : Infinity);
        w = img.naturalWidth * s;
        h = img.naturalHeight * s;
      }
      return [r.left + (r.width - w) / 2, r.top + (r.height - h) / 2, w, h, t.left, t.top, t.width, t.height];
    }))")
                                 .toList();
  // Stops here on a wrong count, because the loop indexes three entries.
  ASSERT_EQ(boxes.size(), 3);
  for (int i = 0; i < 3; ++i) {
    // The first four numbers are the drawn image's left, top, width and height, the last four
    // those of its box.
    const QVariantList b = boxes[i].toList();
    const double x = b[0].toDouble(), y = b[1].toDouble(), w = b[2].toDouble(), hgt = b[3].toDouble();
    const double tx = b[4].toDouble(), ty = b[5].toDouble(), tw = b[6].toDouble(), th = b[7].toDouble();
    SCOPED_TRACE(cases[i].id);
    EXPECT_NEAR(tw / th, 16.0 / 9.0, 0.02) << "the box is 16:9";
    // Half a pixel of slack on each edge allows for rounding in layout.
    EXPECT_GE(x, tx - 0.5);
    EXPECT_GE(y, ty - 0.5);
    EXPECT_LE(x + w, tx + tw + 0.5) << "cut at the right";
    EXPECT_LE(y + hgt, ty + th + 0.5) << "cut at the bottom";
    // Staying inside the box isn't enough, as a tiny image would do so too: one side must match
    // the box to within a pixel. The square one fills the height and the 320 x 100 one the width.
    EXPECT_TRUE(std::abs(w - tw) < 1 || std::abs(hgt - th) < 1) << "scaled to fit: " << w << "x" << hgt;
    EXPECT_NEAR(w / hgt, double(cases[i].width) / cases[i].height, 0.02) << "not stretched";
  }
}

TEST_F(PickerPage, EmptyTabsSayWhy) {
  open({{"audioSupported", true},
        {"devices", Json::array()},
        {"prefs", {{"audio", false}, {"fps", 30}, {"height", 720}}}});
  // An empty list is still an answer: it replaces the placeholders with an explanation, which a
  // page without any list doesn't show.
  sources(Json::array());
  // innerText puts line breaks between blocks, so runs of white space are folded into single
  // spaces before comparing.
  const char* grid = "document.getElementById('grid').innerText.replace(/\\s+/g, ' ').trim()";
  struct Case {
    int tab;
    std::string shown;
  };
  const Case cases[] = {
      {0, "No applications Open the app you want to share. Minimized windows can't be shared."},
      {1, "No screens Tessaron can't see a screen to share."},
      {2, "No devices Connect a camera or capture card to share it."},
  };
  for (const Case& c : cases) {
    h().run(QString("document.querySelectorAll('[role=tab]')[%1].click()").arg(c.tab));
    EXPECT_EQ(text(grid), c.shown);
  }
}

TEST_F(PickerPage, LaterListsKeepEarlierThumbnailsAndWrongArgumentsAreIgnored) {
  open();
  sources(fixture_sources());
  // Starts as a fresh copy of the first list, so the three edits below are the only differences.
  Json later = fixture_sources();
  later[2]["thumbnail"] = nullptr;  // the editor lost its thumbnail this time
  later[3]["thumbnail"] = kThumb;   // the terminal got one
  later.erase(later.begin() + 4);   // the browser closed
  sources(later);
  // The editor keeps the image from the first list although the second has null, the terminal
  // gains one, and the browser's tile goes.
  EXPECT_THAT(tiles(), ElementsAre(::testing::EndsWith("|true"), "Terminal|Terminal||true"));
  // A string, null and an object that merely has a length are not arrays. Had one been taken as an
  // empty list, the two tiles would be gone.
  h().run("window.__pickerSources('[]'); window.__pickerSources(null); window.__pickerSources({length: 0})");
  EXPECT_EQ(tiles().size(), 2u);
}

TEST_F(PickerPage, ChoosingATilePostsOnePickOnly) {
  struct Case {
    int tab;
    int tile;
    std::string pick;
  };
  // Width comes from the source and height from the settings: an 800 x 600 window with a preferred
  // height of 720 posts 800 and 720, with the true size in sourceWidth and sourceHeight. A device
  // posts no width or source size, and its audio is false although the setting is true. The texts
  // are compared whole, so key order counts.
  const Case cases[] = {
      {0, 1,
       R"({"type":"pick","kind":"window","id":"window:43","name":"Terminal","width":800,"height":720,)"
       R"("sourceWidth":800,"sourceHeight":600,"fps":30,"audio":true})"},
      {1, 0,
       R"({"type":"pick","kind":"screen","id":"screen:7","name":"Screen 2","width":1920,"height":720,)"
       R"("sourceWidth":1920,"sourceHeight":1080,"fps":30,"audio":true})"},
      {2, 0, R"({"type":"pick","kind":"device","id":"cam-1","height":720,"fps":30,"audio":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    // A page posts one pick in its life, so each case needs a new one.
    restart();
    open();
    sources(fixture_sources());
    h().run(QString("document.querySelectorAll('[role=tab]')[%1].click()").arg(c.tab));
    h().run(QString("document.querySelectorAll('#grid .tile')[%1].click()").arg(c.tile));
    // From here on a second tile, the close button and Escape are tried in turn; after a pick none
    // of them may post another message.
    h().run("document.querySelectorAll('#grid .tile')[0].click()");
    h().run("document.getElementById('close').click()");
    key("window", "Escape");
    EXPECT_THAT(posted_after_ready(), ElementsAre(c.pick));
  }
}

TEST_F(PickerPage, OnWaylandTheDesktopsOwnChooserHasATilePerKind) {
  Json config = kDefaultConfig;
  // With a portal entry the page adds a tile that leaves the choice to the desktop. The ordinary
  // list is still sent, to show which of its sources remain.
  config["portal"] = {{"screen", true}, {"window", true}};
  struct Case {
    int tab;
    std::vector<std::string> tiles;
    std::string pick;  // of the first tile
  };
  // Picks of the system tiles carry no width or source size, unlike those of listed sources. The
  // settings' height, 720, and fps, 30, are posted as usual.
  const Case cases[] = {
      // The system's windows first, then XWayland's, which keep their thumbnails.
      {0,
       {"Choose a window|Choose a window||false",
        "<img src=x onerror=\"ipc.postMessage('pwned')\">notes|<img src=x onerror=\"ipc.postMessage('pwned')\">notes "
        "\u2014 Text Editor||true",
        "Terminal|Terminal||false", "Browser|Browser \u2014 Web||false"},
       // Its window's process is unknown: no sound, whatever the switch says.
       R"({"type":"pick","kind":"window","id":"system:window","name":"Choose a window","height":720,"fps":30,)"
       R"("audio":false})"},
      // XWayland's root shows no Wayland window: only the desktop's tile.
      {1,
       {"Choose a screen|Choose a screen||false"},
       R"({"type":"pick","kind":"screen","id":"system:screen","name":"Choose a screen","height":720,"fps":30,)"
       R"("audio":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    restart();
    open(config);
    sources(fixture_sources());
    h().run(QString("document.querySelectorAll('[role=tab]')[%1].click()").arg(c.tab));
    EXPECT_THAT(tiles(), ElementsAreArray(c.tiles));
    // The first .system-text in the grid belongs to the desktop's own tile, which comes before any
    // listed window.
    EXPECT_EQ(text("document.querySelector('#grid .tile .system-text').textContent"),
              c.tab == 0 ? "Your desktop asks which window" : "Your desktop asks which screen");
    h().run("document.querySelectorAll('#grid .tile')[0].click()");
    EXPECT_THAT(posted_after_ready(), ElementsAre(c.pick));
  }
  // The sound row says it.
  EXPECT_THAT(text("Array.from(document.querySelectorAll('#panel .note')).map((n) => n.textContent).join(' ')"),
              ::testing::HasSubstr("A window chosen in your desktop's dialog shares no sound."));
}

TEST_F(PickerPage, TheDesktopsScreenTileNeedsNoListAndTheOthersStayWithout) {
  // Before any list: the screen tile is there at once, the window tab
  // waits for its list below the desktop's tile.
  Json config = kDefaultConfig;
  config["portal"] = {{"screen", true}, {"window", true}};
  open(config);
  EXPECT_THAT(tiles(), ElementsAre("Choose a window|Choose a window||false"));
  // The desktop's tile doesn't replace the placeholders: all six are still there, since the X
  // windows haven't been listed yet.
  EXPECT_EQ(h().run("document.querySelectorAll('#grid .placeholder').length").toInt(), 6);
  h().run("document.querySelectorAll('[role=tab]')[1].click()");
  EXPECT_THAT(tiles(), ElementsAre("Choose a screen|Choose a screen||false"));
  // A desktop that offers windows only leaves the X11 screens listed.
  restart();
  // Only the screen entry changes, so the listed screens come back in place of the system tile.
  config["portal"] = {{"screen", false}, {"window", true}};
  open(config);
  sources(fixture_sources());
  h().run("document.querySelectorAll('[role=tab]')[1].click()");
  EXPECT_THAT(tiles(), ElementsAre("Screen 2|Screen 2|1920\u00d71080 \u00b7 Main|false",
                                   "Screen 1|Screen 1|1280\u00d71024|false"));
}

TEST_F(PickerPage, SettingsPostPrefsAndTheSummaryFollows) {
  open({{"audioSupported", true},
        {"devices", Json::array()},
        {"prefs", {{"audio", false}, {"fps", 60}, {"height", 720}}},
        {"requestedAudio", true}});
  const char* summary = "document.getElementById('summary').textContent";
  // 60 fps at 720p goes by the name "Smoother Video". The saved audio setting is false, so the
  // summary says muted although sound is supported and requested.
  EXPECT_EQ(text(summary), "Smoother Video\u00b7720p\u00b760fps\u00b7Stream Muted");
  h().run("document.getElementById('settings-button').click()");
  EXPECT_FALSE(h().run("document.getElementById('panel').hidden").toBool());
  // Each click posts the full set of settings, not just the changed one. The values build up:
  // height 2160 first, then fps 15, then audio true.
  h().run("document.querySelector('#panel [data-value=\"2160\"]').click()");
  h().run("document.querySelector('#panel [data-value=\"15\"]').click()");
  h().run("document.getElementById('sound').click()");
  EXPECT_EQ(text(summary), "Better Readability\u00b7Source\u00b715fps\u00b7Stream Sound");
  // The height 2160 is labelled "Source" instead of "2160p", here and in the summary.
  EXPECT_EQ(text("document.querySelector('#panel [aria-checked=true][data-value=\"2160\"]').textContent"), "Source");
  EXPECT_THAT(posted_after_ready(), ElementsAre(R"({"type":"prefs","height":2160,"fps":60,"audio":false})",
                                                R"({"type":"prefs","height":2160,"fps":15,"audio":false})",
                                                R"({"type":"prefs","height":2160,"fps":15,"audio":true})"));
  // A click elsewhere closes the panel.
  h().run("document.getElementById('summary').click()");
  EXPECT_TRUE(h().run("document.getElementById('panel').hidden").toBool());
}

TEST_F(PickerPage, SoundIsOfferedOnlyWhenTheSystemAndTheRequestAllowIt) {
  struct Case {
    Json audio_supported;
    Json requested;
    bool disabled;
    std::string note;
    std::string sound;
  };
  // Sound needs both flags. Where one is false the switch is locked, and the note tells which of
  // the two is the reason.
  const Case cases[] = {
      {true, true, false, "An app's own sound, or everything but Tessaron for a screen.", "Stream Sound"},
      {true, false, true, "This stream doesn't take sound.", "Stream Muted"},
      {false, true, true, "Sharing sound isn't available on this system.", "Stream Muted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    restart();
    // The saved audio setting is true in all three cases, so "Stream Muted" can only come from the
    // flags. 1080p at 30 fps matches neither named preset and reads "Custom".
    open({{"audioSupported", c.audio_supported},
          {"devices", Json::array()},
          {"prefs", {{"audio", true}, {"fps", 30}, {"height", 1080}}},
          {"requestedAudio", c.requested}});
    EXPECT_EQ(h().run("document.getElementById('sound').disabled").toBool(), c.disabled);
    EXPECT_EQ(text("document.querySelector('#panel .note').textContent"), c.note);
    EXPECT_EQ(text("document.querySelector('#summary .sound').textContent"), c.sound);
    EXPECT_EQ(text("document.getElementById('summary').textContent"), "Custom\u00b71080p\u00b730fps\u00b7" + c.sound);
    // A disabled button ignores click(), so the locked cases post nothing. In the open case the
    // switch goes from true to false and the settings are posted.
    h().run("document.getElementById('sound').click()");
    EXPECT_THAT(posted_after_ready(),
                c.disabled ? std::vector<std::string>{}
                           : std::vector<std::string>{R"({"type":"prefs","height":1080,"fps":30,"audio":false})"});
  }
}

TEST_F(PickerPage, ArrowKeysWalkTheTabsAndEscapeClosesThePanelThenCancels) {
  open();
  sources(fixture_sources());
  const char* selected = "document.querySelector('[role=tab][aria-selected=true]').textContent";
  const char* focused = "document.activeElement.textContent";
  // Kept as an expression rather than an element, so each key goes to the tab that is selected at
  // that moment.
  const char* tab = "document.querySelector('[role=tab][aria-selected=true]')";
  // The selection wraps at both ends: right from Devices leads to Applications, and left from
  // there back to Devices. Enter on the selected tab changes nothing.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"ArrowRight", "Entire Screen"}, {"ArrowRight", "Devices"},      {"ArrowRight", "Applications"},
      {"ArrowLeft", "Devices"},        {"ArrowLeft", "Entire Screen"}, {"Enter", "Entire Screen"},
  };
  for (const auto& [k, expected] : steps) {
    SCOPED_TRACE(k + " -> " + expected);
    key(tab, k);
    EXPECT_EQ(text(selected), expected);
    // Focus must move along with the selection, or the next arrow key of a real user would go to
    // the old tab.
    EXPECT_EQ(text(focused), expected);
  }
  // The walk ends on Entire Screen, and the fixture has two screens, so the grid has followed the
  // keys.
  EXPECT_EQ(h().run("document.querySelectorAll('#grid .tile').length").toInt(), 2);
  // defaultPrevented is true only if the page cancelled the event, which keeps the browser's
  // context menu from opening.
  EXPECT_TRUE(h().run("(() => { const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
                      " document.body.dispatchEvent(e); return e.defaultPrevented; })()")
                  .toBool());

  h().run("document.getElementById('settings-button').click()");
  // With the panel open, Escape closes just the panel, and the check below proves that no cancel
  // was posted.
  key("window", "Escape");
  EXPECT_TRUE(h().run("document.getElementById('panel').hidden").toBool());
  EXPECT_THAT(posted_after_ready(), ElementsAre());
  key("window", "Escape");
  // The second press after the panel has closed must stay silent: the page posts cancel once.
  key("window", "Escape");
  EXPECT_THAT(posted_after_ready(), ElementsAre(R"({"type":"cancel"})"));
}

TEST_F(PickerPage, RedrawingKeepsTheFocusedTile) {
  open();
  sources(fixture_sources());
  // Index 1 on the Applications tab is the terminal, window:43.
  h().run("document.querySelectorAll('#grid .tile')[1].focus()");
  Json later = fixture_sources();
  // The editor and the browser trade places around the terminal, which makes the page redraw with
  // a changed order.
  std::swap(later[2], later[4]);
  sources(later);
  // If the redraw dropped the focus, the active element would be the body, which has no such id,
  // and the text would come back empty.
  EXPECT_EQ(text("document.activeElement.dataset.id"), "window:43");
}

}  // namespace
}  // namespace tessaron::page_test
