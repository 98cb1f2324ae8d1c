#pragma once
// Private services for the capture tests: an Xvfb display (with openbox
// when asked), a PulseAudio daemon on a socket of its own, and programs
// started beside them. Each is stopped by its pid when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tessaron::test {

// A program started with the current environment; `fd3`, when given,
// becomes its descriptor 3. Ended with SIGTERM (then reaped) on destruction.
class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& args, int fd3 = -1, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() { stop(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Xvfb on a free display number, 1280x720x24 with Composite; DISPLAY points
// at it while the object lives.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "+extension",
                                             "Composite", "-nolisten", "tcp", "-noreset"},
                    fds[1], (dir_.path() / "xvfb.log").string());
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    env_.emplace("DISPLAY", display_);
  }
  ~XServer() {
    window_manager_.reset();
    env_.reset();
  }

  const std::string& display() const { return display_; }

  // Starts openbox; the caller waits until it manages windows.
  void start_window_manager() {
    window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, -1,
                            (dir_.path() / "openbox.log").string());
  }

 private:
  TempDir dir_;
  std::optional<Spawned> server_;
  std::optional<Spawned> window_manager_;
  std::optional<ScopedEnv> env_;
  std::string display_;
};

// A PulseAudio daemon with one null sink on a private socket; PULSE_SERVER,
// HOME and XDG_RUNTIME_DIR point at it and its folder while the object lives.
class PulseServer {
 public:
  PulseServer()
      : socket_((dir_.path() / "pulse.sock").string()),
        home_("HOME", dir_.path().string()),
        runtime_("XDG_RUNTIME_DIR", dir_.path().string()),
        server_env_("PULSE_SERVER", "unix:" + socket_) {
    daemon_.emplace(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--system=false", "--use-pid-file=no", "--disable-shm=yes", "-L", "module-null-sink",
                                 "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        -1, (dir_.path() / "pulse.log").string());
  }
  ~PulseServer() { daemon_.reset(); }

  const std::string& socket() const { return socket_; }
  const fs::path& dir() const { return dir_.path(); }
  bool running() const { return daemon_ && daemon_->running(); }

 private:
  TempDir dir_;
  std::string socket_;
  ScopedEnv home_, runtime_, server_env_;
  std::optional<Spawned> daemon_;
};

}  // namespace tessaron::test
