#include "capture/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "capture/connection.h"
#include "core/fs.h"
#include "core/memory.h"
#include "core/poll_set.h"
#include "core/thread.h"

namespace tessaron::capture {
namespace {

using Clock = std::chrono::steady_clock;

// What a thread's pool may keep free at its top.
constexpr std::size_t kPoolSlack = 128 * 1024;

// Field values with a byte outside visible ASCII and tab count as empty.
std::string_view field_text(const std::optional<std::string_view>& value) {
  // A missing field and one with forbidden bytes both read as empty. The result points into the
  // request's memory and must not outlive it.
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return *value;
}

// Whole seconds since `registered_at`; none when it lies after `now`.
std::optional<std::int64_t> age_seconds(Clock::time_point registered_at, Clock::time_point now) {
  if (registered_at > now) return std::nullopt;
  // The cast cuts off fractions, so an age of 2.9 seconds counts as 2.
  return std::chrono::duration_cast<std::chrono::seconds>(now - registered_at).count();
}

bool expired(const PendingShare& share, Clock::time_point now) {
  auto age = age_seconds(share.registered_at, now);
  // A share without an age, registered after `now` was read, counts as live.
  return age && *age >= kTicketLifetime.count();
}

// Reads what has arrived of the HTTP request into `head`; false when the
// connection is done with (handed to its thread or given up).
bool read_head(ScopedFd& connection, std::string& head, const std::shared_ptr<const StreamContext>& context) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    const std::size_t searched_from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buffer, std::size_t(n));
    if (head.find("\r\n\r\n", searched_from) != std::string::npos) break;
    if (head.size() > kMaxRequestHead) return false;
  }
  // The whole request is here: only now does the connection get a thread.
  const int fd = connection.release();
  Status started = spawn_detached(
      "capture-client", [fd, head = std::move(head), context] { serve_stream_client(ScopedFd(fd), head, *context); });
  // A client whose thread can't start is hung up on; the others stay.
  if (!started) ::close(fd);
  return false;
}

// Takes connections from the listener and reads their requests, all on this
// thread; a connection gets a thread of its own once its request is whole.
// Another user's programs reach the port too: they are hung up on at once.
// Idle peers can't keep the page's own request out: the oldest goes.
[[noreturn]] void accept_stream_clients(ScopedFd listener, std::shared_ptr<const StreamContext> context) {
  const PollSetLimits limits{kMaxPendingHandshakes, context->limits.handshake};
  serve_poll_set(listener.get(), limits, [&context]() -> ServeSome {
    return
        [context, head = std::string()](ScopedFd& connection) mutable { return read_head(connection, head, context); };
  });
}

}  // namespace

StreamTicket new_stream_ticket() {
  std::uint8_t bytes[24];
  for (;;) {
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues from
    // what it already has.
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();  // no randomness: a guessable ticket would admit anyone
      got += std::size_t(n);
    }
    bool zero = true;
    for (auto b : bytes) zero = zero && b == 0;
    if (!zero) break;
  }
  static constexpr char digits[] = "0123456789abcdef";
  StreamTicket ticket;
  ticket.reserve(48);
  for (auto b : bytes) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", and 24 bytes make the 48
    // characters reserved above.
    ticket.push_back(digits[b >> 4]);
    ticket.push_back(digits[b & 15]);
  }
  return ticket;
}

void purge_expired_shares(std::unordered_map<std::string, PendingShare>& entries, Clock::time_point now) {
  // Takes no lock itself: the caller must hold the mutex of the map, as register_share does.
  std::erase_if(entries, [&](const auto& entry) { return expired(entry.second, now); });
}

std::optional<PendingShare> take_pending_share(std::unordered_map<std::string, PendingShare>& entries,
                                               std::string_view ticket) {
  auto it = entries.find(std::string(ticket));
  if (it == entries.end()) return std::nullopt;
  // The share is moved out before the erase destroys its entry. Removing it makes the ticket good
  // for one connection; the caller holds the mutex so that two connections can't both find it.
  PendingShare share = std::move(it->second);
  entries.erase(it);
  return share;
}

StreamTicket register_share(const CaptureService& service, ShareRequest request) {
  StreamTicket ticket = new_stream_ticket();
  std::lock_guard lock(service.pending_shares->mutex);
  const auto now = Clock::now();
  // Shares that no page ever claimed are cleared here, at the next registration; no timer does it.
  purge_expired_shares(service.pending_shares->entries, now);
  service.pending_shares->entries.insert_or_assign(ticket, PendingShare{std::move(request), now});
  return ticket;
}

HandshakeVerdict check_stream_handshake(const HandshakeRequest& request, std::uint16_t port,
                                        std::string_view allowed_origin, PendingShares& pending,
                                        std::optional<PendingShare>& admitted, Clock::time_point now) {
  const std::string_view host = field_text(request.host);
  const bool host_ok = host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  const bool origin_ok = request.origin && field_text(request.origin) == allowed_origin;
  if (!host_ok || !origin_ok) return HandshakeVerdict::Forbidden;

  // Any query is cut off: "/stream/ab12?x=1" gives the ticket "ab12". Without a '?', find returns
  // npos and the whole target stays.
  std::string_view path = request.target.substr(0, request.target.find('?'));
  constexpr std::string_view prefix = "/stream/";
  if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return HandshakeVerdict::NotFound;
  const std::string_view ticket = path.substr(prefix.size());

  std::optional<PendingShare> share;
  {
    std::lock_guard lock(pending.mutex);
    share = take_pending_share(pending.entries, ticket);
    // An expired share has already left the map, and its ticket gets the same answer as an unknown
    // one. `admitted` is set only when the verdict is Admit.
    if (share && expired(*share, now)) share.reset();
  }
  if (!share) return HandshakeVerdict::NotFound;
  admitted = std::move(share);
  return HandshakeVerdict::Admit;
}

Result<CaptureService> start_capture_service(std::string allowed_origin, StreamBackends backends,
                                             WebSocketLimits limits) {
  ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return fail(fmt::format("Couldn't open the stream listener ({})", errno_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail(fmt::format("Couldn't listen on 127.0.0.1 ({})", errno_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fmt::format("Couldn't read the stream listener's port ({})", errno_text(errno)));
  }

  // Each stream makes and frees pictures of several MiB on threads of its
  // own; without this, every share left some of them in the allocator's
  // pools for good.
  return_freed_heap_promptly(kPoolSlack);

  auto context = std::make_shared<StreamContext>();
  context->allowed_origin = std::move(allowed_origin);
  context->pending_shares = std::make_shared<PendingShares>();
  context->port = ntohs(address.sin_port);
  context->active_streams = std::make_shared<std::atomic<unsigned>>(0);
  context->backends = std::move(backends);
  context->clock = system_stream_clock();
  context->limits = limits;

  CaptureService service{context->pending_shares, context->port};
  auto shared_listener = std::make_shared<ScopedFd>(std::move(listener));
  Status started = spawn_detached("capture-service", [shared_listener, context]() mutable {
    accept_stream_clients(std::move(*shared_listener), std::move(context));
  });
  if (!started) return fail(fmt::format("Couldn't start the stream service's thread ({})", started.error()));
  return service;
}

}  // namespace tessaron::capture
