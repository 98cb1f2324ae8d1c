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
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture/pipewire_source.h"
#include "capture/service.h"
#include "tests/support/pipewire_fixture.h"

namespace {

using namespace tessaron::capture;
namespace beast = boost::beast;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://127.0.0.1:47613";
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kMeasure = std::chrono::seconds(6);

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

// Nanoseconds on the CPU so far of this process's "capture*" threads, by
// name, and of the producer and the daemon as wholes.
std::map<std::string, double> cpu_ns(pid_t producer, pid_t daemon) {
  std::map<std::string, double> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name.rfind("capture", 0) != 0) continue;
    double ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    out[name] += ns;
  }
  ::closedir(dir);
  out["producer"] = process_ns(producer);
  out["pipewire"] = process_ns(daemon);
  return out;
}

// The page's side: reads every message, counts the pictures, notes when the first came.
struct Reader {
  std::atomic<long> frames{0};
  std::atomic<long> bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  Clock::time_point first_frame{};

  void run(std::uint16_t port, const std::string& ticket) {
    try {
      net::io_context ioc;
      beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
      ws.next_layer().connect({net::ip::address_v4::loopback(), port});
      ws.set_option(beast::websocket::stream_base::decorator(
          [](beast::websocket::request_type& r) { r.set(beast::http::field::origin, kOrigin); }));
      ws.read_message_max(64 << 20);
      ws.handshake("127.0.0.1:" + std::to_string(port), "/stream/" + ticket);
      beast::flat_buffer buffer;
      while (!stop) {
        buffer.clear();
        ws.read(buffer);
        const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
        if (buffer.size() > 0 && data[0] == 0x01) {
          if (frames == 0) first_frame = Clock::now();
          ++frames;
        }
        if (buffer.size() == 1 && data[0] == 0x03) break;
        bytes += long(buffer.size());
      }
      ws.close(beast::websocket::close_code::normal);
    } catch (const std::exception&) {
      failed = !stop;
    }
  }
};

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
    Reader reader;
    std::thread client([&] { reader.run(service->port, register_share(*service, request)); });
    std::this_thread::sleep_for(kWarmUp);
    const auto cpu0 = cpu_ns(producer.pid(), daemon.pid());
    const long frames0 = reader.frames, bytes0 = reader.bytes;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const auto cpu1 = cpu_ns(producer.pid(), daemon.pid());
    const long frames = reader.frames - frames0, bytes = reader.bytes - bytes0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    reader.stop = true;
    client.join();
    if (reader.failed || frames == 0) {
      state.SkipWithError("the stream failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["fps"] = double(frames) / seconds;
    state.counters["KB_per_frame"] = double(bytes) / double(frames) / 1024;
    double stream_ns = 0;
    for (const auto& [name, ns1] : cpu1) {
      auto it = cpu0.find(name);
      const double used = ns1 - (it == cpu0.end() ? 0 : it->second);
      state.counters[name + "_ms_per_frame"] = used / 1e6 / double(frames);
      if (name != "producer" && name != "pipewire") stream_ns += used;
    }
    state.counters["stream_ms_per_frame"] = stream_ns / 1e6 / double(frames);
    state.counters["stream_cores"] = stream_ns / 1e9 / seconds;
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
    Reader reader;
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
