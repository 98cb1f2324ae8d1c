#pragma once
// Time as the logs and the stored records write it.
#include <chrono>
#include <cstdint>
#include <string>

namespace tessaron {

// Milliseconds since the Unix epoch by the system clock; 0 for a clock set
// before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when);
std::uint64_t unix_ms_now();

// A duration in the largest unit that holds at least one whole of it ("s",
// "ms", "µs", "ns"), with the fraction's trailing zeros cut: "153.216ms",
// "1.5s", "0ns". A negative duration counts as 0.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace tessaron
