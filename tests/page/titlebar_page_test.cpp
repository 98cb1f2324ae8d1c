// The bridge's title bar in the real engine, in a window-sized view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/page/page_clock.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// An app whose top bar is 48 px high, with controls in it, above content.
constexpr char kAppWithBar[] = R"(<!doctype html><style>
  html, body { margin: 0; height: 100%; }
  #app-mount, .layer { height: 100%; }
  .layer { background: rgb(200, 200, 200); }
  .bar { height: 48px; display: flex; background: rgb(30, 31, 34); }
  #space { flex: 1; }
</style><body><div id="app-mount"><div class="layer">
  <div class="bar" id="bar"><span id="space">Channel</span><button id="button">B</button><a id="link" href="#x">L</a>
  <div id="tab" tabindex="0">T</div><div id="role" role="button">R</div></div>
  <div id="content">content</div>
</div></div></body>)";

// No #app-mount at all: the page gets our own thin bar.
constexpr char kNoAppMount[] = R"(<!doctype html><style>body { margin: 0; background: #fff; }</style>
<body><p id="text">no app here</p></body>)";

// A full-height wrapper starting at the top, holding only a thin strip: no
// element here is a bar, and the wrapper must not be taken for one.
constexpr char kFullHeightWrapper[] = R"(<!doctype html><style>
  html, body { margin: 0; height: 100%; }
  #app-mount, #wrap { height: 100%; }
  #wrap { background: #fff; }
  #strip { height: 10px; }
</style><body><div id="app-mount"><div id="wrap"><div id="strip"></div></div></div></body>)";

// Each test opens one HTML page in a view, acts on it with scripts, and judges the result by the
// page's computed state and by the texts that reach the harness. Call open first: it creates the
// view and loads the page. A check that nothing was posted goes through posted_since or press,
// which end with a marker, so a late message cannot be missed.
class TitleBar : public ::testing::Test {
 protected:
  void open(const char* html, bool native_title_bar = false) {
    app_.add("/app", html);
    h_.add_main_world_script(kFakeClock);
    h_.add_bridge(app_.origin(), native_title_bar, false);
    view_ = show_page(h_);
    ASSERT_TRUE(h_.open(app_.url("/app")));
    // With a native title bar the page gets no bar of ours, so there is no ready message to wait
    // for. Otherwise ready means that the first style has been posted too.
    if (!native_title_bar) {
      ASSERT_TRUE(h_.wait_for_text(R"({"type":"titlebar:ready"})"));
      // The press coordinates in the tests rest on this size: x = 797 is 3 px from the right edge
      // and y = 598 is 2 px from the bottom.
      EXPECT_EQ(h_.run("innerWidth + 'x' + innerHeight").toString(), "800x600");
    }
  }

  // The result is read as a string, so scripts wrap booleans and numbers in String() and the tests
  // compare with "true" or "32".
  std::string js(const std::string& script) { return h_.run(QString::fromStdString(script)).toString().toStdString(); }

  // Everything posted after `before`, once a marker posted now has arrived.
  std::vector<std::string> posted_since(std::size_t before) {
    // Static, so that no marker repeats. A reused text would already be among the harness's texts,
    // and finding it would prove nothing about the latest posts.
    static int n = 0;
    const std::string marker = "marker-" + std::to_string(++n);
    js("window.ipc.postMessage('" + marker + "')");
    EXPECT_TRUE(h_.wait_for_text(marker));
    auto texts = h_.texts();
    // The marker was posted last, so dropping the final entry leaves just what the action caused,
    // and an empty list if it caused nothing. `before` must be taken ahead of the action.
    std::vector<std::string> out(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
    out.pop_back();
    return out;
  }

  // A primary-button press at (x, y) on whatever is there; what it posted.
  std::vector<std::string> press(int x, int y, int detail = 1, const std::string& on = "") {
    const std::size_t before = h_.texts().size();
    // With `on` set, the event goes straight to that element while the coordinates stay as given.
    // This lets a test vary the target alone. `detail` is the click count, so 2 stands for the
    // second press of a double click.
    const std::string target = on.empty()
                                   ? "document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) + ")"
                                   : "document.querySelector('" + on + "')";
    js(target +
       ".dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true, clientX: " + std::to_string(x) +
       ", clientY: " + std::to_string(y) + ", button: 0, detail: " + std::to_string(detail) + "}))");
    return posted_since(before);
  }

