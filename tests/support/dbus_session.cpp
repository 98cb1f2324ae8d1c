/*
 * Starts a private dbus-daemon with a configuration written for it and takes it down again. The
 * constructor makes a temporary folder, writes the configuration there, spawns the daemon and
 * reads its address from a pipe. Any step that fails leaves its reason in error_ and address_
 * empty. The destructor works from pid_ and dir_, so it also tidies up after a start that stopped
 * halfway.
 */
#include "tests/support/dbus_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessaron::test {

namespace {

// A session bus whose only service folder is empty: nothing installed on
// the machine (a notification server, say) can be started on it by a call.
std::string bus_config(const std::string& services) {
  // With tmpdir the daemon picks its own socket name under /tmp, so the address is known only once
  // it has printed it. The policy lets any peer own any name.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:tmpdir=/tmp</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" +
         services +
         "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

DbusSession::DbusSession() {
  char dir_template[] = "/tmp/tessaron-bus-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    error_ = std::strerror(errno);
    return;
  }
  // Set as soon as the folder exists, so the destructor removes it even when a later step fails.
  dir_ = dir_template;
  const std::string services = dir_ + "/services";
  const std::string config = dir_ + "/bus.conf";
  if (mkdir(services.c_str(), 0700) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  const std::string text = bus_config(services);
  const int conf = open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (conf < 0 || write(conf, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    error_ = std::string("couldn't write the bus configuration: ") + std::strerror(errno);
    if (conf >= 0) close(conf);
    return;
  }
  close(conf);
  const std::string config_arg = "--config-file=" + config;
  int out[2];
  // Both ends close on exec; the daemon keeps only the copy that dup2 makes as its standard
  // output.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Named strings, because argv needs writable char pointers. With --nofork the daemon stays the
  // process in pid_, the one the destructor signals.
  std::string arg0 = "dbus-daemon", arg1 = config_arg, arg2 = "--nofork", arg3 = "--print-address=1";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop below would never see the end of the
  // pipe if the daemon quit without printing.
  close(out[1]);
  if (rc != 0) {
    // The destructor signals only a pid above 0. posix_spawnp returns the error itself, hence
    // strerror(rc).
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
  if (line.empty()) error_ = "dbus-daemon printed no address";
  else address_ = line;
}

DbusSession::~DbusSession() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the daemon, so no zombie stays behind and it has ended before its folder goes.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    // rmdir takes only empty folders, so the contents go first.
    unlink((dir_ + "/bus.conf").c_str());
    rmdir((dir_ + "/services").c_str());
    rmdir(dir_.c_str());
  }
}

}  // namespace tessaron::test
