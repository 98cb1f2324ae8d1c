// The updater page in the real engine: what each state shows, the notes as
// text, the countdown and the auto-close on a clock the test moves, the
// speed from the progress samples, and the messages its controls post.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "core/json.h"
#include "tests/page/page_clock.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// A double, so products and fractions stay exact in the states sent: 200 * kMB * 255 / 256 is
// 199.21875 MB.
constexpr double kMB = 1048576;

// type_message("ready") gives {"type":"ready"}. The tests compare whole strings, so the page has
// to post exactly this text, without spaces.
std::string type_message(const char* type) { return std::string(R"({"type":")") + type + "\"}"; }

// Each test gets a fresh page whose time moves only through advance(). push() feeds it states the
// way the application would, and the other helpers read the result back out of the document as
// text.
class UpdaterPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added before set_html() loads the page, so window.__clock is in place when the page's own
    // script first runs.
    h_.add_main_world_script(kFakeClock);
    view_ = show_page(h_, 380, 470);
    h_.set_html(QString::fromStdString(std::string(*asset("updater.html"))), QUrl("app://updater/"));
    // push() calls window.__updater directly, so the tests must not start until the page has both
    // loaded and defined it.
    ASSERT_TRUE(h_.wait_until([&] {
      return h_.run("document.readyState === 'complete' && typeof window.__updater === 'function'").toBool();
    }));
    // The page posts this by itself after loading. Waiting for it here keeps it from turning up
    // later among the messages a test counts from an index.
    ASSERT_TRUE(h_.wait_for_text(type_message("ready")));
  }

  // The result goes through a QVariant, where an undefined value turns into empty text. Scripts
  // whose result isn't a string wrap it in String(), so that "undefined" can be told from "".
  std::string js(const std::string& script) { return h_.run(QString::fromStdString(script)).toString().toStdString(); }
  // The compact JSON is pasted in as a JavaScript expression, so the page receives an object and
  // not a string to parse.
  void push(const Json& state) { h_.run(QString::fromStdString("window.__updater(" + json_compact(state) + ")")); }
  // textContent also covers hidden elements and joins the text of all children. A match here
  // doesn't prove that the text is visible; shown() checks that for the main parts.
  std::string text(const char* id) { return js(std::string("document.getElementById('") + id + "').textContent"); }
  // The parts shown, in page order, with the bar's modes: "bar(wait) notes".
  std::string shown() {
    // Visibility comes from the computed style, so hiding through a class on an ancestor's rule
    // counts too. The bar's classes are sorted to make their order irrelevant: class "wait" reads
    // "bar(wait)", no class reads "bar".
    return js(R"([['bar', 'bar'], ['stats', 'stats'], ['notes', 'notes'], ['err', 'err']]
      .filter(([id]) => getComputedStyle(document.getElementById(id)).display !== 'none')
      .map(([id]) => id === 'bar' && document.getElementById('bar').className.trim()
        ? 'bar(' + document.getElementById('bar').className.trim().split(/\s+/).sort().join(' ') + ')' : id)
      .join(' '))");
  }
  // Unlike the bar's modes in shown(), this is the raw class text, so "calm done" must match in
  // order and spacing.
  std::string mode() { return js("document.getElementById('frame').className"); }
  // "Label/kind" for each button, "base" for the brand kind.
  std::string buttons() {
    // Joined in page order, for example "Restart now/ok Later/ghost"; a state without buttons
    // gives "".
    return js(
        "[...document.querySelectorAll('#buttons button')].map(b => b.textContent + '/' + "
        "(b.className || 'base')).join(' ')");
  }
  // The label must match a button's whole text. A failed ASSERT leaves only this helper, so the
  // calling test still runs on after a missing button.
  void click(const std::string& label) {
    ASSERT_EQ(js("(() => { const b = [...document.querySelectorAll('#buttons button')].find(b => b.textContent === " +
                 json_quote(label) + "); if (!b) return 'missing'; b.click(); return 'ok'; })()"),
              "ok")
        << label;
  }
  void advance(int ms) { h_.run(QString("window.__clock.advance(%1)").arg(ms)); }
  // The page's messages since `from`, once all have arrived, markers left out.
  std::vector<std::string> posted_since(std::size_t from) {
    // Messages reach the test asynchronously, so an early look could miss one or wrongly find
    // none. EXPECT is used because a fatal assertion can't stand in a function that returns a
    // value.
    EXPECT_TRUE(h_.settle());
    std::vector<std::string> out;
    const auto texts = h_.texts();
    for (std::size_t i = from; i < texts.size(); ++i)
      if (texts[i].rfind("marker-", 0) != 0) out.push_back(texts[i]);
    return out;
  }

  // Declared before view_, so the view is destroyed first, while the harness it was made with
  // still exists.
  PageHarness h_;
  std::unique_ptr<QWebEngineView> view_;
};

