// The update banner in the real engine: what it shows, what its buttons
// post, and that a second banner replaces the first.
#include <string>

#include <gtest/gtest.h>

#include "shell/updates.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// Each test runs the script built by update_banner_script in a plain page, then reads the banner
// from the DOM and its messages from the harness. The bridge is not added here, so the banner has
// to work without it.
class UpdateBanner : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add("/app", "<!doctype html><title>app</title><body><p>app</p></body>");
    ASSERT_TRUE(h_.open(app_.url("/app")));
  }
  void show(const std::string& label, const std::string& button, const Json& message) {
    h_.run(QString::fromStdString(update_banner_script(label, button, message)));
  }
  std::string text(const std::string& script) {
    return h_.run(QString::fromStdString(script)).toString().toStdString();
  }
  // Counts by selector because getElementById would return one element even if two banners shared
  // the id.
  int banners() { return h_.run("document.querySelectorAll('#tessaron-update').length").toInt(); }

  FixtureServer app_;
  PageHarness h_;
};

TEST_F(UpdateBanner, ShowsTheLabelAsTextAndPostsItsMessage) {
  // The label holds both tags and quotes: it must survive being placed in a script and then appear
  // as text, not as elements.
  show("Tessaron 3.1.0 <b>is</b> \"ready\".", "Restart to update", Json{{"type", "update:install"}});
  ASSERT_EQ(banners(), 1);
  EXPECT_EQ(text("document.querySelector('#tessaron-update span').textContent"), "Tessaron 3.1.0 <b>is</b> \"ready\".");
  EXPECT_EQ(text("String(document.querySelectorAll('#tessaron-update b').length)"), "0");
  // The banner hangs on the root element, beside the body rather than in it.
  EXPECT_EQ(text("document.getElementById('tessaron-update').parentNode === document.documentElement ? 'root' : 'no'"),
            "root");
  EXPECT_EQ(text("getComputedStyle(document.getElementById('tessaron-update')).position"), "fixed");
  // Each button gives text|aria-label. The action button comes first, which is why a plain
  // "button" selector clicks it in these tests.
  EXPECT_EQ(text("[...document.querySelectorAll('#tessaron-update button')].map(b => b.textContent + '|' + "
                 "(b.getAttribute('aria-label') || '')).join(',')"),
            "Restart to update|,\u2715|Later");

  h_.run("document.querySelector('#tessaron-update button').click()");
  EXPECT_TRUE(h_.wait_for_text(R"({"type":"update:install"})"));
}

TEST_F(UpdateBanner, ShowsWhenAFileNameHoldsAHolesName) {
  // A valid release file name may spell any of the template's holes.
  const std::string url = "https://app.example.test/download/linux/__TESSARON_BUTTON__.__TESSARON_LABEL__.AppImage";
  show("Tessaron 3.1.0 is out.", "Download", Json{{"type", "open"}, {"url", url}});
  ASSERT_EQ(banners(), 1);
  EXPECT_EQ(text("document.querySelector('#tessaron-update span').textContent"), "Tessaron 3.1.0 is out.");
  h_.run("document.querySelector('#tessaron-update button').click()");
  // The URL must come back unchanged. If a filled-in value were searched for holes again, the
  // button text or label would end up inside it.
  EXPECT_TRUE(h_.wait_for_text(R"({"type":"open","url":")" + url + R"("})"));
}

TEST_F(UpdateBanner, ASecondBannerReplacesTheFirstAndCloseOnlyRemovesIt) {
  show("Tessaron 3.1.0 is ready.", "Restart to update", Json{{"type", "update:install"}});
  const std::string url = "https://app.example.test/download/linux/Tessaron 3.1.0.AppImage";
  // Shown while the first banner is still open. The message awaited below proves that the button
  // belongs to the new banner too.
  show("Tessaron 3.1.0 is out.", "Download", Json{{"type", "open"}, {"url", url}});
  ASSERT_EQ(banners(), 1);
  EXPECT_EQ(text("document.querySelector('#tessaron-update span').textContent"), "Tessaron 3.1.0 is out.");
  h_.run("document.querySelector('#tessaron-update button').click()");
  EXPECT_TRUE(h_.wait_for_text(R"({"type":"open","url":")" + url + R"("})"));

  // Taken after the click's message has arrived, so that it cannot be counted against closing.
  const std::size_t posted = h_.texts().size();
  h_.run("document.querySelector('#tessaron-update button[aria-label=Later]').click()");
  EXPECT_EQ(banners(), 0);
  // Anything posted by closing would come ahead of this marker and make the count two higher
  // instead of one.
  h_.run("window.ipc.postMessage('marker')");
  ASSERT_TRUE(h_.wait_for_text("marker"));
  EXPECT_EQ(h_.texts().size(), posted + 1) << "closing posts nothing";
}

}  // namespace
}  // namespace tessaron::page_test
