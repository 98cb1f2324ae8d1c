#pragma once
// Waiting on a condition in tests: poll until it holds, under one generous
// limit that only keeps a broken test from hanging (nothing measures time).
#include <chrono>
#include <thread>

namespace tessaron::test {

inline constexpr std::chrono::milliseconds kWaitLimit{30000};

// Polls `done` until it holds or `limit` passes; true when it held. Runs
// `between` after each failed poll: a short sleep, or an event loop's pump.
template <typename Done, typename Between>
bool wait_until(Done&& done, std::chrono::milliseconds limit, Between&& between) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    between();
  }
  return true;
}

template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
  return wait_until(done, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

}  // namespace tessaron::test
