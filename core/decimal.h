#pragma once
// Reading an unsigned decimal number from outside text (a pid in a marker
// file, a port in the environment, a source id from the page).
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tessaron {

// One optional leading "+", then one or more ASCII digits (leading zeros
// allowed) making a value no greater than `max`; anything else (empty, a
// lone "+", "-", white space, other characters, a larger value) is none.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// The same, up to the largest value of T.
template <std::unsigned_integral T>
std::optional<T> parse_decimal_as(std::string_view text) {
  const auto value = parse_decimal(text, std::numeric_limits<T>::max());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

}  // namespace tessaron
