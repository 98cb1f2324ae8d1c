#pragma once
// A private D-Bus session bus for one test: a dbus-daemon of its own,
// started on construction and stopped by its pid on destruction, so tests
// never talk to the user's session. It starts no service on demand (its
// one service folder is empty), so what is installed on the machine never
// answers in place of a test's own peer.
#include <sys/types.h>

#include <string>

namespace tessaron::test {

class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  // Empty when the daemon could not be started (error() says why).
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
  std::string error_;
};

}  // namespace tessaron::test
