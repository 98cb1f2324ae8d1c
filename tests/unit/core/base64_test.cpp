#include "core/base64.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

TEST(Base64, EncodesTheRfcVectorsAndHighBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << out;
}

}  // namespace
}  // namespace tessaron
