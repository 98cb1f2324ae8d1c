/*
 * Compares the JavaScript text made for the page with exact expected strings. bridge_script puts a
 * JSON configuration into a larger script, and page_call_script writes a single call that delivers
 * a payload on a channel. Exact comparison works because the JSON is compact and its keys come out
 * sorted.
 */
#include "shell/bridge.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace tessaron {
namespace {

using test::ScopedEnv;

TEST(BridgeScript, ConfigurationFollowsSettingsAndSystemPicker) {
  struct Case {
    std::optional<std::string> picker;
    bool native;
    bool noise;
    std::string config;
  };
  // Only the exact value "1" turns capture off. Unset, "true", "01", "1 " with a trailing space
  // and a byte that is not valid UTF-8 all leave it on. The two flags work independently of the
  // picker: native selects the titlebar value and noise is passed through.
  const Case cases[] = {
      {std::nullopt, false, true,
       R"({"capture":true,"noise":true,"origin":"https://app.example","platform":"linux","titlebar":"overlay","version":"3.0.0"})"},
      {"1", true, false,
       R"({"capture":false,"noise":false,"origin":"https://app.example","platform":"linux","titlebar":"native","version":"3.0.0"})"},
      {"true", false, false,
       R"({"capture":true,"noise":false,"origin":"https://app.example","platform":"linux","titlebar":"overlay","version":"3.0.0"})"},
      {"01", false, true,
       R"({"capture":true,"noise":true,"origin":"https://app.example","platform":"linux","titlebar":"overlay","version":"3.0.0"})"},
      {"1 ", false, true,
       R"({"capture":true,"noise":true,"origin":"https://app.example","platform":"linux","titlebar":"overlay","version":"3.0.0"})"},
      {"\xff", false, true,
       R"({"capture":true,"noise":true,"origin":"https://app.example","platform":"linux","titlebar":"overlay","version":"3.0.0"})"},
  };
  for (const Case& c : cases) {
    // Must be in place before bridge_script runs, because the picker value reaches it through the
    // environment and not as an argument.
    ScopedEnv env("TESSARON_SYSTEM_PICKER", c.picker);
    const std::string script = bridge_script("https://app.example", c.native, c.noise);
    SCOPED_TRACE(c.config);
    EXPECT_NE(script.find("const config = " + c.config + ";"), std::string::npos);
    // Finding the config line doesn't prove that the template was filled in completely, so both
    // placeholders must be gone as well. The second is itself a JavaScript comment, and a script
    // that still held it would run without an error.
    EXPECT_EQ(script.find("__TESSARON_CONFIG__"), std::string::npos);
    EXPECT_EQ(script.find("/*__TESSARON_MEDIA__*/"), std::string::npos);
  }
}

TEST(BridgeScript, OriginIsWrittenAsAJsonString) {
  // An origin is never hostile, but the text must stay one string literal.
  const std::string script = bridge_script("http://a\"b\\c", false, false);
  EXPECT_NE(script.find(R"("origin":"http://a\"b\\c")"), std::string::npos);
}

TEST(PageCallScript, EscapesChannelAndPayload) {
  struct Case {
    std::string channel;
    Json payload;
    std::string text;
  };
  const Case cases[] = {
      {"titlebar", Json{{"maximized", true}, {"focused", false}, {"fullscreen", false}},
       R"(window.__tessaronDesktopReceive && window.__tessaronDesktopReceive("titlebar", {"focused":false,"fullscreen":false,"maximized":true}))"},
      {"notification", Json{{"id", "a\"b\\c</script>"}},
       R"(window.__tessaronDesktopReceive && window.__tessaronDesktopReceive("notification", {"id":"a\"b\\c</script>"}))"},
      {"activity", Json{{"t", "\b\f\n\r\t\x01\x1f"}},
       R"(window.__tessaronDesktopReceive && window.__tessaronDesktopReceive("activity", {"t":"\b\f\n\r\t\u0001\u001f"}))"},
      {"x\"y", Json{{"s", "\u2028\u2029é😀"}},
       "window.__tessaronDesktopReceive && window.__tessaronDesktopReceive(\"x\\\"y\", {\"s\":\"\u2028\u2029é😀\"})"},
      {"streamerTools", Json{{"count", 0}, {"names", Json::array()}},
       R"(window.__tessaronDesktopReceive && window.__tessaronDesktopReceive("streamerTools", {"count":0,"names":[]}))"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_call_script(c.channel, c.payload), c.text);
}

}  // namespace
}  // namespace tessaron
