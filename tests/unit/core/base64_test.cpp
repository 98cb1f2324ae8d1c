#include "core/base64.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

const std::pair<std::string, std::string> kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
};

TEST(Base64, EncodesTheRfcVectorsAndHighBytes) {
  for (const auto& [in, out] : kVectors) EXPECT_EQ(base64_encode(in), out) << out;
}

TEST(Base64, DecodesWhatItEncodes) {
  for (const auto& [bytes, coded] : kVectors) {
    auto back = base64_decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, bytes) << coded;
  }
}

TEST(Base64, RefusesEverythingThatIsNotCanonical) {
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v",
                           "Zm-v", "Zm_v", "Zm9v=", "Zm=v"})
    EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace tessaron
