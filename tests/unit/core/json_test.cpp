#include "core/json.h"

#include <gtest/gtest.h>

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
