#include "core/rpc/sanitizer.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

constexpr const char* kClient = "12345678901234567";

// What every activity has, plus the members in `more` (JSON object text
// without its braces), written in key order.
std::string bare(const std::string& more = "", int type = 0, int flags = 0) {
  Json expected = Json::parse("{" + more + "}");
  // These three are set after parsing, so they replace members of the same name in `more`.
  expected["application_id"] = kClient;
  expected["flags"] = flags;
  expected["type"] = type;
  return json_compact(expected);
}

// `std::string(n, c)` repeats a single byte; characters of several bytes need this loop.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string in;
  std::string out;
};

// Comparing text rather than JSON values also checks the key order and how numbers are written.
// The fatal check leaves this helper at the first input that yields no activity, so the rows after
// it do not run.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto activity = sanitize_activity(Json::parse(c.in), kClient);
    ASSERT_TRUE(activity.has_value()) << c.in;
    EXPECT_EQ(json_compact(*activity), c.out) << c.in;
  }
}

TEST(Sanitizer, OnlyObjectsAreActivities) {
  for (const char* in : {"null", "[]", "\"x\"", "1", "true"})
    EXPECT_FALSE(sanitize_activity(Json::parse(in), kClient).has_value()) << in;
}

TEST(Sanitizer, TypeFlagsAndTheClientsOwnKeys) {
  // Types 0, 2, 3 and 5 are kept, and anything else becomes 0, including 2.0 and "2". Only a
  // literal `true` for `instance` sets `flags` to 1. An invalid `status_display_type` is left out
  // instead of being reset.
  expect_cases({
      {"{}", bare()},
      {R"({"type":0})", bare()},
      {R"({"type":1})", bare()},
      {R"({"type":2})", bare("", 2)},
      {R"({"type":3})", bare("", 3)},
      {R"({"type":4})", bare()},
      {R"({"type":5})", bare("", 5)},
      {R"({"type":6})", bare()},
      {R"({"type":-2})", bare()},
      {R"({"type":2.0})", bare()},
      {R"({"type":"2"})", bare()},
      {R"({"instance":true})", bare("", 0, 1)},
      {R"({"instance":false})", bare()},
      {R"({"instance":1})", bare()},
      {R"({"instance":"true"})", bare()},
      // Set by the sanitiser alone, whatever the client wrote.
      {R"({"application_id":"999","flags":1,"metadata":{"button_urls":["https://x.test/"]},"extra":1})", bare()},
      {R"({"status_display_type":0})", bare(R"("status_display_type":0)")},
      {R"({"status_display_type":2})", bare(R"("status_display_type":2)")},
      {R"({"status_display_type":3})", bare()},
      {R"({"status_display_type":1.5})", bare()},
      {R"({"status_display_type":-1})", bare()},
  });
}

TEST(Sanitizer, TextsAreTrimmedThenCutByScalarValues) {
  // Two and four bytes long, so a limit that counted bytes would show: 130 emoji are cut to 128,
  // which is 512 bytes, and 128 accented letters stay whole at 256.
  const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x8E\xAE";
  // Names and the asset texts are cut at 128, the large image at 300. In the row with 127 letters,
  // the trimmed text is 127 letters, two blanks and a b, 130 in all; the cut at 128 keeps one
  // blank. An `assets` object with nothing usable in it disappears altogether.
  expect_cases({
      {R"({"name":"   "})", bare()},
      {R"({"name":""})", bare()},
      {R"({"name":5})", bare()},
      {R"({"details":"  word  "})", bare(R"("details":"word")")},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE and line breaks are white space too.
      {"{\"state\":\"\xC2\xA0\\n\xE3\x80\x80 in a match \\t\"}", bare(R"("state":"in a match")")},
      {R"({"name":")" + std::string(200, 'n') + "\"}", bare(R"("name":")" + std::string(128, 'n') + "\"")},
      {R"({"name":")" + repeat(emoji, 130) + "\"}", bare(R"("name":")" + repeat(emoji, 128) + "\"")},
      {R"({"name":")" + repeat(e_acute, 128) + "\"}", bare(R"("name":")" + repeat(e_acute, 128) + "\"")},
      // The cut comes after the trim, so a blank may end the kept text.
      {R"({"name":" )" + std::string(127, 'a') + "  b\"}", bare(R"("name":")" + std::string(127, 'a') + " \"")},
      {R"({"assets":{"large_image":")" + std::string(301, 'i') + R"(","small_image":" s ","large_text":")" +
           std::string(129, 't') + R"(","small_text":7}})",
       R"({"application_id":"12345678901234567","assets":{"large_image":")" + std::string(300, 'i') +
           R"(","large_text":")" + std::string(128, 't') + R"(","small_image":"s"},"flags":0,"type":0})"},
      {R"({"assets":{"large_image":" ","small_text":null}})", bare()},
      {R"({"assets":"big"})", bare()},
  });
}

