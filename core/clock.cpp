/*
 * Turns clock readings into unsigned milliseconds, and durations into short text by integer
 * arithmetic, so that no digit of a duration is lost to rounding.
 */
#include "core/clock.h"

namespace tessaron {

std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_ms_now() { return unix_ms(std::chrono::system_clock::now()); }

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  std::uint64_t unit = 1;
  const char* suffix = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    suffix = "\xC2\xB5s";
  }
  std::string text = std::to_string(ns / unit);
  std::uint64_t rest = ns % unit;
  if (rest != 0) {
    std::string digits = std::to_string(rest);
    // Puts back the fraction's leading zeros: 1'050'000 ns leaves 50000, five digits where this
    // unit has six, so it becomes "050000" and the text "1.05ms". Without them it would read
    // "1.5ms".
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + suffix;
}

}  // namespace tessaron
