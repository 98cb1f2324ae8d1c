/*
 * Spawns a dbus-daemon with its stdout on a pipe and takes the first line it prints as the bus
 * address. A failure is kept as text in error_ rather than thrown.
 */
#include "tests/support/dbus_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessaron::test {

DbusSession::DbusSession() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on stdout survives the exec, while both original ends close by O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char arg0[] = "dbus-daemon", arg1[] = "--session", arg2[] = "--nofork", arg3[] = "--print-address=1";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the read below would never see end of file if the daemon exits without
  // printing.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("dbus-daemon didn't start: ") + std::strerror(rc);
    close(out[0]);
    return;
  }
  // The daemon prints its address as one line once it listens.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.empty())
    error_ = "dbus-daemon printed no address";
  else
    address_ = line;
}

DbusSession::~DbusSession() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tessaron::test