TEST(Sanitizer, TimestampsBecomeMilliseconds) {
  auto with = [](const std::string& t) { return bare(R"("timestamps":)" + t); };
  // Values below 100000000000 are taken as seconds and multiplied by 1000; from there on they
  // already count as milliseconds. So 99999999999.9 becomes 99999999999900, while 100000000000.5
  // is only rounded, to 100000000001. 1e30 is held at the largest unsigned 64-bit value. Zero,
  // negative numbers and other types are dropped one by one, and `timestamps` goes when neither
  // member is left.
  expect_cases({
      {R"({"timestamps":{"start":1700000000}})", with(R"({"start":1700000000000})")},
      {R"({"timestamps":{"start":1700000000123}})", with(R"({"start":1700000000123})")},
      {R"({"timestamps":{"start":1700000000.4}})", with(R"({"start":1700000000400})")},
      {R"({"timestamps":{"start":99999999999.9}})", with(R"({"start":99999999999900})")},
      {R"({"timestamps":{"start":100000000000}})", with(R"({"start":100000000000})")},
      {R"({"timestamps":{"start":100000000000.5}})", with(R"({"start":100000000001})")},
      {R"({"timestamps":{"end":1e30}})", with(R"({"end":18446744073709551615})")},
      {R"({"timestamps":{"start":0,"end":1700000300}})", with(R"({"end":1700000300000})")},
      {R"({"timestamps":{"start":0}})", bare()},
      {R"({"timestamps":{"start":-5}})", bare()},
      {R"({"timestamps":{"start":"1700000000"}})", bare()},
      {R"({"timestamps":{"start":null,"end":true}})", bare()},
      {R"({"timestamps":[1700000000]})", bare()},
  });
}

TEST(Sanitizer, PartyIdAndSize) {
  auto party = [](const std::string& p) { return bare(R"("party":)" + p); };
  // A size is kept only as two integers, the first no larger than the second and the second at
  // most 999999. It is dropped whole, never corrected: [5,2] goes while the id beside it stays,
  // and 1.0 is refused for being a floating-point number.
  expect_cases({
      {R"({"party":{"size":[2,5]}})", party(R"({"size":[2,5]})")},
      {R"({"party":{"size":[0,999999]}})", party(R"({"size":[0,999999]})")},
      {R"({"party":{"size":[3,3]}})", party(R"({"size":[3,3]})")},
      {R"({"party":{"id":" ae488379 ","size":[5,2]}})", party(R"({"id":"ae488379"})")},
      {R"({"party":{"size":[2,1000000]}})", bare()},
      {R"({"party":{"size":[2]}})", bare()},
      {R"({"party":{"size":[1,2,3]}})", bare()},
      {R"({"party":{"size":[-1,5]}})", bare()},
      {R"({"party":{"size":[1.0,5]}})", bare()},
      {R"({"party":{"size":{"0":1,"1":2}}})", bare()},
      {R"({"party":{"id":")" + std::string(129, 'p') + "\"}}", party(R"({"id":")" + std::string(128, 'p') + "\"}")},
      {R"({"party":{"id":""}})", bare()},
  });
}

