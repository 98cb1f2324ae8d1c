#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/rpc/session.h"
#include "core/rpc/socket_server.h"
#include "core/thread.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_core::rpc";

// Socket ids are never reused in a run, so a later connection never takes
// over an earlier one's activity.
std::atomic<std::uint64_t> rpc_socket_counter{1};

class SocketStream final : public RpcStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  std::ptrdiff_t read_some(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      // errno means something only after a negative result, so `n` is tested first.
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // send may take only part of the bytes; the next round goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

bool socket_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The equal case is refused too, to keep the closing zero byte that memset left: on Linux the
  // field has 108 bytes, so a path of 107 fits and one of 108 doesn't.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A socket file whose listener is gone: connecting is refused. A server
// that is busy (full backlog) still counts as live.
bool is_stale_socket(const sockaddr_un& address) {
  // lstat doesn't follow links, so a symbolic link counts as something other than a socket and its
  // path is left alone.
  struct stat st {};
  if (::lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Non-blocking, so that a full backlog fails at once with EAGAIN, which isn't ECONNREFUSED,
  // instead of holding up the start.
  ScopedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

enum class Outcome { Listening, Taken, Failed };

struct Attempt {
  Outcome outcome = Outcome::Failed;
  ScopedFd fd;
  std::string error;
  bool live = false;  // taken by a server that answers
};

Attempt listen_on(const std::string& path) {
  Attempt a;
  sockaddr_un address{};
  if (!socket_address(path, address)) {
    a.error = "the path " + path + " is too long for a socket";
    return a;
  }
  a.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!a.fd.valid()) {
    a.error = "couldn't make a socket (" + errno_text(errno) + ")";
    return a;
  }
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  int rc = ::bind(a.fd.get(), raw, sizeof address);
  if (rc != 0 && errno == EADDRINUSE) {
    if (!is_stale_socket(address)) {
      a.outcome = Outcome::Taken;
      a.live = true;
      return a;
    }
    (void)::unlink(path.c_str());
    rc = ::bind(a.fd.get(), raw, sizeof address);
  }
  // Nobody can connect before listen(), so the mode is set in time.
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(a.fd.get(), SOMAXCONN) != 0) {
    a.outcome = errno == EADDRINUSE ? Outcome::Taken : Outcome::Failed;
    a.error = "couldn't listen on " + path + " (" + errno_text(errno) + ")";
    return a;
  }
  a.outcome = Outcome::Listening;
  return a;
}

// Clients try the numbers in order, so a live server of another user below
// ours hears the games first; in a shared folder (no XDG_RUNTIME_DIR) nothing
// keeps it out, and the user should know. True when it warned.
bool warn_if_foreign(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid == ::geteuid()) return false;
  LOG_WARN(kTarget, "{} belongs to another user (uid {}): games will talk to that user's rich-presence server first",
           path, st.st_uid);
  return true;
}

// Errors that a later accept() may not meet again.
bool is_transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

// Holding the shared pointer by value keeps the descriptor open until the session has returned;
// SocketStream itself only borrows it.
void rpc_client_thread(std::shared_ptr<ScopedFd> fd, const std::string& socket_id,
                       const std::shared_ptr<const RpcCallback>& callback) {
  SocketStream stream(fd->get());
  serve_rpc_connection(stream, socket_id, callback, [] { return std::chrono::steady_clock::now(); });
}

void accept_rpc_clients(const ScopedFd& listener, const std::string& path,
                        const std::shared_ptr<const RpcCallback>& callback) {
  bool warned = false;  // once per run of failures, not once per retry
  for (;;) {
    auto client = std::make_shared<ScopedFd>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client->valid()) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (!is_transient(err)) {
        LOG_WARN(kTarget, "rich presence no longer accepts clients on {}: {}", path, errno_text(err));
        return;
      }
      if (!warned) LOG_WARN(kTarget, "couldn't accept a rich-presence client, retrying: {}", errno_text(err));
      warned = true;
      // Out of descriptors or memory: give the process a moment to free some.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    warned = false;
    const std::string socket_id = fmt::format("rpc-{}", rpc_socket_counter.fetch_add(1));
    // A client whose thread can't start is lost alone; its socket closes with `client`.
    (void)spawn_detached("rich-presence-client",
                         [client, socket_id, callback] { rpc_client_thread(client, socket_id, callback); });
  }
}

}  // namespace

std::filesystem::path rpc_socket_dir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
    if (auto dir = env_nonempty(name)) return *dir;
  return "/tmp";
}

Result<std::string> start_rpc_server(std::shared_ptr<const RpcCallback> callback, const std::filesystem::path& dir) {
  std::string error;
  bool warned = false;
  for (int n = 0; n <= 9; ++n) {
    const std::string path = (dir / fmt::format("discord-ipc-{}", n)).string();
    Attempt attempt = listen_on(path);
    if (attempt.outcome == Outcome::Failed) error = std::move(attempt.error);
    if (attempt.live && !warned) warned = warn_if_foreign(path);
    if (attempt.outcome != Outcome::Listening) continue;
    auto listener = std::make_shared<ScopedFd>(std::move(attempt.fd));
    Status started =
        spawn_detached("rich-presence", [listener, path, callback] { accept_rpc_clients(*listener, path, callback); });
    if (!started) return fail(started.error());
    return path;
  }
  return fail(error.empty() ? "every discord-ipc pipe is taken" : error);
}

std::unique_ptr<RpcStream> socket_rpc_stream(int fd) { return std::make_unique<SocketStream>(fd); }

}  // namespace tessaron
