#pragma once
// Who owns the other end of a loopback TCP connection. Every user of the
// machine can reach 127.0.0.1; the kernel's socket table names the user of
// each socket, so a server there can tell its own user's programs from the
// others'.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaron {

// The owner uid of the IPv4 TCP socket with that local and remote address in
// the text of /proc/net/tcp. Addresses are as stored in sin_addr (network
// order), ports in host order.
std::optional<std::uint32_t> tcp_socket_owner(std::string_view proc_net_tcp, std::uint32_t local_addr,
                                              std::uint16_t local_port, std::uint32_t remote_addr,
                                              std::uint16_t remote_port);

// Whether the peer of the connected IPv4 socket `fd` belongs to this
// process's effective user. Anything unknown counts as foreign.
bool tcp_peer_is_same_user(int fd);

}  // namespace tessaron
