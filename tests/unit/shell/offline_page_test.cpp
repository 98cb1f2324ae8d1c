/*
 * Checks the HTML text that offline_page builds for a given set of window buttons and a reason.
 * The function fills placeholders in a fixed layout, so most tests count or find exact fragments
 * in the result, using the count helper. The remaining ones check the line endings, the button
 * markup itself and the absence of outside resources, since the page is shown when nothing can be
 * fetched.
 */
#include "shell/offline_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron {
namespace {

std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  // Searching resumes one character after each hit, so overlapping matches count too: "___" holds
  // "__" twice.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(OfflinePage, EveryLineEndsWithCrLf) {
  const std::string page = offline_page(kOfflineWindowButtons);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.substr(page.size() - 2), "\r\n");
  // Checks each line feed, not just the last, for a carriage return right before it. The at > 0
  // test keeps the index from wrapping at the start of the page.
  for (std::size_t at = page.find('\n'); at != std::string::npos; at = page.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && page[at - 1] == '\r') << "bare line feed at byte " << at;
}

TEST(OfflinePage, BarHoldsTheGivenButtonsOrNothing) {
  const std::string overlay = offline_page(kOfflineWindowButtons);
  EXPECT_EQ(count(overlay, "__BUTTONS__"), 0u);
  EXPECT_NE(overlay.find(std::string("<div id=\"bar\">") + std::string(kOfflineWindowButtons) + "</div>"),
            std::string::npos);

  const std::string native = offline_page("");
  EXPECT_EQ(count(native, "__BUTTONS__"), 0u);
  EXPECT_NE(native.find("<div id=\"bar\"></div>"), std::string::npos);
  // The retry button starts with an id attribute, so this fragment matches window buttons only.
  EXPECT_EQ(count(native, "<button data-action"), 0u);
  // The two pages may differ by the button markup and nothing else.
  EXPECT_EQ(overlay.size(), native.size() + kOfflineWindowButtons.size());
}

TEST(OfflinePage, WindowButtonsInTheirOrder) {
  // Every button, in order, and nothing between or around them.
  std::string_view rest = kOfflineWindowButtons;
  std::vector<std::pair<std::string, std::string>> got;
  // Each turn cuts one button off the front. 8 is the length of "<button " and 9 that of
  // "</button>", so the pair holds the attributes and the label. Any text between buttons stops
  // the loop and stays in rest, which the last check then reports.
  while (rest.starts_with("<button ")) {
    const std::size_t open_end = rest.find('>');
    const std::size_t close = rest.find("</button>");
    if (open_end == std::string_view::npos || close == std::string_view::npos || close < open_end) break;
    got.emplace_back(rest.substr(8, open_end - 8), rest.substr(open_end + 1, close - open_end - 1));
    rest.remove_prefix(close + 9);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {R"(data-action="minimize" aria-label="Minimize")", "&#x2014;"},
      {R"(data-action="maximize" aria-label="Maximize")", "&#x2610;"},
      {R"(data-action="close" aria-label="Close" class="close")", "&#x2715;"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(rest, "");
}

TEST(OfflinePage, EachReasonKeepsTheLayoutWithItsOwnTexts) {
  struct Case {
    OfflineReason reason;
    const char* heading;
    const char* message;
  };
  const Case cases[] = {
      {OfflineReason::Unreachable, "<h1>Can't reach Tessaron</h1>",
       "<p>Check your internet connection. Tessaron will try again on its own.</p>"},
      {OfflineReason::PageFailed, "<h1>This page didn't open</h1>",
       "<p>Tessaron couldn't show this page. Try again to go back to the app.</p>"},
  };
  for (const Case& c : cases) {
    const std::string page = offline_page(kOfflineWindowButtons, c.reason);
    // A bare "__" catches any placeholder left unfilled, whatever its name.
    EXPECT_EQ(count(page, "__"), 0u) << c.heading;
    EXPECT_EQ(count(page, c.heading), 1u);
    EXPECT_EQ(count(page, c.message), 1u);
    EXPECT_EQ(count(page, "<button id=\"retry\" type=\"button\">Try again now</button>"), 1u) << c.heading;
    // The reason changes the texts only; the window buttons must still be there exactly once, or a
    // frameless window could not be closed from this page.
    EXPECT_EQ(count(page, kOfflineWindowButtons), 1u) << c.heading;
  }
}

TEST(OfflinePage, AllowsNoOutsideResource) {
  const std::string page = offline_page("");
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                      "base-uri 'none'; form-action 'none'\""),
            std::string::npos);
  // With default-src 'none' the browser would block such a resource anyway; this makes sure that
  // the page doesn't ask for one.
  for (std::string_view outside : {"src=", "href=", "url(", "@import"}) EXPECT_EQ(count(page, outside), 0u) << outside;
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Tessaron</title>"), std::string::npos);
}

}  // namespace
}  // namespace tessaron
