/*
 * Runs one endless poll loop over a listener and the connections accepted from it. Each round
 * rebuilds the poll array with the listener at index 0 and connection i at index i + 1, then
 * serves or drops connections, and accepts new ones last, so the indexes still match while
 * serving. Entries stay in accept order.
 */
#include "core/poll_set.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <thread>
#include <vector>

#include "core/socket_owner.h"

namespace tessaron {
namespace {

using Clock = std::chrono::steady_clock;

struct Polled {
  ScopedFd fd;
  Clock::time_point deadline;
  ServeSome serve;
};

// Rounded up, so 0.2 ms left gives 1 and not a zero wait; the clamp to 0..60000 keeps the value
// within poll's int.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left > 60000 ? 60000 : int(left);
}

}  // namespace

void serve_poll_set(int listener, const PollSetLimits& limits, const std::function<ServeSome()>& accepted) {
  const std::size_t cap = std::max<std::size_t>(limits.max_connections, 1);
  std::deque<Polled> connections;  // oldest first
  std::vector<pollfd> polled;
  auto backoff = limits.backoff;
  for (;;) {
    polled.assign(1, pollfd{listener, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    for (const Polled& c : connections) {
      polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    // Without connections the wait has no limit. The extra millisecond puts the wake-up past the
    // deadline, where `now < c.deadline` is false.
    const int timeout = next == Clock::time_point::max() ? -1 : milliseconds_until(next) + 1;
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(backoff);
      continue;
    }
    // Connections first: each is served as far as its bytes allow.
    const auto now = Clock::now();
    std::deque<Polled> kept;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Polled& c = connections[i];
      bool keep = now < c.deadline;
      if (keep && polled[i + 1].revents != 0) keep = c.serve(c.fd);
      if (keep) kept.push_back(std::move(c));
    }
    connections = std::move(kept);
    if ((polled[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) break;
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, limits.max_backoff);
        break;
      }
      backoff = limits.backoff;
      ScopedFd connection(fd);
      if (!tcp_peer_is_same_user(connection.get())) continue;
      // `cap` is at least 1, so a full deque is never empty here and pop_front is valid.
      if (connections.size() >= cap) connections.pop_front();
      connections.push_back(Polled{std::move(connection), Clock::now() + limits.deadline, accepted()});
    }
  }
}

}  // namespace tessaron
