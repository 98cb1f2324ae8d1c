#include "shell/geometry.h"

#include <cmath>
#include <limits>

namespace tessaron {
namespace {

template <class Int>
Int rounded_into(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace

std::uint32_t physical_extent(double logical, double scale) { return rounded_into<std::uint32_t>(logical, scale); }

std::int32_t physical_coordinate(double logical, double scale) { return rounded_into<std::int32_t>(logical, scale); }

}  // namespace tessaron
