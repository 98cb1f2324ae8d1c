// The Wayland share's picture path: a PipeWire producer sending 1080p
// pictures that never repeat at 60 a second, on a PipeWire daemon and
// WirePlumber of the bench's own, read as a portal source by the stream
// service (copy out of the buffer, convert, scale, hash, JPEG, send) and
// by a WebSocket client on loopback as the page would. Reports the rate
// the page receives and the CPU of the stream's threads per frame and in
// cores, as stream_bench does for X11; the producer and the daemon are
// reported apart. A second case times the first picture: from the
// registration of what the portal answered to the first Video message in
// the page.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream_measure.h"
#include "capture/pipewire_source.h"
#include "capture/service.h"
#include "tests/support/pipewire_fixture.h"

namespace {

using namespace tessaron::capture;
using tessaron::bench::measure_share;
using tessaron::bench::StreamReader;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://127.0.0.1:47613";

double process_ns(pid_t pid) {
  double ns = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    double task = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/schedstat") >> task;
    ns += task;
  }
  ::closedir(dir);
  return ns;
}

// Nanoseconds on the CPU so far of the producer and the daemon as wholes.
std::map<std::string, double> outside_ns(pid_t producer, pid_t daemon) {
  return {{"producer", process_ns(producer)}, {"pipewire", process_ns(daemon)}};
}

std::string register_node(const tessaron::test::PipeWireDaemon& daemon, std::uint32_t node) {
  return register_portal_source(PortalStream{daemon.connect(), node, SourceKind::Screen, nullptr});
}

void BM_PortalStream(benchmark::State& state, std::uint32_t src_w, std::uint32_t src_h, std::uint32_t height) {
  tessaron::test::PipeWireDaemon daemon;
  if (!daemon.error().empty()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  tessaron::test::ProducerPicture picture;
  picture.width = src_w, picture.height = src_h, picture.rate = 60, picture.busy = true;
  tessaron::test::PipeWireProducer producer(daemon, picture);
  auto service = start_capture_service(kOrigin, {make_capture_backend(), nullptr});
  if (!producer.node_id() || !service) {
    state.SkipWithError("no producer or no stream service");
    return;
  }
  const std::uint8_t quality = height <= 1080 ? 85 : 80;
  for (auto _ : state) {
    const ShareRequest request{register_node(daemon, *producer.node_id()), height * 16 / 9, height, 60, quality, false};
    if (!measure_share(state, *service, request, kOrigin, [&] { return outside_ns(producer.pid(), daemon.pid()); }))
      return;
  }
}

// From what the shell does once the portal's Start has answered (register
// the source and the share) to the page's first picture, over fresh
// connections; the figures are of all the rounds.
void BM_PortalFirstFrame(benchmark::State& state) {
  tessaron::test::PipeWireDaemon daemon;
  if (!daemon.error().empty()) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  tessaron::test::ProducerPicture picture;
  picture.width = 1920, picture.height = 1080, picture.rate = 60, picture.busy = true;
  tessaron::test::PipeWireProducer producer(daemon, picture);
  auto service = start_capture_service(kOrigin, {make_capture_backend(), nullptr});
  if (!producer.node_id() || !service) {
    state.SkipWithError("no producer or no stream service");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const ShareRequest request{register_node(daemon, *producer.node_id()), 1920, 1080, 60, 85, false};
    StreamReader reader(kOrigin);
    std::thread client([&] { reader.run(service->port, register_share(*service, request)); });
    while (reader.frames == 0 && !reader.failed && Clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    reader.stop = true;
    client.join();
    if (reader.frames == 0) {
      state.SkipWithError("no first picture");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(reader.first_frame - t0).count());
    state.SetIterationTime(ms.back() / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["first_ms_min"] = ms.front();
  state.counters["first_ms_median"] = ms[ms.size() / 2];
  state.counters["first_ms_max"] = ms.back();
}

BENCHMARK_CAPTURE(BM_PortalStream, 1080p_to_1080p60, 1920, 1080, 1080)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PortalStream, 1080p_to_720p60, 1920, 1080, 720)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PortalFirstFrame)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
