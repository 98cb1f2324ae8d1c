/*
 * Spawns the daemons and the producer as child processes and talks to the producer through two
 * pipes. Building a daemon object prepares an environment around its temporary folder, brings up
 * pipewire, waits for its socket and then starts wireplumber; the first step that fails leaves its
 * reason in error_ and skips the rest. A producer object runs with that environment, so its daemon
 * has to be up first, and it learns the node id from the child's first output line. Later commands
 * go down the other pipe, and closing that pipe asks the child to end.
 */
#include "tests/support/pipewire_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/wait.h"

extern char** environ;

namespace tessaron::test {
namespace {

const char* kProducer = TESSARON_TEST_PIPEWIRE_PRODUCER;

// Our environment with `set` (name=value entries) in place of what it had of them.
std::vector<std::string> environment_with_all(const std::vector<std::string>& set,
                                              const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // Whole names are compared: setting "HOME=/tmp/x" drops an inherited "HOME=/root" but keeps
    // "HOMEPAGE=y".
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || s.substr(0, s.find('=')) == name;
    for (const auto& u : unset) replaced = replaced || u == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

// Reads one line from `fd` within the wait limit.
std::optional<std::string> read_line(int fd) {
  std::string line;
  // The deadline is fixed once, so bytes that trickle in and interrupted polls can't stretch the
  // wait.
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe. End of input before
    // a newline gives no line.
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

PipeWireProcess::~PipeWireProcess() { stop(); }

bool PipeWireProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const std::string& log, int input, int output) {
  std::vector<char*> args, env;
  // The pointers reach into the caller's strings, which outlive the spawn call; the casts only
  // meet the signature of posix_spawnp.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so this has to follow the dup2 calls: earlier,
  // it would close `input` and `output` before they became 0 and 1.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The pid is unspecified after a failed spawn, and the other methods take any positive value for
  // a child.
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

// waitpid gives 0 only while the child runs. An ended child is reaped by this call, and later
// calls get an error, which also reads as not running.
bool PipeWireProcess::running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

bool PipeWireProcess::wait_end() {
  if (pid_ <= 0) return true;
  const bool ended = wait_until([&] {
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    // An error such as ECHILD counts as ended too, since running() may have reaped the child
    // already.
    return r == pid_ || (r < 0 && errno != EINTR);
  });
  if (ended) pid_ = -1;
  return ended;
}

void PipeWireProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Unlike wait_end(), this blocks without a limit; a signal that interrupts the wait only
  // restarts it.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

PipeWireDaemon::PipeWireDaemon() {
  if (bus_.address().empty()) {
    error_ = "no session bus: " + bus_.error();
    return;
  }
  const std::string dir = dir_.path().string();
  ::chmod(dir.c_str(), 0700);
  // The folders keep the user's own settings and state out of the test. The removed names could
  // point clients at another server or give the socket a name other than the "pipewire-0" awaited
  // below.
  environment_ = environment_with_all(
      {"XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir, "HOME=" + dir, "XDG_STATE_HOME=" + dir + "/state",
       "XDG_CONFIG_HOME=" + dir + "/config", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()},
      {"PIPEWIRE_REMOTE", "PIPEWIRE_CORE", "DISPLAY", "WAYLAND_DISPLAY"});
  if (!pipewire_.start({"pipewire"}, environment_, dir + "/pipewire.log")) {
    error_ = "pipewire didn't start";
    return;
  }
  const fs::path socket = dir_.path() / "pipewire-0";
  // The wait also stops when the daemon dies, so a failed start shows at once and not after the
  // full limit; the second check tells the two outcomes apart.
  if (!wait_until([&] { return fs::exists(socket) || !pipewire_.running(); }) || !pipewire_.running()) {
    error_ = "pipewire didn't listen (see " + dir + "/pipewire.log)";
    return;
  }
  // The session manager links a consumer's stream to the node it asks for.
  if (!wireplumber_.start({"wireplumber"}, environment_, dir + "/wireplumber.log")) {
    error_ = "wireplumber didn't start";
    return;
  }
}

PipeWireDaemon::~PipeWireDaemon() { stop(); }

void PipeWireDaemon::stop() {
  // The session manager goes first, while the server it is a client of still runs.
  wireplumber_.stop();
  pipewire_.stop();
}

int PipeWireDaemon::connect() const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "pipewire-0").string();
  // The address was zeroed and the last byte is left out of the copy, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

PipeWireProducer::PipeWireProducer(const PipeWireDaemon& daemon, const ProducerPicture& picture) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const bool started =
      process_.start({kProducer, picture.format, std::to_string(picture.width), std::to_string(picture.height),
                      std::to_string(picture.pad), std::to_string(picture.offset), picture.left, picture.right,
                      std::to_string(picture.rate), picture.busy ? "busy" : "halves"},
                     daemon.environment(), (daemon.dir() / "producer.log").string(), in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed on our side by now. With out[1] still open here, read_line() would
  // see no end of input if the producer died early.
  input_ = in[1];
  if (started) {
    // "node 42" gives 42; with no such line the id stays empty.
    if (auto line = read_line(out[0]); line && line.value().starts_with("node ")) {
      node_id_ = static_cast<std::uint32_t>(std::stoul(line->substr(5)));
    }
  }
  ::close(out[0]);
}

PipeWireProducer::~PipeWireProducer() {
  if (input_ >= 0) ::close(input_);
  process_.stop();
}

void PipeWireProducer::send(const std::string& line) {
  if (input_ < 0) return;
  const std::string text = line + "\n";
  (void)!::write(input_, text.data(), text.size());
}

void PipeWireProducer::resize(std::uint32_t width, std::uint32_t height) {
  send("size " + std::to_string(width) + " " + std::to_string(height));
}

void PipeWireProducer::pause(bool still) { send(still ? "still" : "go"); }

bool PipeWireProducer::stop() {
  if (input_ >= 0) ::close(input_);
  // Marks the pipe as closed, so the destructor doesn't close the number again and send() does
  // nothing. If the wait below fails, the pid is kept and the destructor still sends SIGTERM.
  input_ = -1;
  return process_.wait_end();
}

}  // namespace tessaron::test
