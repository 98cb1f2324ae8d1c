#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

using namespace std::literals;

namespace tessaron {
namespace {

TEST(Json, StrictReaderRefusesWhatThePlainParserLetsThrough) {
  // Explicit lengths: several rows hold a zero byte.
  const std::string_view refused[] = {
      "\xEF\xBB\xBF{}"sv,             // byte-order mark
      "{\"a\":1,\"a\":2}"sv,          // repeated key
      "{\"o\":{\"k\":1,\"k\":1}}"sv,  // repeated key, nested
      "{} x"sv,                       // trailing bytes
      "{\"a\":\"\xFF\"}"sv,           // invalid UTF-8
      ""sv,
      "[1,]"sv,
      "{\"zoom\":2}\0garbage"sv,  // the plain parser stops at a zero byte
      "{}\0"sv,
      "\0{}"sv,
      "[1,\0 2]"sv,
      "{\"a\":\"x\0y\"}"sv,  // a raw zero byte inside a string
  };
  for (const std::string_view text : refused) EXPECT_FALSE(json_parse_strict(text).ok()) << text;

  auto ok = json_parse_strict(" \r\n\t{\"b\":[1,{\"c\":null}],\"a\":2.5}\n ");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(json_compact(*ok), R"({"a":2.5,"b":[1,{"c":null}]})");
}

TEST(Json, EveryReaderRefusesAZeroByteOutsideAnEscape) {
  const std::string_view refused[] = {"[1]\0[2]"sv, "[1]\0"sv, "\0[1]"sv, "[\"a\0\"]"sv, "{\"k\":1\0}"sv};
  for (const std::string_view text : refused) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto strict = json_parse_strict(text);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error(), "the text holds a zero byte");
    const auto lenient = json_parse_lenient(text);
    ASSERT_FALSE(lenient.ok());
    EXPECT_EQ(lenient.error(), "the text holds a zero byte");
    EXPECT_FALSE(json_parse(text).has_value());
  }
  // The escaped form is text like any other.
  for (const auto& value : {json_parse_strict(R"(["a\u0000b"])"), json_parse_lenient(R"(["a\u0000b"])")}) {
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ((*value)[0].get<std::string>(), "a\0b"s);
  }
}

TEST(Json, StrictReaderCanTakeNumbersBeyondADoubleAsInfinity) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::string huge_integer = "1" + std::string(400, '0');
  const std::string text = R"({"a":[1,1e309,-2.5,-1E+400,"1e999",0.5e-400,)" + huge_integer + R"(],"b":1e308})";
  EXPECT_FALSE(json_parse_strict(text).ok());
  const auto got = json_parse_strict(text, HugeNumbers::AsInfinity);
  ASSERT_TRUE(got.ok()) << got.error();
  const Json& a = (*got)["a"];
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1].get<double>(), kInf);
  EXPECT_EQ(a[2].get<double>(), -2.5);
  EXPECT_EQ(a[3].get<double>(), -kInf);
  EXPECT_EQ(a[4], "1e999");
  EXPECT_EQ(a[5].get<double>(), 0.0);
  EXPECT_EQ(a[6].get<double>(), kInf);
  EXPECT_EQ((*got)["b"].get<double>(), 1e308);

  // Still refused: what is not a JSON number, and everything else the strict reader refuses.
  for (const char* bad : {"[01e400]", "[1e400.5]", "[-e400]", "[1e400", "[1e400] x", "{\"k\":1e400,\"k\":1}"})
    EXPECT_FALSE(json_parse_strict(bad, HugeNumbers::AsInfinity).ok()) << bad;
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