TEST_F(UpdaterPage, EachStateShowsItsTextsPartsAndButtons) {
  // Nothing has been pushed yet: this is what the page shows on its own before the first state
  // arrives.
  EXPECT_EQ(text("title"), "Checking for updates…");
  // The text of the top bar runs together with that of the close button inside it, hence the cross
  // at the end.
  EXPECT_EQ(text("drag"), "Tessaron Updater✕");
  EXPECT_EQ(js("document.getElementById('x').getAttribute('aria-label')"), "Close");
  EXPECT_EQ(js("document.documentElement.lang"), "en");

  struct Case {
    Json state;
    const char* title;
    const char* sub;
    const char* mode;
    const char* shown;
    const char* buttons;
  };
  // All cases run on one page in this order, so each also checks that nothing of the state before
  // stays visible. The ready case with a countdown has empty notes, for instance, and must hide
  // the box that the previous case filled. For downloading, 50 of 200 MB gives the 25%.
  const Case cases[] = {
      {{{"state", "checking"}, {"current", "3.0.0"}},
       "Checking for updates…",
       "You have Tessaron 3.0.0",
       "",
       "bar(wait)",
       ""},
      {{{"state", "uptodate"}, {"current", "3.0.0"}},
       "You're up to date",
       "Tessaron 3.0.0 is the latest version.",
       "calm done",
       "",
       "OK/ok"},
      {{{"state", "downloading"}, {"version", "3.1.0"}, {"done", 50 * kMB}, {"total", 200 * kMB}, {"notes", "Fixes"}},
       "Downloading Tessaron 3.1.0",
       "25%",
       "",
       "bar stats notes",
       "Hide/ghost"},
      {{{"state", "ready"}, {"version", "3.1.0"}, {"notes", "Fixes"}, {"countdown", false}},
       "Tessaron 3.1.0 is ready",
       "Restart Tessaron to finish updating.",
       "calm done",
       "bar(full) notes",
       "Restart now/ok Later/ghost"},
      {{{"state", "ready"}, {"version", "3.1.0"}, {"notes", ""}, {"countdown", true}},
       "Tessaron 3.1.0 is ready",
       "Restarting in 8…",
       "calm done",
       "bar(full)",
       "Restart now/ok Not now/ghost"},
      {{{"state", "notify"}, {"version", "3.1.0"}, {"notes", "Fixes"}},
       "Tessaron 3.1.0 is out",
       "This copy updates by downloading the new version.",
       "calm",
       "notes",
       "Download/base Later/ghost"},
      {{{"state", "failed"}, {"error", "The download didn't start (HTTP 404)"}},
       "The update didn't work",
       "Nothing was changed. You can try again.",
       "calm bad",
       "err",
       "Try again/base Close/ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_compact(c.state));
    push(c.state);
    EXPECT_EQ(text("title"), c.title);
    EXPECT_EQ(text("sub"), c.sub);
    EXPECT_EQ(mode(), c.mode);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(buttons(), c.buttons);
  }
  // This relies on the failed case being the last in the table.
  EXPECT_EQ(text("err"), "The download didn't start (HTTP 404)");
  push({{"state", "failed"}, {"error", ""}});
  EXPECT_EQ(text("err"), "Something went wrong.");

  // Anything else changes nothing.
  for (const char* other :
       {R"({"state":"installing"})", R"({"state":7})", "{}", "null", "\"ready\"", R"({"state":"toString"})"}) {
    SCOPED_TRACE(other);
    // The text goes in as raw script, so the page gets a number as state, an empty object, null
    // and a bare string. "toString" is a name that every plain object inherits, so looking the
    // state up in a table by name alone would find something. The texts must stay those of the
    // failed state pushed just before.
    h_.run(QString("window.__updater(%1)").arg(other));
    EXPECT_EQ(text("title"), "The update didn't work");
    EXPECT_EQ(text("err"), "Something went wrong.");
  }
}

TEST_F(UpdaterPage, NotesAndErrorsAreShownAsTextCutAndWithoutCarriageReturns) {
  // Inserted as HTML, the broken image would run its onerror and set window.ran, and the tags
  // would become elements. As text, every character shows up unchanged.
  const std::string markup = "<img src=x onerror=\"window.ran=1\"><b>bold</b> & <script>window.ran=2</script>";
  struct Case {
    std::string notes;
    std::string shown;  // the notes box's text after "What's new"; empty: the box is hidden
  };
  // 900 characters, so the cut at 700 keeps the 650 a's and 50 of the b's. The two letters show
  // that it is the beginning that stays.
  const std::string long_notes = std::string(650, 'a') + std::string(250, 'b');
  // A text of exactly 700 characters stays whole and gets no ellipsis. The emoji case has 701
  // characters but 703 UTF-16 units: counting units would cut through the first emoji.
  const Case cases[] = {
      {markup, markup},
      {"  line one\r\nline two\r\n\r\n", "line one\nline two"},
      {"a\rb", "ab"},
      {long_notes, long_notes.substr(0, 700) + "…"},
      {std::string(700, 'c'), std::string(700, 'c')},
      // Cut by characters: a character outside the basic plane stays whole.
      {std::string(699, 'd') + "😀😀", std::string(699, 'd') + "😀…"},
      {" \r\n\t ", ""},
      {"", ""},
  };
  // These are the states that show notes. "done" and "total" matter to downloading only and go
  // along with the others unused.
  for (const char* state : {"downloading", "ready", "notify"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(state) + ": " + c.notes.substr(0, 40));
      push({{"state", state}, {"version", "3.1.0"}, {"notes", c.notes}, {"done", 0}, {"total", 10}});
      // Only the display is checked here, since a hidden box may hold any text.
      if (c.shown.empty()) {
        EXPECT_EQ(js("getComputedStyle(document.getElementById('notes')).display"), "none");
        continue;
      }
      EXPECT_EQ(js("document.querySelector('#notes > b').textContent"), "What's new");
      // The last child is the text node behind the heading, so the heading isn't part of the
      // comparison.
      EXPECT_EQ(js("document.getElementById('notes').lastChild.textContent"), c.shown);
      // The heading is the only element in the box; a second one would mean that the notes were
      // parsed as markup.
      EXPECT_EQ(js("String(document.getElementById('notes').children.length)"), "1");
    }
  }
  push({{"state", "failed"}, {"error", markup}});
  EXPECT_EQ(text("err"), markup);
  // The version ends up in the title, a third place where outside text could turn into elements.
  push({{"state", "notify"}, {"version", "<i>4</i>"}, {"notes", ""}});
  EXPECT_EQ(text("title"), "Tessaron <i>4</i> is out");
  EXPECT_EQ(js("String(document.querySelectorAll('img, i, #err *, #title *').length)"), "0");
  // String() makes the missing variable readable: any handler or script that had run would have
  // left 1 or 2 here.
  EXPECT_EQ(js("String(window.ran)"), "undefined");
}