  // `focused` stays true, so the tests vary only the other two. receive_state(false, true) sends
  // {fullscreen: false, maximized: true, focused: true}.
  void receive_state(bool fullscreen, bool maximized) {
    js(std::string("__tessaronDesktopReceive('titlebar', {fullscreen: ") + (fullscreen ? "true" : "false") +
       ", maximized: " + (maximized ? "true" : "false") + ", focused: true})");
  }

  // Holds the style messages since the page opened, oldest first. It does not wait, so the caller
  // must make sure that the expected message has already arrived.
  std::vector<std::string> styles() {
    std::vector<std::string> out;
    for (const std::string& t : h_.texts())
      if (t.find(R"("type":"titlebar:style")") != std::string::npos) out.push_back(t);
    return out;
  }

  // Members are destroyed in reverse order: the view goes first, then the harness it was made
  // from, then the server.
  FixtureServer app_;
  PageHarness h_;
  std::unique_ptr<QWebEngineView> view_;
};

using Posts = std::vector<std::string>;
const std::string kDrag = R"({"type":"window:drag"})";
const std::string kMaximize = R"({"type":"window:maximize"})";
// Posts are compared as exact text, so the key order counts: "edge" stands before "type" here, as
// in the message the page sends.
std::string resize(const std::string& edge) { return R"({"edge":")" + edge + R"(","type":"window:resize"})"; }

