// Per-frame costs of the screen-share picture path: the scaler (its
// vectorised build against the baseline build), JPEG at stream sizes, the
// duplicate hash, and the whole encoder stage. Rates are frames per second
// of one core; "x60" is that against the top stream rate of 60 fps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>

#include "capture/frame_kernels.h"
#include "capture/frames.h"
#include "capture/stream.h"

namespace {

using namespace tessaron::capture;

// A desktop-like picture: gradient wallpaper, flat windows, dense small
// high-contrast marks for text, and a moving block that changes per frame.
std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h, int frame) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  // The fixed seed gives the same windows and marks on every call of one size, so frames of that
  // size differ only in the moving block.
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      // Both ramps stay inside a byte: at w = 1920 the first channel runs from 40 to 40 + 1919 *
      // 80 / 1920 = 119. Alpha is set here alone, and the later passes leave it at 255.
      p[0] = std::uint8_t(40 + x * 80 / w), p[1] = std::uint8_t(60 + y * 100 / h), p[2] = 140, p[3] = 255;
    }
  for (int win = 0; win < 6; ++win) {
    const std::uint32_t x0 = rng() % (w / 2), y0 = rng() % (h / 2), ww = w / 3, wh = h / 3;
    for (std::uint32_t y = y0; y < y0 + wh && y < h; ++y)
      for (std::uint32_t x = x0; x < x0 + ww && x < w; ++x) {
        auto* p = &px[(std::size_t(y) * w + x) * 4];
        // The draw comes first in the condition, so one number is used per window pixel, in the
        // blank rows too. Ink falls on about one pixel in seven, in ten rows of every fourteen,
        // like lines of text with gaps.
        const bool ink = (rng() % 7) == 0 && (y % 14) < 10;
        const std::uint8_t v = ink ? 20 : 235;
        p[0] = v, p[1] = v, p[2] = v;
      }
  }
  // The modulus keeps bx + w / 8 below w, so the block needs no clipping. At w = 1920 it is 1680,
  // and frames 0 to 3 put the block at x = 0, 37, 74 and 111.
  const std::uint32_t bx = std::uint32_t(frame * 37) % (w - w / 8), by = h / 3;
  for (std::uint32_t y = by; y < by + h / 8; ++y)
    for (std::uint32_t x = bx; x < bx + w / 8; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x + frame), p[1] = std::uint8_t(y * 3), p[2] = std::uint8_t(x ^ y);
    }
  return px;
}

struct Size {
  std::uint32_t w, h;
};
constexpr Size k4k{3840, 2160}, k1440{2560, 1440}, k1080{1920, 1080}, k720{1280, 720};

// Each size is drawn once and then shared by the benchmarks. The reference stays good while other
// sizes are added, as a std::map doesn't move its elements.
const std::vector<std::uint8_t>& picture(Size s) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
  auto& p = cache[{s.w, s.h}];
  if (p.empty()) p = desktop(s.w, s.h, 0);
  return p;
}

// Calls one build of the kernel directly, with scratch rows sized from the two plans. `dst` must
// already hold x.out * y.out * 4 bytes.
void scale_with(kernels::ScaleFn fn, const std::vector<std::uint8_t>& src, std::vector<std::uint8_t>& dst,
                const kernels::AxisPlan& x, const kernels::AxisPlan& y) {
  std::vector<std::uint16_t> row(std::size_t(x.in) * 4);
  std::vector<std::int32_t> wide(std::size_t(x.out) * 4);
  std::vector<const std::uint8_t*> ptrs(y.taps);
  fn(src.data(), dst.data(), kernels::view(x), kernels::view(y), {row.data(), wide.data(), ptrs.data()});
}

// resize_rgba as the stream runs it, with the baseline build timed alongside for the ratio.
void BM_Scale(benchmark::State& state, Size from, Size to) {
  const auto& src = picture(from);
  const auto x = kernels::make_axis(from.w, to.w);
  const auto y = kernels::make_axis(from.h, to.h);
  std::vector<std::uint8_t> dst(std::size_t(to.w) * to.h * 4);
  double fast = 0, base = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = resize_rgba(src, from.w, from.h, to.w, to.h);
    benchmark::DoNotOptimize(out);
    auto t1 = std::chrono::steady_clock::now();
    // The baseline runs with the benchmark's timer stopped, so the reported time and fps are those
    // of resize_rgba alone; the steady_clock readings serve only the ratio.
    state.PauseTiming();
    scale_with(kernels::baseline::scale_rgba, src, dst, x, y);
    auto t2 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    fast += std::chrono::duration<double>(t1 - t0).count();
    base += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Above 1 the build in use is the faster: 12 s of baseline against 4 s gives 3.
  state.counters["baseline_over_used"] = base / fast;
}
BENCHMARK_CAPTURE(BM_Scale, 1080p_to_720p, k1080, k720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, 1440p_to_1080p, k1440, k1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, 4k_to_1080p, k4k, k1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, 4k_to_720p, k4k, k720)->Unit(benchmark::kMillisecond);

