#include "core/decimal.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

TEST(Decimal, ReadsDigitsWithAnOptionalPlusUpToTheLimit) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  constexpr std::uint64_t kTop = UINT64_MAX;
  const Case cases[] = {
      {"0", 9, 0},
      {"+7", 9, 7},
      {"0009", 9, 9},
      {"10", 9, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", kTop, kTop},
      {"18446744073709551616", kTop, std::nullopt},
      {"99999999999999999999999", kTop, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"", 9, std::nullopt},
      {"+", 9, std::nullopt},
      {"++1", 9, std::nullopt},
      {"-1", 9, std::nullopt},
      {"-0", 9, std::nullopt},
      {" 1", 9, std::nullopt},
      {"1 ", 9, std::nullopt},
      {"1x", 9, std::nullopt},
      {"0x1", 99, std::nullopt},
      {"\xd9\xa1", 9, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << c.text << " max " << c.max;
}

TEST(Decimal, StopsAtTheLargestValueOfTheType) {
  EXPECT_EQ(parse_decimal_as<std::uint16_t>("65535"), std::uint16_t{65535});
  EXPECT_EQ(parse_decimal_as<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal_as<std::uint8_t>("+255"), std::uint8_t{255});
  EXPECT_EQ(parse_decimal_as<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace tessaron
