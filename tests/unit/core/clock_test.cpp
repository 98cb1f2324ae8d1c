#include "core/clock.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

using std::chrono::nanoseconds;

TEST(Clock, WritesDurationsInTheLargestWholeUnit) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(41'300'000), "41.3ms"},
      {nanoseconds(153'216'000), "153.216ms"},
      {nanoseconds(1'250'000'000), "1.25s"},
      {nanoseconds(1'500'000'000), "1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(2'000'000'007), "2.000000007s"},
      {nanoseconds(60'000'000'000), "60s"},
      {nanoseconds(850'000), "850\xC2\xB5s"},
      {nanoseconds(1'000), "1\xC2\xB5s"},
      {nanoseconds(12'340), "12.34\xC2\xB5s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(12), "12ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(-5), "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(Clock, CountsUnixMillisecondsAndNothingBefore1970) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::milliseconds(1'767'225'600'123))), 1'767'225'600'123u);
  EXPECT_EQ(unix_ms(system_clock::time_point(std::chrono::milliseconds(-1))), 0u);
  const std::uint64_t before = unix_ms(system_clock::now());
  EXPECT_GE(unix_ms_now(), before);
}

}  // namespace
}  // namespace tessaron
