// Resident size of the process once the games list is loaded and the
// matcher built, as the loader thread does it at start: a small list
// against a generated 40,000-entry list (about 17 MB) served over HTTP.
// Each load runs in a fresh child process, so one run's heap can't hide
// in another's; "extra_MiB" is what the large list keeps over the small.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/games_list.h"
#include "core/fs.h"
#include "core/games/detectable_list.h"

namespace {

using namespace tessaron;

// A loopback HTTP server in a child process of its own, so that the body
// it holds is not in the measured processes: the list at
// "/api/v9/applications/detectable", 404 for everything else.
class ListServer {
 public:
  explicit ListServer(std::size_t entries) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("list server socket");
    port_ = ntohs(addr.sin_port);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) serve(bench::generated_games_list(entries));
  }
  ~ListServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  [[noreturn]] void serve(const std::string& list) {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const bool is_list = request.starts_with("GET /api/v9/applications/detectable ");
      const std::string& body = is_list ? list : std::string();
      const std::string head =
          std::string(is_list ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n";
      (void)write_all(client, head);
      (void)write_all(client, body);
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// VmRSS and VmHWM of this process, in KiB.
std::pair<long, long> resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long rss = 0, hwm = 0;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    else if (key == "VmHWM:") status >> hwm;
  }
  return {rss, hwm};
}

// Loads the list of `entries` entries in a fresh process, on a thread as
// the program does, and answers the resident size (and its peak) in KiB
// with the matcher still held.
std::pair<long, long> resident_after_load(std::size_t entries) {
  ListServer server(entries);
  char dir_template[] = "/tmp/tessaron-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path config = dir_template;
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    games::GameMatcher matcher;
    std::thread loader([&] { matcher = games::load_game_matcher(server.origin(), config); });
    loader.join();
    const auto [rss, hwm] = resident_kib();
    const std::string line = std::to_string(matcher.games) + " " + std::to_string(rss) + " " + std::to_string(hwm);
    (void)write_all(fds[1], line);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(config);
  std::size_t games = 0;
  long rss = 0, hwm = 0;
  if (std::sscanf(answer.c_str(), "%zu %ld %ld", &games, &rss, &hwm) != 3 || games != entries)
    throw std::runtime_error("the load answered " + answer);
  return {rss, hwm};
}

void BM_ResidentAfterListLoad(benchmark::State& state) {
  const std::size_t small = 20, large = static_cast<std::size_t>(state.range(0));
  std::pair<long, long> small_kib, large_kib;
  for (auto _ : state) {
    small_kib = resident_after_load(small);
    large_kib = resident_after_load(large);
  }
  state.counters["small_MiB"] = static_cast<double>(small_kib.first) / 1024;
  state.counters["large_MiB"] = static_cast<double>(large_kib.first) / 1024;
  state.counters["extra_MiB"] = static_cast<double>(large_kib.first - small_kib.first) / 1024;
  state.counters["large_peak_MiB"] = static_cast<double>(large_kib.second) / 1024;
  state.SetLabel(std::to_string(bench::generated_games_list(large).size() >> 20) + " MiB list");
}
BENCHMARK(BM_ResidentAfterListLoad)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