void BM_Jpeg(benchmark::State& state, Size s, std::uint8_t quality) {
  const auto& px = picture(s);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encode_jpeg(px, s.w, s.h, quality);
    // The same picture is encoded every time, so the size from the last round stands for the run.
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["KB"] = double(bytes) / 1024;
}
BENCHMARK_CAPTURE(BM_Jpeg, 1080p_q85, k1080, 85)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jpeg, 720p_q85, k720, 85)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jpeg, 4k_q80, k4k, 80)->Unit(benchmark::kMillisecond);

void BM_Hash(benchmark::State& state, Size s) {
  const auto& px = picture(s);
  for (auto _ : state) benchmark::DoNotOptimize(frame_hash(px, s.w, s.h));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(px.size()));
}
BENCHMARK_CAPTURE(BM_Hash, 1080p, k1080)->Unit(benchmark::kMillisecond);

void BM_BgrxToRgba(benchmark::State& state, Size s) {
  const auto& px = picture(s);
  // Allocated once, outside the loop, so the conversion is timed without the cost of a new buffer.
  std::vector<std::uint8_t> out(px.size());
  for (auto _ : state) {
    bgrx_to_rgba(px.data(), std::size_t(s.w) * 4, s.w, s.h, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(px.size()));
}
BENCHMARK_CAPTURE(BM_BgrxToRgba, 1080p, k1080)->Unit(benchmark::kMillisecond);

// The encoder thread's work per frame: fit, scale (or take as is), hash, JPEG, queue.
class NoWaitClock final : public StreamClock {
 public:
  // Reading the clock is what moves it: the first call gives 2 s, the second 4 s.
  time_point now() override { return t_ += std::chrono::seconds(2); }  // never a duplicate within a second
  // Returns at once, so pacing to a frame rate adds no idle time to the measurement.
  void sleep_until(time_point) override {}

 private:
  time_point t_{};
};

void BM_EncoderStage(benchmark::State& state, Size from, Size box, std::uint8_t quality) {
  std::vector<std::vector<std::uint8_t>> frames;
  // Neighbouring frames differ by the block's position, also where the index wraps from the fourth
  // back to the first.
  for (int i = 0; i < 4; ++i) frames.push_back(desktop(from.w, from.h, i));
  NoWaitClock clock;
  FrameEncoder encoder({box.w, box.h, quality}, clock);
  auto [queue, messages] = make_channel<StreamMessage>(4);
  StreamMessage m;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The encoder takes the frame by move, so each round needs its own copy. It is made with the
    // timer stopped, as a 1080p frame is 1920 * 1080 * 4 = 8,294,400 bytes.
    CaptureFrame frame{frames[i++ % frames.size()], from.w, from.h, 0};  // stands in for the grab's fresh buffer
    state.ResumeTiming();
    encoder.encode(std::move(frame), queue);
    state.PauseTiming();
    // This thread is the queue's only reader, so it empties it after each frame; otherwise
    // messages would pile up from round to round. The zero wait ends the loop as soon as nothing
    // is left.
    while (messages.receive_for(m, std::chrono::milliseconds(0)) == ReceiveStatus::Item) {
    }
    state.ResumeTiming();
  }
  // Still a plain count of frames here; kIsRate divides it by the elapsed time below. 600 frames
  // in 2 s give an fps of 300 and an x60 of 5.
  const double fps = double(state.iterations());
  state.counters["fps"] = benchmark::Counter(fps, benchmark::Counter::kIsRate);
  state.counters["x60"] = benchmark::Counter(fps / 60.0, benchmark::Counter::kIsRate);
}
// The names read as source in box: the first case needs no scaling, while the others shrink the
// picture to fit.
BENCHMARK_CAPTURE(BM_EncoderStage, 1080p_in_1080p_q85, k1080, k1080, 85)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncoderStage, 1080p_in_720p_q85, k1080, k720, 85)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncoderStage, 1440p_in_1080p_q85, k1440, k1080, 85)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncoderStage, 4k_in_1080p_q85, k4k, k1080, 85)->Unit(benchmark::kMillisecond);

}  // namespace
