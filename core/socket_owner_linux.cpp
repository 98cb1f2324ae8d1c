// The peer's owner on Linux, from the socket table of /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

// The peer's socket is found in /proc/net/tcp with the peer's address as its
// local end and ours as its remote end.
bool tcp_peer_is_same_user(int fd) {
  auto self = address_of(fd, false);
  auto peer = address_of(fd, true);
  if (!self || !peer) return false;
  auto table = read_file("/proc/net/tcp");
  if (!table) return false;
  auto owner = tcp_socket_owner(*table, peer->sin_addr.s_addr, ntohs(peer->sin_port), self->sin_addr.s_addr,
                                ntohs(self->sin_port));
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace tessaron
