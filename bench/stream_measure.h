#pragma once
// The page's side of a bench's screen share, and the measuring of a running
// share: the rate the page receives, its bytes per picture, and the CPU of
// the stream's threads per picture and in cores, from the kernel's
// per-thread run time (steadier than the rate on a busy machine).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "capture/service.h"

namespace tessaron::bench {

// A share runs this long before it is measured, then this long measured.
inline constexpr auto kShareWarmUp = std::chrono::seconds(2);
inline constexpr auto kShareMeasure = std::chrono::seconds(6);

// The page's side: reads every message, counts the pictures, notes when the
// first came.
struct StreamReader {
  explicit StreamReader(std::string page_origin) : origin(std::move(page_origin)) {}

  std::string origin;  // what the page's handshake sends
  std::atomic<long> frames{0};
  std::atomic<long> bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::time_point first_frame{};
  long until_frames = 0;  // hangs up after this many pictures when set

  void run(std::uint16_t port, const std::string& ticket) {
    namespace beast = boost::beast;
    namespace net = boost::asio;
    try {
      net::io_context ioc;
      beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
      ws.next_layer().connect({net::ip::address_v4::loopback(), port});
      ws.set_option(beast::websocket::stream_base::decorator(
          [this](beast::websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
      ws.read_message_max(64 << 20);
      ws.handshake("127.0.0.1:" + std::to_string(port), "/stream/" + ticket);
      beast::flat_buffer buffer;
      while (!stop) {
        buffer.clear();
        ws.read(buffer);
        const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
        if (buffer.size() > 0 && data[0] == 0x01) {
          if (frames == 0) first_frame = std::chrono::steady_clock::now();
          ++frames;
        }
        if (buffer.size() == 1 && data[0] == 0x03) break;
        if (until_frames > 0 && frames >= until_frames) break;
        bytes += long(buffer.size());
      }
      ws.close(beast::websocket::close_code::normal);
    } catch (const std::exception&) {
      failed = !stop;
    }
  }
};

// Nanoseconds on the CPU so far of this process's threads whose name starts
// with "capture", by name.
inline std::map<std::string, double> capture_threads_ns() {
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
  return out;
}

// Shares `request` to a reader sending `origin`, and sets the counters of
// its measured seconds: "fps", "KB_per_frame", "<thread>_ms_per_frame" of
// each capture thread, "stream_ms_per_frame" and "stream_cores" of them
// all, and "<name>_ms_per_frame" of each process that `outside_ns` reads
// (nanoseconds so far by name), which the stream's figures leave out. False,
// with the bench skipped, when the stream failed.
inline bool measure_share(benchmark::State& state, const capture::CaptureService& service,
                          const capture::ShareRequest& request, const std::string& origin,
                          const std::function<std::map<std::string, double>()>& outside_ns) {
  StreamReader reader(origin);
  std::thread client([&] { reader.run(service.port, capture::register_share(service, request)); });
  std::this_thread::sleep_for(kShareWarmUp);
  const auto threads0 = capture_threads_ns();
  const auto outside0 = outside_ns();
  const long frames0 = reader.frames, bytes0 = reader.bytes;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kShareMeasure);
  const auto threads1 = capture_threads_ns();
  const auto outside1 = outside_ns();
  const long frames = reader.frames - frames0, bytes = reader.bytes - bytes0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  reader.stop = true;
  client.join();
  if (reader.failed || frames == 0) {
    state.SkipWithError("the stream failed");
    return false;
  }
  state.SetIterationTime(seconds);
  state.counters["fps"] = double(frames) / seconds;
  state.counters["KB_per_frame"] = double(bytes) / double(frames) / 1024;
  // Sets each one's counter; answers what they used in all.
  const auto per_frame = [&](const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
    double total = 0;
    for (const auto& [name, ns1] : after) {
      auto it = before.find(name);
      const double used = ns1 - (it == before.end() ? 0 : it->second);
      state.counters[name + "_ms_per_frame"] = used / 1e6 / double(frames);
      total += used;
    }
    return total;
  };
  const double stream_ns = per_frame(threads0, threads1);
  per_frame(outside0, outside1);
  state.counters["stream_ms_per_frame"] = stream_ns / 1e6 / double(frames);
  state.counters["stream_cores"] = stream_ns / 1e9 / seconds;
  return true;
}

}  // namespace tessaron::bench
