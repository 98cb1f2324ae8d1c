#pragma once
// The connections of a loopback listener whose short requests are still
// coming in, all served on one thread: at most a set number of them, each
// until its own deadline, read as their bytes arrive. Idle or slow peers
// then cost a descriptor each and no thread.
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/fs.h"

namespace tessaron {

struct PollSetLimits {
  // A connection past this many (at least one) pushes out the oldest, so a
  // flood of idle peers can't keep a real request out.
  std::size_t max_connections = 16;
  // Each connection's time from its accept.
  std::chrono::steady_clock::duration deadline{};
  // The pause after a failing poll or accept, so that running out of
  // descriptors or memory doesn't spin; doubled while accept keeps
  // failing, up to `max_backoff`, and back to `backoff` at the next accept.
  std::chrono::milliseconds backoff{50};
  std::chrono::milliseconds max_backoff{50};
};

// Reads what has arrived on `connection` without blocking; false when done
// with it. It is closed then, unless released.
using ServeSome = std::function<bool(ScopedFd& connection)>;

// Serves the non-blocking `listener` on the calling thread, never
// returning. Connections are accepted close-on-exec and non-blocking;
// another user's are hung up on at once. Each of the others gets the
// function `accepted` makes, called whenever it has bytes or an end,
// until it answers false or the connection's deadline passes.
[[noreturn]] void serve_poll_set(int listener, const PollSetLimits& limits, const std::function<ServeSome()>& accepted);

}  // namespace tessaron