TEST_F(UpdaterPage, SpeedAndTimeLeftComeFromTheSamplesOfTheLastFiveSeconds) {
  struct Sample {
    int after_ms;  // clock advance before this report
    double done;
  };
  struct Case {
    const char* name;
    double total;
    std::vector<Sample> samples;
    // The percentage is rounded down and kept within 0 to 100: 199.2 of 200 MB is 99.6% and reads
    // "99%", 11 of 10 MB reads "100%", and a total of 0 reads "0%".
    const char* sub;
    // 90 MB is written with a decimal, 180 MB without.
    const char* amount;
    // The rate, then the time left. The time goes when nothing remains or the total is 0, and the
    // whole text is empty when there is no usable rate.
    const char* speed;
    const char* fill;  // nullptr: a width that floating point can't write exactly
  };
  // The rate is the growth between the oldest kept sample and the newest, divided by the time
  // between them. From 48 to 50 MB in 1 s is 2 MB/s, and the remaining 150 MB then take 75 s. At
  // 0.5 MB/s they take 300 s, shown as 5 min. 512 B/s would round to 0.0 MB/s and shows nothing.
  // With the first sample dropped, 40 to 42 MB in 1 s leaves 158 MB, or 79 s; with it kept at
  // exactly 5 s, 50 MB in 5 s is 10 MB/s.
  const Case cases[] = {
      {"2 MB/s",
       200 * kMB,
       {{0, 48 * kMB}, {1000, 50 * kMB}},
       "25%",
       "50.0 MB of 200 MB",
       "2.0 MB/s · 75 s left",
       "25%"},
      {"half a MB/s",
       200 * kMB,
       {{0, 50 * kMB - 524288}, {1000, 50 * kMB}},
       "25%",
       "50.0 MB of 200 MB",
       "0.5 MB/s · 5 min left",
       "25%"},
      {"512 B/s", 200 * kMB, {{0, 50 * kMB - 512}, {1000, 50 * kMB}}, "25%", "50.0 MB of 200 MB", "", "25%"},
      {"one sample", 200 * kMB, {{0, 50 * kMB}}, "25%", "50.0 MB of 200 MB", "", "25%"},
      {"no time passed", 200 * kMB, {{0, 40 * kMB}, {0, 50 * kMB}}, "25%", "50.0 MB of 200 MB", "", "25%"},
      // The first sample is more than 5 s old by the third: the rate is
      // that of the last second only.
      {"old samples dropped",
       200 * kMB,
       {{0, 0}, {6000, 40 * kMB}, {1000, 42 * kMB}},
       "21%",
       "42.0 MB of 200 MB",
       "2.0 MB/s · 79 s left",
       nullptr},
      {"a sample of exactly 5 s stays",
       200 * kMB,
       {{0, 0}, {4000, 40 * kMB}, {1000, 50 * kMB}},
       "25%",
       "50.0 MB of 200 MB",
       "10.0 MB/s · 15 s left",
       "25%"},
      {"90 s left reads in minutes",
       180 * kMB,
       {{0, 89 * kMB}, {1000, 90 * kMB}},
       "50%",
       "90.0 MB of 180 MB",
       "1.0 MB/s · 2 min left",
       "50%"},
      {"under a second left",
       200 * kMB,
       {{0, 0}, {1000, 200 * kMB * 255 / 256}},
       "99%",
       "199 MB of 200 MB",
       "199 MB/s · 1 s left",
       nullptr},
      {"complete", 200 * kMB, {{0, 198 * kMB}, {1000, 200 * kMB}}, "100%", "200 MB of 200 MB", "2.0 MB/s", "100%"},
      {"more than the total", 10 * kMB, {{0, 11 * kMB}}, "100%", "11.0 MB of 10.0 MB", "", "100%"},
      {"no total", 0, {{0, 0}, {1000, 3 * kMB}}, "0%", "3.0 MB of 0.0 MB", "3.0 MB/s", "0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A state other than "downloading" empties the samples.
    push({{"state", "checking"}, {"current", "3.0.0"}});
    // A minute apart, no sample of the previous case could fall into the five seconds of this one.
    advance(60000);
    for (const Sample& s : c.samples) {
      // The clock moves before the report, so the page stamps the sample after_ms later than the
      // one before. Only the texts after the last report are checked.
      advance(s.after_ms);
      push({{"state", "downloading"}, {"version", "3.1.0"}, {"notes", ""}, {"done", s.done}, {"total", c.total}});
    }
    EXPECT_EQ(text("sub"), c.sub);
    EXPECT_EQ(text("amount"), c.amount);
    EXPECT_EQ(text("speed"), c.speed);
    if (c.fill) {
      EXPECT_EQ(js("document.getElementById('fill').style.width"), c.fill);
    }
  }

  // Without the emptying, the rate would span the failed state.
  push({{"state", "downloading"}, {"version", "3.1.0"}, {"notes", ""}, {"done", 10 * kMB}, {"total", 200 * kMB}});
  // The two downloading reports end up 1 s apart, well within five seconds. Had the samples
  // survived the failed state, 10 to 12 MB would read as 2.0 MB/s.
  advance(500);
  push({{"state", "failed"}, {"error", "x"}});
  advance(500);
  push({{"state", "downloading"}, {"version", "3.1.0"}, {"notes", ""}, {"done", 12 * kMB}, {"total", 200 * kMB}});
  EXPECT_EQ(text("speed"), "");
}

TEST_F(UpdaterPage, ReadyCountsDownAndInstallsUnlessPutOff) {
  push({{"state", "ready"}, {"version", "3.1.0"}, {"notes", "n"}, {"countdown", true}});
  // Taken after the push, so only messages posted from the start of the countdown are counted.
  std::size_t from = h_.texts().size();
  EXPECT_EQ(text("sub"), "Restarting in 8…");
  // Each round stops 1 ms before the tick and then steps over it: with left at 7, the text still
  // says 8 after 999 ms and 7 after 1000. Seven rounds end at "Restarting in 1…".
  for (int left = 7; left >= 1; --left) {
    advance(999);
    EXPECT_EQ(text("sub"), "Restarting in " + std::to_string(left + 1) + "…");
    advance(1);
    EXPECT_EQ(text("sub"), "Restarting in " + std::to_string(left) + "…");
  }
  EXPECT_TRUE(posted_since(from).empty());
  // The eighth second ends the countdown, 8000 ms after the push.
  advance(1000);
  EXPECT_EQ(posted_since(from), std::vector<std::string>{type_message("install")});
  EXPECT_EQ(text("title"), "Installing the update…");
  EXPECT_EQ(text("sub"), "Tessaron starts again by itself.");
  EXPECT_EQ(shown(), "bar(wait)");
  EXPECT_EQ(buttons(), "");
  // The index is unchanged, so a size of 1 means the install message was not sent again.
  advance(30000);
  EXPECT_EQ(posted_since(from).size(), 1u);

  // "Not now", a new state and the Escape key each stop the countdown.
  struct Case {
    const char* name;
    std::string action;  // script
    // Everything posted after the countdown started, so an install message that still came through
    // would fail the comparison.
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"not now",
       "[...document.querySelectorAll('#buttons button')].find(b => b.textContent === 'Not now').click()",
       {type_message("later")}},
      {"new state", "window.__updater({state: 'failed', error: 'x'})", {}},
      {"escape",
       "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))",
       {type_message("later")}},
      {"close button", "document.getElementById('x').click()", {type_message("later")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    push({{"state", "ready"}, {"version", "3.1.0"}, {"notes", ""}, {"countdown", true}});
    from = h_.texts().size();
    // Three of the eight seconds pass before the action. The 20 s after it would run well past the
    // end of a countdown that was still going.
    advance(3000);
    h_.run(QString::fromStdString(c.action));
    advance(20000);
    EXPECT_EQ(posted_since(from), c.posted);
  }
}

TEST_F(UpdaterPage, UpToDateClosesByItselfAfterThreeAndAHalfSeconds) {
  push({{"state", "uptodate"}, {"current", "3.0.0"}});
  std::size_t from = h_.texts().size();
  // One millisecond short of the 3500 at which the page asks to be closed.
  advance(3499);
  EXPECT_TRUE(posted_since(from).empty());
  advance(1);
  EXPECT_EQ(posted_since(from), std::vector<std::string>{type_message("close")});
  advance(10000);
  EXPECT_EQ(posted_since(from).size(), 1u);

  // A later state cancels the close.
  push({{"state", "uptodate"}, {"current", "3.0.0"}});
  // The close would be due 1500 ms later, so the 10 s below cover it if the new state failed to
  // cancel it.
  advance(2000);
  push({{"state", "checking"}, {"current", "3.0.0"}});
  from = h_.texts().size();
  advance(10000);
  EXPECT_TRUE(posted_since(from).empty());
}

TEST_F(UpdaterPage, ControlsPostTheirMessages) {
  struct Case {
    Json state;
    std::string control;  // a button label, or a script when it starts with "js:"
    std::vector<std::string> posted;
  };
  const Json uptodate{{"state", "uptodate"}, {"current", "3.0.0"}};
  const Json downloading{{"state", "downloading"}, {"version", "3.1.0"}, {"notes", ""}, {"done", 1}, {"total", 2}};
  const Json ready{{"state", "ready"}, {"version", "3.1.0"}, {"notes", ""}, {"countdown", false}};
  const Json notify{{"state", "notify"}, {"version", "3.1.0"}, {"notes", ""}};
  const Json failed{{"state", "failed"}, {"error", "x"}};
  // %1 is the element's id and %2 the mouse button: 0 primary, 1 middle, 2 secondary. The event
  // bubbles, so a press on the name also reaches a handler on the bar around it.
  const std::string press =
      "js:document.getElementById('%1').dispatchEvent(new MouseEvent('mousedown', "
      "{bubbles: true, button: %2}))";
  // Each arg() fills the lowest placeholder still open, so the id has to come before the button.
  auto press_on = [&](const char* id, int button) {
    return QString::fromStdString(press).arg(id).arg(button).toStdString();
  };
  // In the failed state the Close button posts "close", while the cross and Escape post "later".
  // Enter on the document posts nothing.
  const std::vector<Case> cases = {
      {uptodate, "OK", {type_message("close")}},
      {downloading, "Hide", {type_message("later")}},
      {ready, "Restart now", {type_message("install")}},
      {ready, "Later", {type_message("later")}},
      {notify, "Download", {type_message("download")}},
      {notify, "Later", {type_message("later")}},
      {failed, "Try again", {type_message("retry")}},
      {failed, "Close", {type_message("close")}},
      {failed, "js:document.getElementById('x').click()", {type_message("later")}},
      {failed,
       "js:document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))",
       {type_message("later")}},
      {failed, "js:document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))", {}},
      // The top bar: the primary button on the bar itself, any button on
      // its text; never on the close button.
      {failed, press_on("drag", 0), {type_message("drag")}},
      {failed, press_on("drag", 2), {}},
      {failed, press_on("name", 0), {type_message("drag")}},
      {failed, press_on("name", 1), {type_message("drag")}},
      {failed, press_on("x", 0), {}},
      {failed, press_on("title", 0), {}},
  };
  for (const Case& c : cases) {
    const std::string& control = c.control;
    SCOPED_TRACE(json_compact(c.state) + " " + control);
    // Pushed anew for each case, because the control before may have changed the page, as "Restart
    // now" does.
    push(c.state);
    const std::size_t from = h_.texts().size();
    if (control.rfind("js:", 0) == 0) h_.run(QString::fromStdString(control.substr(3)));
    else click(control);
    EXPECT_EQ(posted_since(from), c.posted);
  }

  // "Restart now" shows the installing look at once.
  push(ready);
  // This state has no countdown, so the installing look can only come from the click.
  click("Restart now");
  EXPECT_EQ(text("title"), "Installing the update…");
  EXPECT_EQ(text("sub"), "Tessaron starts again by itself.");
  EXPECT_EQ(buttons(), "");
}

}  // namespace
}  // namespace tessaron::page_test