TEST_F(TitleBar, TakesTheAppsOwnBarAndPadsItForTheButtons) {
  open(kAppWithBar);
  EXPECT_EQ(js("String(document.getElementById('bar').hasAttribute('data-tessaron-drag'))"), "true");
  EXPECT_EQ(js("String(document.documentElement.hasAttribute('data-tessaron-own-bar'))"), "false");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('tessaron-titlebar')).display"), "none");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('bar')).paddingRight"), "138px");
  // The app's own bar serves as the title bar, so the body is not moved down. Without an app bar
  // it starts at 32 instead.
  EXPECT_EQ(js("String(document.body.getBoundingClientRect().top)"), "0");
  EXPECT_EQ(js("document.documentElement.dataset.tessaronTitlebar + ' ' + "
               "document.documentElement.dataset.tessaronPlatform"),
            "overlay linux");
  // Each button gives action:label:tabIndex:path. A tabIndex of -1 keeps the buttons out of the
  // page's Tab order.
  EXPECT_EQ(js("[...document.querySelectorAll('#tessaron-window-controls button')].map(b => "
               "b.dataset.action + ':' + b.getAttribute('aria-label') + ':' + b.tabIndex + ':' + "
               "b.querySelector('path').getAttribute('d')).join(' ')"),
            "minimize:Minimize:-1:M0 5h10 maximize:Maximize:-1:M.5.5h9v9h-9z close:Close:-1:M0 0l10 10M10 0L0 10");
  // The colour is the bar's own background in hex: rgb(30, 31, 34) is 1e, 1f, 22. Comparing the
  // whole list also shows that loading posts just one style.
  EXPECT_EQ(styles(), (Posts{R"({"height":48,"color":"#1e1f22","symbolColor":"#b5bac1","type":"titlebar:style"})"}));
  // The style comes first, then the one "ready".
  EXPECT_EQ(h_.texts().back(), R"({"type":"titlebar:ready"})");
}

TEST_F(TitleBar, WithoutAnAppShowsItsOwnBarAndMovesTheBodyBelow) {
  open(kNoAppMount);
  EXPECT_EQ(js("String(document.documentElement.hasAttribute('data-tessaron-own-bar'))"), "true");
  EXPECT_EQ(js("(s => s.display + ' ' + s.height)(getComputedStyle(document.getElementById('tessaron-titlebar')))"),
            "flex 32px");
  EXPECT_EQ(js("document.getElementById('tessaron-titlebar').textContent"), "Tessaron");
  EXPECT_EQ(js("String(document.body.getBoundingClientRect().top)"), "32");
  EXPECT_EQ(styles(), (Posts{R"({"height":32,"color":"#ffffff","symbolColor":"#313338","type":"titlebar:style"})"}));
  // Our bar is a drag area too.
  EXPECT_EQ(press(400, 10), Posts{kDrag});
  EXPECT_EQ(press(400, 10, 2), Posts{kMaximize});
}

TEST_F(TitleBar, AFullHeightWrapperIsNeverTheBar) {
  open(kFullHeightWrapper);
  EXPECT_EQ(js("String(document.getElementById('wrap').hasAttribute('data-tessaron-drag'))"), "false");
  // Counting over the whole document rules out the 10 px strip and the mount element as well as
  // the wrapper.
  EXPECT_EQ(js("String(document.querySelectorAll('[data-tessaron-drag]').length)"), "0");
  EXPECT_EQ(js("String(document.documentElement.hasAttribute('data-tessaron-own-bar'))"), "true");
  // This point lies below our 32 px bar, on the wrapper. Had the wrapper been taken for the bar,
  // the press would post a drag.
  EXPECT_EQ(press(400, 200), Posts{});
}

TEST_F(TitleBar, PressesNearTheEdgesResizeAndOnTheBarDrag) {
  open(kAppWithBar);
  struct Case {
    int x, y;
    Posts posted;
  };
  // The cases close in on the width of the resize zone: 3 px from a side still resizes, 5 px no
  // longer does. So (400, 2) is North but (400, 5) drags the bar, and (400, 598) is South but
  // (400, 595) is plain content. Near two edges at once the corner wins, as at (3, 3).
  const std::vector<Case> cases = {
      {3, 3, {resize("NorthWest")}},
      {400, 2, {resize("North")}},
      {797, 2, {resize("NorthEast")}},
      {3, 300, {resize("West")}},
      {797, 300, {resize("East")}},
      {2, 597, {resize("SouthWest")}},
      {400, 598, {resize("South")}},
      {797, 598, {resize("SouthEast")}},
      {400, 5, {kDrag}},
      {5, 20, {kDrag}},
      {400, 300, {}},
      {400, 595, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(press(c.x, c.y), c.posted);
  }
  // The edge cursor follows the pointer and is cleared once it leaves.
  js("document.dispatchEvent(new MouseEvent('mousemove', {clientX: 3, clientY: 3}))");
  EXPECT_EQ(js("document.documentElement.style.cursor"), "nwse-resize");
  js("document.dispatchEvent(new MouseEvent('mousemove', {clientX: 797, clientY: 300}))");
  EXPECT_EQ(js("document.documentElement.style.cursor"), "ew-resize");
  js("document.dispatchEvent(new MouseEvent('mousemove', {clientX: 400, clientY: 300}))");
  EXPECT_EQ(js("document.documentElement.style.cursor"), "");
}

TEST_F(TitleBar, PressesOnControlsInTheBarDoNothing) {
  open(kAppWithBar);
  // All presses use the same point, inside the bar and far from the edges, so only the target can
  // make them do nothing.
  for (const char* on : {"#button", "#link", "#tab", "#role", "#tessaron-window-controls button"}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(press(400, 20, 1, on), Posts{});
  }
  // The counter-check: the same position on plain bar text does act, here as a double press.
  EXPECT_EQ(press(400, 20, 2, "#space"), Posts{kMaximize});
  const std::size_t before = h_.texts().size();
  for (const char* action : {"minimize", "maximize", "close"})
    js(std::string("document.querySelector('#tessaron-window-controls [data-action=\"") + action + "\"]').click()");
  // click() fires no mousedown, so these posts come from the buttons' click handling, one for each
  // button and in order.
  EXPECT_EQ(posted_since(before),
            (Posts{R"({"type":"window:minimize"})", R"({"type":"window:maximize"})", R"({"type":"window:close"})"}));
}

TEST_F(TitleBar, MaximisedShowsRestoreAndEdgesDrag) {
  open(kAppWithBar);
  receive_state(false, true);
  EXPECT_EQ(js("(b => b.getAttribute('aria-label') + ' ' + b.querySelector('path').getAttribute('d'))("
               "document.querySelector('[data-action=maximize]'))"),
            "Restore M2.5 2.5h7v7h-7zM.5 7.5v-7h7");
  // While maximised the edges no longer resize. The corner then counts as part of the bar and
  // drags, but the left edge beside the content does nothing.
  EXPECT_EQ(press(3, 3), Posts{kDrag});
  EXPECT_EQ(press(3, 300), Posts{});
  receive_state(false, false);
  EXPECT_EQ(js("document.querySelector('[data-action=maximize]').getAttribute('aria-label')"), "Maximize");
  EXPECT_EQ(press(3, 3), Posts{resize("NorthWest")});
}

TEST_F(TitleBar, FullScreenHidesTheButtonsAndDropsThePadding) {
  open(kAppWithBar);
  receive_state(true, false);
  EXPECT_EQ(js("String(document.documentElement.hasAttribute('data-tessaron-fullscreen'))"), "true");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('tessaron-window-controls')).display"), "none");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('bar')).paddingRight"), "0px");
  // Full screen turns the resize edges off as well, yet the bar still posts a drag.
  EXPECT_EQ(press(3, 3), Posts{kDrag});
  EXPECT_EQ(press(797, 300), Posts{});
  receive_state(false, false);
  EXPECT_EQ(js("getComputedStyle(document.getElementById('tessaron-window-controls')).display"), "flex");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('bar')).paddingRight"), "138px");
}

TEST_F(TitleBar, ButtonColourFollowsTheBarsBackground) {
  open(kAppWithBar);
  js("window.__clock.sync()");  // re-measures now run inside the call that asks for them
  struct Case {
    const char* bar;
    const char* layer;  // the bar's parent
    const char* color;
    const char* symbol;
  };
  // The symbol colour flips between 150 and 151 on a grey bar. A bar with alpha 0.6 is reported
  // with its own colour, not blended with the white parent: 0, 128, 255 gives #0080ff. At alpha
  // 0.3 the parent's 200 is used, which is c8. With both transparent the result is #1e1f22.
  const Case cases[] = {
      {"rgb(255, 255, 255)", "rgb(200, 200, 200)", "#ffffff", "#313338"},
      {"rgb(150, 150, 150)", "rgb(200, 200, 200)", "#969696", "#b5bac1"},  // exactly 150 is still dark
      {"rgb(151, 151, 151)", "rgb(200, 200, 200)", "#979797", "#313338"},
      {"rgba(0, 128, 255, 0.6)", "rgb(255, 255, 255)", "#0080ff", "#b5bac1"},
      {"rgba(255, 0, 0, 0.3)", "rgb(200, 200, 200)", "#c8c8c8", "#313338"},  // too thin: the parent's
      {"transparent", "transparent", "#1e1f22", "#b5bac1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    js(std::string("document.getElementById('bar').style.background = '") + c.bar + "';" +
       "document.querySelector('.layer').style.background = '" + c.layer + "';" +
       "window.dispatchEvent(new Event('resize'))");
    const std::string want = std::string(R"({"height":48,"color":")") + c.color + R"(","symbolColor":")" + c.symbol +
                             R"(","type":"titlebar:style"})";
    // Each case differs from the one before it, so each must add a post. An unchanged style would
    // not be sent again.
    EXPECT_EQ(styles().back(), want);
    EXPECT_EQ(js("getComputedStyle(document.documentElement).getPropertyValue('--tessaron-bar-fg').trim()"), c.symbol);
  }
}

