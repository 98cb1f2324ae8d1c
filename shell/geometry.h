#pragma once
// Logical (device-independent) pixels to the physical pixels that window
// rectangles are kept in.
#include <cstdint>

namespace tessaron {

// logical x scale, halves away from zero, clamped into the type's range; a
// NaN gives 0. Sizes never go below 0.
std::uint32_t physical_extent(double logical, double scale);
std::int32_t physical_coordinate(double logical, double scale);

}  // namespace tessaron
