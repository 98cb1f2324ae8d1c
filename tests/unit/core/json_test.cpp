#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessaron {
namespace {

TEST(Json, StrictReaderRefusesWhatThePlainParserLetsThrough) {
  const char* refused[] = {
      "\xEF\xBB\xBF{}",          // byte-order mark
      "{\"a\":1,\"a\":2}",       // repeated key
      "{\"o\":{\"k\":1,\"k\":1}}",  // repeated key, nested
      "{} x",                    // trailing bytes
      "{\"a\":\"\xFF\"}",        // invalid UTF-8
      "",
      "[1,]",
  };
  for (const char* text : refused) EXPECT_FALSE(json_parse_strict(text).ok()) << text;

  auto ok = json_parse_strict(" \r\n\t{\"b\":[1,{\"c\":null}],\"a\":2.5}\n ");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(json_compact(*ok), R"({"a":2.5,"b":[1,{"c":null}]})");
}

TEST(Json, BothReadersStopAtTheDeepestNesting) {
  const auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"k\":", "}"}}) {
    const std::string deepest = nested(kJsonMaxDepth, open, close);
    EXPECT_TRUE(json_parse_strict(deepest).ok()) << open;
    EXPECT_TRUE(json_parse(deepest).has_value()) << open;

    const std::string deeper = nested(kJsonMaxDepth + 1, open, close);
    const auto strict = json_parse_strict(deeper);
    ASSERT_FALSE(strict.ok()) << open;
    EXPECT_EQ(strict.error(), "the text is nested deeper than 512 levels");
    EXPECT_FALSE(json_parse(deeper).has_value()) << open;
    const auto lenient = json_parse_lenient(deeper);
    ASSERT_FALSE(lenient.ok()) << open;
    EXPECT_EQ(lenient.error(), "the text is nested deeper than 512 levels");
  }
  // Far deeper than a stack could recurse through, and cut short.
  const std::string hostile(4 << 20, '[');
  EXPECT_FALSE(json_parse_strict(hostile).ok());
  EXPECT_FALSE(json_parse(hostile).has_value());
  EXPECT_FALSE(json_parse_lenient("[1,").ok());
}

TEST(Json, WriterSortsKeysByBytesAndNeverThrowsOnBadText) {
  Json o = Json::object();
  o["z"] = 1;
  o["\xC3\xA9"] = 2;  // é sorts after ASCII
  o["A"] = "bad \xFF text";
  EXPECT_EQ(json_compact(o), "{\"A\":\"bad \xEF\xBF\xBD text\",\"z\":1,\"\xC3\xA9\":2}");
  EXPECT_EQ(json_quote("a\"b</script>"), "\"a\\\"b</script>\"");
}

}  // namespace
}  // namespace tessaron
