/*
 * Feeds tcp_socket_owner a literal copy of the kernel's TCP table and checks which user id it
 * picks for a pair of local and remote addresses, or that it finds none.
 */
#include "core/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

namespace tessaron {
namespace {

TEST(SocketOwner, ComesFromTheKernelsTable) {
  // Two connected loopback sockets of different users and a TIME_WAIT left
  // over with the same addresses.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9805 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:9805 0100007F:D431 06 00000000:00000000 03:00000F4E 00000000     0        0 0 3 0\n"
      "   2: 0100007F:9805 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:D431 0100007F:9805 01 00000000:00000000 00:00000000 00000000  1001        0 13 1 0 20 4 30 10 -1\n"
      "garbage line\n";
  // Addresses go in network byte order, which a little-endian kernel prints as 0100007F; ports go
  // in as plain numbers.
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  // Rows 1 and 2 both have these addresses. The earlier one is in state 06 with uid 0, so taking
  // the first match would give 0.
  EXPECT_EQ(tcp_socket_owner(table, lo, 0x9805, lo, 0xD431), 1000u);
  EXPECT_EQ(tcp_socket_owner(table, lo, 0xD431, lo, 0x9805), 1001u);
  EXPECT_EQ(tcp_socket_owner(table, lo, 0x9805, lo, 0xD432), std::nullopt);
  EXPECT_EQ(tcp_socket_owner(table, htonl(0x7F000002), 0x9805, lo, 0xD431), std::nullopt);
  EXPECT_EQ(tcp_socket_owner("", lo, 1, lo, 2), std::nullopt);
}

}  // namespace
}  // namespace tessaron
