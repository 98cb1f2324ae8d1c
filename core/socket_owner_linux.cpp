// The peer's owner on Linux: asked of the kernel's socket diagnostics for
// that one socket, or read from the socket table of /proc where those
// aren't there. The table lists every socket of the machine, which takes
// milliseconds per thousand sockets; a flood of connections would make
// every accept slower.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "core/socket_owner.h"

namespace tessaron {
namespace {

std::optional<sockaddr_in> address_of(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return std::nullopt;
  return addr;
}

enum class Lookup { Found, Missing, Unavailable };

// The owner of the TCP socket `local` -> `remote` from NETLINK_SOCK_DIAG.
Lookup diag_socket_owner(const sockaddr_in& local, const sockaddr_in& remote, std::uint32_t& uid) {
  ScopedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return Lookup::Unavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Lookup::Unavailable;
  alignas(nlmsghdr) char answer[1024];
  ssize_t n;
  do {
    n = ::recv(fd.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < ssize_t(sizeof(nlmsghdr))) return Lookup::Unavailable;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(reply, std::size_t(n))) return Lookup::Unavailable;
  if (reply->nlmsg_type == NLMSG_ERROR) {
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::Unavailable;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    // No such socket (it went meanwhile) is an answer; anything else means
    // the diagnostics can't be had here.
    return error->error == -ENOENT ? Lookup::Missing : Lookup::Unavailable;
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return Lookup::Unavailable;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  uid = found->idiag_uid;
  return Lookup::Found;
}

}  // namespace

// The peer's socket is the one with the peer's address as its local end and
// ours as its remote end.
bool tcp_peer_is_same_user(int fd) {
  auto self = address_of(fd, false);
  auto peer = address_of(fd, true);
  if (!self || !peer) return false;
  std::uint32_t uid = 0;
  switch (diag_socket_owner(*peer, *self, uid)) {
    case Lookup::Found: return uid == static_cast<std::uint32_t>(::geteuid());
    case Lookup::Missing: return false;
    case Lookup::Unavailable: break;
  }
  auto table = read_file("/proc/net/tcp");
  if (!table) return false;
  auto owner = tcp_socket_owner(*table, peer->sin_addr.s_addr, ntohs(peer->sin_port), self->sin_addr.s_addr,
                                ntohs(self->sin_port));
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace tessaron
