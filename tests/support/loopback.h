#pragma once
// A plain TCP connection to a server of the test's own on 127.0.0.1, which
// sends nothing of itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace tessaron::test {

// Connects to 127.0.0.1:`port`; a failed connect fails the test.
inline ScopedFd connect_loopback(std::uint16_t port) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

}  // namespace tessaron::test