TEST(Sanitizer, ButtonsKeepTheFirstTwoTriesAndTheirLinks) {
  // Labels and links end up in two separate lists, where the same position means the same button,
  // so both must always have the same length.
  auto buttons = [](const std::string& labels, const std::string& links) {
    return bare(R"("buttons":)" + labels + R"(,"metadata":{"button_urls":)" + links + "}");
  };
  // Only the first two entries are considered, before it is known whether they are valid. The row
  // with `alert(1)` uses the delimiter `j` because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  expect_cases({
      {R"({"buttons":[{"label":"Join","url":"https://example.test/join"},{"label":"Watch","url":"http://example.test/w"}]})",
       buttons(R"(["Join","Watch"])", R"(["https://example.test/join","http://example.test/w"])")},
      // The refused first one is not replaced by the third.
      {R"({"buttons":[{"label":"Bad","url":"ftp://example.test/"},{"label":"Two","url":"https://two.test"},{"label":"Three","url":"https://three.test/"}]})",
       buttons(R"(["Two"])", R"(["https://two.test/"])")},
      {R"j({"buttons":[{"label":"A","url":"javascript:alert(1)"},{"label":"B","url":"file:///etc/passwd"}]})j", bare()},
      {R"({"buttons":[]})", bare()},
      {R"({"buttons":{"label":"A","url":"https://a.test/"}})", bare()},
  });
}

TEST(Sanitizer, SanitizeButton) {
  const std::string long_path = "https://example.test/" + std::string(512 - 21, 'p');
  ASSERT_EQ(long_path.size(), 512u);
  struct ButtonCase {
    std::string in;
    std::optional<ActivityButton> out;
  };
  const ButtonCase cases[] = {
      {R"({"label":"Play","url":"HTTPS://EXAMPLE.TEST"})", ActivityButton{"Play", "https://example.test/"}},
      {R"({"label":"  Play  ","url":"https://example.test/a?b#c"})",
       ActivityButton{"Play", "https://example.test/a?b#c"}},
      {R"({"label":")" + std::string(33, 'L') + R"(","url":"http://x.test/"})",
       ActivityButton{std::string(32, 'L'), "http://x.test/"}},
      {R"({"label":"Long","url":")" + long_path + "\"}", ActivityButton{"Long", long_path}},
      {R"({"label":"Too long","url":")" + long_path + "p\"}", std::nullopt},
      {R"({"label":"Rel","url":"/relative"})", std::nullopt},
      {R"({"label":"Bad","url":"https://exa mple.test/"})", std::nullopt},
      {R"({"label":"Ws","url":"wss://example.test/"})", std::nullopt},
      {R"({"label":"Mail","url":"mailto:a@example.test"})", std::nullopt},
      {R"({"label":"","url":"https://example.test/"})", std::nullopt},
      {R"({"label":"   ","url":"https://example.test/"})", std::nullopt},
      {R"({"url":"https://example.test/"})", std::nullopt},
      {R"({"label":"No link"})", std::nullopt},
      {R"({"label":"Num","url":5})", std::nullopt},
      {R"("https://example.test/")", std::nullopt},
  };
  for (const ButtonCase& c : cases) EXPECT_EQ(sanitize_button(Json::parse(c.in)), c.out) << c.in;
}

TEST(Sanitizer, AFullActivityKeepsEveryKnownKeyInByteOrder) {
  const char* in = R"({
    "state": "In a group", "details": "Competitive", "name": "Game", "type": 0, "instance": true,
    "timestamps": {"start": 1507665886, "end": 1507666000}, "status_display_type": 1,
    "assets": {"large_image": "map", "large_text": "Map", "small_image": "hero", "small_text": "Hero"},
    "party": {"id": "ae488379-351d-4a4f-ad32-2b9b01c91657", "size": [1, 5]},
    "buttons": [{"label": "Join", "url": "https://example.test/join"}],
    "secrets": {"join": "MTI4NzM0OjFpMmhuZToxMjMxMjM="}, "application_id": "1"})";
  auto activity = sanitize_activity(Json::parse(in), kClient);
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ(json_compact(*activity),
            R"({"application_id":"12345678901234567","assets":{"large_image":"map","large_text":"Map",)"
            R"("small_image":"hero","small_text":"Hero"},"buttons":["Join"],"details":"Competitive","flags":1,)"
            R"("metadata":{"button_urls":["https://example.test/join"]},"name":"Game",)"
            R"("party":{"id":"ae488379-351d-4a4f-ad32-2b9b01c91657","size":[1,5]},"state":"In a group",)"
            R"("status_display_type":1,"timestamps":{"end":1507666000000,"start":1507665886000},"type":0})");
}

}  // namespace
}  // namespace tessaron
