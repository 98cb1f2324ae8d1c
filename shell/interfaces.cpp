/*
 * Reads the wall clock as milliseconds since 1970; an earlier time becomes 0, since a negative
 * count would wrap to a huge unsigned value.
 */
#include "shell/interfaces.h"

namespace tessaron {

std::uint64_t SystemClock::unix_ms() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tessaron
