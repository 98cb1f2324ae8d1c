// The whole screen-share path on a real X server: Xvfb at the source size
// with moving content painted on it, the stream service grabbing,
// converting, scaling, hashing and JPEG-encoding at 60 fps, and a WebSocket
// client on loopback reading every message as the page would. Reports the
// frame rate the page receives and the CPU that the stream's threads spend
// per frame (from the kernel's per-thread run time, which is steadier than
// the rate on a busy machine), per thread and in all, and how many cores
// that keeps busy. The X server's own CPU is reported apart.
//
// BM_ShareCycles starts and ends shares one after the other, as a client
// left running all day does, and reports the process's private memory at
// the start, after 10 warm-up shares and after 100 more: what a stream took
// should go back when it ends. Its "others" variant starts one thread
// between shares, as the rest of the program does, which holds on to
// whatever allocator pool it is given.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream_measure.h"
#include "capture/service.h"
#include "capture/sources.h"
#include "core/memory.h"
#include "core/origin.h"

extern char** environ;

namespace {

using namespace tessaron::capture;
using tessaron::bench::measure_share;
using tessaron::bench::StreamReader;
using Clock = std::chrono::steady_clock;

// The page's origin as the build has it, so the service admits the reader.
const std::string kOrigin(tessaron::builtin_origin());

// An Xvfb of one screen of w x h, on a display number it picks itself and
// tells on a descriptor of its own (which the client's spawn helper, giving
// descriptors 0-2 only, can't pass on).
class Xvfb {
 public:
  Xvfb(std::uint32_t w, std::uint32_t h) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Paints blocks of random colours and sizes over the root window, about
// 120 times a second, so every grab finds a new picture with plenty of
// edges (a worst case for JPEG next to a desktop, a fair one next to video).
class Painter {
 public:
  Painter(const std::string& display, std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }

 private:
  void run() {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, screen->root, 0, nullptr);
    std::mt19937 rng(3);
    while (!stop_) {
      for (int i = 0; i < 400; ++i) {
        const std::uint32_t colour = rng() & 0xFFFFFF;
        xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &colour);
        const auto side = std::uint16_t(8 + rng() % (h_ / 8));
        const xcb_rectangle_t r{std::int16_t(rng() % w_), std::int16_t(rng() % h_), side, side};
        xcb_poly_fill_rectangle(c_, screen->root, gc, 1, &r);
      }
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // let the server keep up
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  }

  xcb_connection_t* c_ = nullptr;
  std::uint32_t w_, h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Nanoseconds on the CPU so far of the whole process `xserver`.
std::map<std::string, double> xserver_ns(pid_t xserver) {
  double ns = 0;
  std::ifstream("/proc/" + std::to_string(xserver) + "/schedstat") >> ns;
  return {{"xserver", ns}};
}

void BM_Stream(benchmark::State& state, std::uint32_t src_w, std::uint32_t src_h, std::uint32_t height) {
  Xvfb x(src_w, src_h);
  if (x.display().empty()) {
    state.SkipWithError("Xvfb didn't start");
    return;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  Painter painter(x.display(), src_w, src_h);
  auto service = start_capture_service(kOrigin, {make_capture_backend(), nullptr});
  auto sources = list_capture_sources(std::nullopt);
  if (!service || sources.empty() || sources[0].kind != SourceKind::Screen) {
    state.SkipWithError("no stream service or no screen");
    return;
  }
  const std::uint8_t quality = height <= 1080 ? 85 : 80;
  const ShareRequest request{sources[0].id, height * 16 / 9, height, 60, quality, false};

  for (auto _ : state) {
    if (!measure_share(state, *service, request, kOrigin, [&] { return xserver_ns(x.pid()); })) return;
  }
}

// Threads of this process whose name starts with "capture-" or is
// "capture", but for the accept thread.
int stream_threads() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    count += name.rfind("capture", 0) == 0 && name != "capture-service";
  }
  ::closedir(dir);
  return count;
}

double private_mib() { return double(tessaron::private_memory_bytes().value_or(0)) / (1 << 20); }

void BM_ShareCycles(benchmark::State& state, bool others) {
  Xvfb x(1920, 1080);
  if (x.display().empty()) {
    state.SkipWithError("Xvfb didn't start");
    return;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  Painter painter(x.display(), 1920, 1080);
  auto service = start_capture_service(kOrigin, {make_capture_backend(), nullptr});
  auto sources = list_capture_sources(std::nullopt);
  if (!service || sources.empty() || sources[0].kind != SourceKind::Screen) {
    state.SkipWithError("no stream service or no screen");
    return;
  }
  const ShareRequest request{sources[0].id, 1920, 1080, 60, 85, false};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::vector<std::thread> other_threads;
  const auto share_once = [&] {
    StreamReader reader(kOrigin);
    reader.until_frames = 10;
    reader.run(service->port, register_share(*service, request));
    // The stream's threads end on their own once the page has gone.
    while (stream_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (others) {
      other_threads.emplace_back([&] {
        std::unique_lock lock(mutex);
        auto* held = new std::string(100, 'x');
        ended.wait(lock, [&] { return done; });
        delete held;
      });
    }
    return !reader.failed && reader.frames >= 10;
  };
  for (auto _ : state) {
    const double start = private_mib();
    const auto t0 = Clock::now();
    bool ok = true;
    for (int i = 0; i < 10 && ok; ++i) ok = share_once();
    const double warm = private_mib();
    for (int i = 0; i < 100 && ok; ++i) ok = share_once();
    const double after = private_mib();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    for (auto& t : other_threads) t.join();
    if (!ok) {
      state.SkipWithError("a share failed");
      return;
    }
    state.counters["private_MiB_at_start"] = start;
    state.counters["private_MiB_after_10"] = warm;
    state.counters["private_MiB_after_110"] = after;
    state.counters["growth_MiB_over_100"] = after - warm;
  }
}

BENCHMARK_CAPTURE(BM_ShareCycles, 1080p60, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ShareCycles, 1080p60_with_others, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_CAPTURE(BM_Stream, 1080p_to_1080p60, 1920, 1080, 1080)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Stream, 1440p_to_1080p60, 2560, 1440, 1080)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Stream, 4k_to_1080p60, 3840, 2160, 1080)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Stream, 4k_to_2160p60, 3840, 2160, 2160)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
