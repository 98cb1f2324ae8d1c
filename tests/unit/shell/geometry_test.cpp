/*
 * Checks the conversion of logical sizes and positions to physical pixels, where one table drives
 * both the unsigned extent and the signed coordinate.
 */
#include "shell/geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaron {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHuge = 1e12;

TEST(Geometry, RoundsHalvesAwayFromZeroAndClampsIntoTheType) {
  // For example, 380 at 1.25 is 475 in both forms, while -0.5 becomes coordinate -1 but extent 0,
  // since an extent can't be negative. NaN in either factor gives 0.
  const struct {
    double logical;
    double scale;
    std::uint32_t extent;
    std::int32_t coordinate;
  } cases[] = {
      {380, 1.0, 380, 380},
      {380, 1.25, 475, 475},
      {0.5, 1.0, 1, 1},
      {-0.5, 1.0, 0, -1},
      {-40, 1.5, 0, -60},
      {kHuge, 1.0, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int32_t>::max()},
      {-kHuge, 1.0, 0, std::numeric_limits<std::int32_t>::min()},
      {kNaN, 1.0, 0, 0},
      {100, kNaN, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(physical_extent(c.logical, c.scale), c.extent) << c.logical << " x " << c.scale;
    EXPECT_EQ(physical_coordinate(c.logical, c.scale), c.coordinate) << c.logical << " x " << c.scale;
  }
}

}  // namespace
}  // namespace tessaron
