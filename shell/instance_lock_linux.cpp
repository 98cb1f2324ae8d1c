// The instance lock's sockets: IPv4 loopback TCP, close-on-exec, no SIGPIPE,
// every read and write bounded by a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "core/fs.h"
#include "core/poll_set.h"
#include "core/socket_owner.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "shell/instance_lock.h"

namespace tessaron {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::milliseconds(400);
// The client's deadline for its whole exchange.
constexpr auto kLineTimeout = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxLine = kMaxInstanceLine;
// What the server reads and drops after answering an over-long line, so
// that closing doesn't reset the connection before the peer read the reply.
constexpr std::size_t kMaxDrain = 1 << 20;

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0 it still reports a
// descriptor that is already ready.
int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each round, so a signal that interrupts poll can't
    // stretch the wait past the deadline.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // This also covers POLLERR and POLLHUP, which poll reports unasked; the caller's next socket
    // call then gets the actual error or end of stream.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One line: the bytes up to and including the first line feed, or up to the
// end of the stream. None on a read error, the deadline, or a line over the
// cap.
std::optional<std::string> read_line(int fd, SteadyClock::time_point deadline) {
  std::string line;
  char buf[8192];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      // A wake-up without data goes back to wait_for, where the same deadline still applies.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    // The peer closed its side. What has arrived counts as the line, even if it is empty.
    if (n == 0) return line;
    line.append(buf, static_cast<std::size_t>(n));
    if (std::size_t lf = line.find('\n'); lf != std::string::npos) {
      // One recv can bring up to 8192 bytes, so a complete line may still be too long: a line feed
      // at index 4096 makes 4097 bytes and is refused.
      if (lf + 1 > kMaxLine) return std::nullopt;
      // Bytes after the line feed are dropped, so a connection carries one line in each direction.
      line.resize(lf + 1);
      return line;
    }
    // With 4096 bytes and no line feed yet, the finished line would need at least 4097.
    if (line.size() >= kMaxLine) return std::nullopt;
  }
}

// Tries to send first and polls only when the socket buffer is full. A partial send shortens
// `data` and the loop goes on with the rest; empty data succeeds without a call.
bool send_all(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<sockaddr_in> bound_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
    return std::nullopt;
  return addr;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// What the server has of one connection: the bytes read so far.
struct Connection {
  std::string line;
  bool draining = false;  // answered; reading the rest of an over-long line
  std::size_t drained = 0;
};

// Answers a request and posts its Show; the reply goes out first.
void answer(int fd, const InstanceRequest& request, const EventProxy& proxy) {
  // 21 bytes into an empty send buffer never block.
  (void)::send(fd, kInstanceReply.data(), kInstanceReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (request.command == "show") (void)proxy.post(ev::Show{request.deep_link});
}

// A line that passed the cap: ours when the tag and a whole command came
// before the cap (a second TAB); its deep link is dropped.
std::optional<InstanceRequest> parse_overlong_request(std::string_view head) {
  const std::size_t tab = head.find('\t');
  if (tab == std::string_view::npos || head.substr(0, tab) != kInstanceTag) return std::nullopt;
  const std::size_t tab2 = head.find('\t', tab + 1);
  if (tab2 == std::string_view::npos || !utf8::is_valid(head.substr(0, tab2))) return std::nullopt;
  return InstanceRequest{std::string(head.substr(tab + 1, tab2 - tab - 1)), std::nullopt};
}

// Reads what `fd` has into `c`; false when the connection is done with.
bool serve_some(int fd, Connection& c, const EventProxy& proxy) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (c.draining) {
      c.drained += static_cast<std::size_t>(n);
      if (n == 0 || c.drained > kMaxDrain) return false;
      continue;
    }
    if (n == 0) {
      // The end of the stream ends the line.
      if (utf8::is_valid(c.line))
        if (auto request = parse_instance_request(c.line)) answer(fd, *request, proxy);
      return false;
    }
    c.line.append(buf, static_cast<std::size_t>(n));
    const std::size_t lf = c.line.find('\n');
    if (lf != std::string::npos && lf + 1 <= kMaxLine) {
      c.line.resize(lf + 1);
      if (utf8::is_valid(c.line))
        if (auto request = parse_instance_request(c.line)) answer(fd, *request, proxy);
      return false;
    }
    if (c.line.size() >= kMaxLine) {
      auto request = parse_overlong_request(std::string_view(c.line).substr(0, kMaxLine));
      if (!request) return false;
      answer(fd, *request, proxy);
      if (lf != std::string::npos) return false;
      ::shutdown(fd, SHUT_WR);
      c.draining = true;
      c.line.clear();
    }
  }
}

// Serves each connection's line on this thread; a flood of peers can't
// keep a real launch out, as the oldest goes.
[[noreturn]] void instance_server_thread(const std::shared_ptr<ScopedFd>& listener, const EventProxy& proxy,
                                         const InstanceServerOptions& options) {
  const PollSetLimits limits{options.max_connections, options.line_timeout, std::chrono::milliseconds(50),
                             std::chrono::milliseconds(1000)};
  serve_poll_set(listener->get(), limits, [&proxy]() -> ServeSome {
    return [&proxy, c = Connection()](ScopedFd& connection) mutable { return serve_some(connection.get(), c, proxy); };
  });
}

}  // namespace

bool signal_instance_at(std::uint16_t port, InstanceCommand command, std::string_view deep_link) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_for(fd.get(), POLLOUT, SteadyClock::now() + kConnectTimeout)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Another user's listener on our port is not an instance of ours.
  if (!tcp_peer_is_same_user(fd.get())) return false;
  auto deadline = SteadyClock::now() + kLineTimeout;
  if (!send_all(fd.get(), instance_request_line(command, deep_link), deadline)) return false;
  auto line = read_line(fd.get(), deadline);
  if (!line || !utf8::is_valid(*line)) return false;
  return utf8::trim_white_space(*line) == utf8::trim_white_space(kInstanceReply);
}

Result<std::uint16_t> start_instance_server_at(std::uint16_t port, EventProxy proxy, InstanceServerOptions options) {
  auto listener = std::make_shared<ScopedFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener->valid()) return fail(errno_text(errno));
  int one = 1;
  (void)::setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(listener->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener->get(), 16) != 0)
    return fail(errno_text(errno));
  auto bound = bound_address(listener->get());
  if (!bound) return fail("the listener has no address");
  Status started = spawn_detached("single-instance", [listener, proxy = std::move(proxy), options] {
    instance_server_thread(listener, proxy, options);
  });
  if (!started) return fail(started.error());
  return ntohs(bound->sin_port);
}

}  // namespace tessaron
