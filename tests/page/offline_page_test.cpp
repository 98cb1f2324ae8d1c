// The offline page in the real engine: its retry clock, its retry button
// and the bar of window buttons.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "shell/offline_page.h"
#include "tests/page/page_clock.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// Shows the offline page in a view with its timers replaced by a hand-moved clock, then compares
// its status line and posted messages. open() installs the clock before the HTML, so the page's
// own timers are created on it. Time stands still until advance() runs the timers that are due;
// settle() then waits for the resulting messages, since posts can reach the harness after the
// script call has returned. Passing false to open() gives a page without window buttons.
class OfflinePage : public ::testing::Test {
 protected:
  void open(bool window_buttons) {
    h_.add_main_world_script(kFakeClock);
    view_ = show_page(h_);
    h_.set_html(QString::fromStdString(offline_page(window_buttons ? kOfflineWindowButtons : "")),
                QUrl("app://offline/"));
    // The view's first document is an empty one; wait for ours.
    ASSERT_TRUE(h_.wait_until(
        [&] { return h_.run("document.readyState === 'complete' && !!document.getElementById('retry')").toBool(); }));
  }
  int count(const std::string& text) const {
    const auto texts = h_.texts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }
  std::string status() { return h_.run("document.getElementById('status').textContent").toString().toStdString(); }
  void advance(int ms) { h_.run(QString("window.__clock.advance(%1)").arg(ms)); }
  void settle() { ASSERT_TRUE(h_.settle()); }

  PageHarness h_;
  // Declared after the harness, so it is destroyed before the page it shows.
  std::unique_ptr<QWebEngineView> view_;
};

constexpr char kRetry[] = R"({"type":"retry"})";

TEST_F(OfflinePage, RetriesFifteenSecondsAfterLoadingThenEveryThirty) {
  open(true);
  EXPECT_EQ(status(), "");
  advance(999);
  EXPECT_EQ(status(), "");  // the status line stays empty during the first second
  // 1000 of the first 15000 ms have now passed, which leaves 14 s.
  advance(1);
  EXPECT_EQ(status(), "Trying again in 14 s");
  advance(13000);
  // A retry could still be on its way, so a count of zero means something only after this.
  settle();
  EXPECT_EQ(count(kRetry), 0);
  EXPECT_EQ(status(), "Trying again in 1 s");
  // 999 + 1 + 13000 + 1000 makes 15000 ms, the first retry; the next falls 30000 ms later, at
  // 45000.
  advance(1000);
  settle();
  EXPECT_EQ(count(kRetry), 1);
  EXPECT_EQ(status(), "Trying again in 30 s");
  advance(29000);
  settle();
  EXPECT_EQ(count(kRetry), 1);
  advance(1000);
  settle();
  EXPECT_EQ(count(kRetry), 2);
  EXPECT_EQ(status(), "Trying again in 30 s");
}

TEST_F(OfflinePage, RetryButtonAndNetworkReturnRetryAtOnce) {
  open(false);
  // The clock isn't moved in this test, so the countdown can't add to these counts.
  h_.run("document.getElementById('retry').click()");
  ASSERT_TRUE(h_.wait_until([&] { return count(kRetry) == 1; }));
  h_.run("window.dispatchEvent(new Event('online'))");
  ASSERT_TRUE(h_.wait_until([&] { return count(kRetry) == 2; }));
  EXPECT_EQ(h_.run("document.getElementById('retry').textContent").toString(), "Try again now");
}

TEST_F(OfflinePage, BarButtonsAndBarSpaceMoveAndControlTheWindow) {
  open(true);
  // A press on empty bar space (its right end holds the buttons).
  const QString press =
      "document.getElementById('bar').dispatchEvent(new MouseEvent('mousedown', "
      "{bubbles: true, button: %1, detail: %2}))";
  const QString click = "document.querySelector('#bar [data-action=\"%1\"]').click()";
  struct Step {
    QString script;
    const char* posted;  // nullptr: nothing
  };
  // In a press, %1 takes the mouse button and %2 the click count: a single primary press drags, a
  // double one maximizes.
  const Step steps[] = {
      {press.arg(0).arg(1), R"({"type":"window:drag"})"},
      {press.arg(0).arg(2), R"({"type":"window:maximize"})"},
      {press.arg(2).arg(1), nullptr},  // not the primary button
      {"document.querySelector('#bar [data-action=\"close\"]').dispatchEvent("
       "new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 1}))",
       nullptr},  // a press on a button is not a drag
      {click.arg("minimize"), R"({"type":"window:minimize"})"},
      {click.arg("maximize"), R"({"type":"window:maximize"})"},
      {click.arg("close"), R"({"type":"window:close"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.script.toStdString());
    const std::size_t before = h_.texts().size();
    h_.run(step.script);
    settle();
    const auto texts = h_.texts();
    // settle() posts its marker in either case, so a silent step adds 1 text and a posting step
    // adds 2.
    ASSERT_EQ(texts.size(), before + (step.posted ? 2 : 1));  // the step's message, then the marker
    if (step.posted) {
      EXPECT_EQ(texts[before], step.posted);
    }
  }
  EXPECT_EQ(
      h_.run("[...document.querySelectorAll('#bar button')].map(b => b.getAttribute('aria-label')).join()").toString(),
      "Minimize,Maximize,Close");
}

TEST_F(OfflinePage, NativeFrameLeavesTheBarEmpty) {
  open(false);
  EXPECT_EQ(h_.run("document.getElementById('bar').children.length").toInt(), 0);
  EXPECT_EQ(h_.run("document.querySelector('h1').textContent").toString(), "Can't reach Tessaron");
}

}  // namespace
}  // namespace tessaron::page_test