TEST_F(TitleBar, SameMeasurementIsPostedOnce) {
  open(kAppWithBar);
  js("window.__clock.sync()");
  const std::size_t first = styles().size();
  ASSERT_EQ(first, 1u);
  js("window.dispatchEvent(new Event('resize')); window.dispatchEvent(new Event('resize'))");
  js("document.getElementById('content').appendChild(document.createElement('i'))");  // a re-measure, same style
  // The result is dropped; the call serves as a wait. Without it a second style might merely be
  // late when the count is read.
  posted_since(h_.texts().size());
  EXPECT_EQ(styles().size(), first);
  // Only the height changes, from 48 to 40, which is enough for exactly one new post.
  js("document.getElementById('bar').style.height = '40px'; window.dispatchEvent(new Event('resize'))");
  posted_since(h_.texts().size());
  ASSERT_EQ(styles().size(), first + 1);
  EXPECT_EQ(styles().back(), R"({"height":40,"color":"#1e1f22","symbolColor":"#b5bac1","type":"titlebar:style"})");
}

TEST_F(TitleBar, NativeFrameGetsNoBar) {
  open(kAppWithBar, true);
  // The three checks are joined with "or", so "false" means that bar, buttons and attribute are
  // all absent.
  EXPECT_EQ(js("String(!!document.getElementById('tessaron-titlebar') || "
               "!!document.getElementById('tessaron-window-controls') || "
               "document.documentElement.hasAttribute('data-tessaron-titlebar'))"),
            "false");
  // With our own bar this press would post a NorthWest resize.
  EXPECT_EQ(press(3, 3), Posts{});
}

}  // namespace
}  // namespace tessaron::page_test
