#include "capture/frames.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "capture/frame_kernels.h"
#include "core/library.h"

namespace tessaron::capture {
namespace {

static_assert(std::endian::native == std::endian::little, "the pixel kernels read little-endian words");

using kernels::AxisPlan;

struct KernelSet {
  kernels::ScaleFn scale;
  kernels::ConvertFn convert;
};

KernelSet pick_kernels() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  // Both features are required because the x86-64-v2 kernels may use either; on a CPU without them
  // those instructions would fault.
  if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt")) {
    return {kernels::x86_64_v2::scale_rgba, kernels::x86_64_v2::bgrx_to_rgba};
  }
#endif
  return {kernels::baseline::scale_rgba, kernels::baseline::bgrx_to_rgba};
}

const KernelSet& kernel_set() {
  static const KernelSet set = pick_kernels();
  return set;
}

// Triangle filter along one axis. The output pixel i is centred on source
// coordinate (i + 0.5) * in / out - 0.5; the filter's radius is one source
// pixel when enlarging and in / out when shrinking, so every source pixel
// contributes. Taps outside the image are dropped and the rest renormalised.
}  // namespace

AxisPlan kernels::make_axis(std::uint32_t in, std::uint32_t out) {
  AxisPlan plan;
  plan.in = in;
  plan.out = out;
  const double scale = double(in) / double(out);
  const double radius = std::max(1.0, scale);

  struct Span {
    std::int64_t first = 0;
    std::vector<double> w;
  };
  std::vector<Span> spans(out);
  std::uint32_t taps = 1;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (double(i) + 0.5) * scale - 0.5;
    // The bounds leave out pixels exactly one radius away, whose weight would be zero. Going from
    // 4 pixels to 2, the scale and radius are 2, output 0 is centred on 0.5, and pixels -1 to 2
    // are in reach; clamping leaves 0 to 2 with weights 0.75, 0.75 and 0.25.
    auto lo = std::int64_t(std::floor(centre - radius)) + 1;
    auto hi = std::int64_t(std::ceil(centre + radius)) - 1;
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, std::int64_t(in) - 1);
    Span& s = spans[i];
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      double w = 1.0 - std::abs(double(j) - centre) / radius;
      if (w <= 0) w = 0;
      if (s.w.empty() && w == 0) continue;
      if (s.w.empty()) s.first = j;
      s.w.push_back(w);
      sum += w;
    }
    while (!s.w.empty() && s.w.back() == 0) s.w.pop_back();
    if (s.w.empty()) {
      // Can't happen for a radius of at least one pixel, but keep the plan whole.
      s.first = std::clamp<std::int64_t>(std::int64_t(std::lround(centre)), 0, std::int64_t(in) - 1);
      s.w.push_back(1.0);
      sum = 1.0;
    }
    for (double& w : s.w) w /= sum;
    taps = std::max<std::uint32_t>(taps, std::uint32_t(s.w.size()));
  }

  plan.taps = taps;
  plan.start.resize(out);
  plan.weights.assign(std::size_t(out) * taps, 0);
  constexpr int one = 1 << kernels::kWeightBits;
  for (std::uint32_t i = 0; i < out; ++i) {
    const Span& s = spans[i];
    // Every output reads `taps` pixels from its start, so a start near the far edge moves back to
    // keep the reads inside the image, and the weights move up by the same distance. Going from 2
    // pixels to 4, output 3 uses only pixel 1 but has 2 taps: its start becomes 0 and its weight
    // lands in slot 1.
    const std::int64_t start = std::clamp<std::int64_t>(s.first, 0, std::int64_t(in) - taps);
    plan.start[i] = std::int32_t(start);
    std::int16_t* w = &plan.weights[std::size_t(i) * taps];
    int total = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < s.w.size(); ++k) {
      const std::size_t at = std::size_t(s.first - start) + k;
      // In the 4 to 2 example, output 0 has the weights 3/7, 3/7 and 1/7, which round to 7022,
      // 7022 and 2341. That is 16385, one above 1 << 14, so the first weight drops to 7021.
      // Without this a flat area could change brightness slightly.
      w[at] = std::int16_t(std::lround(s.w[k] * one));
      total += w[at];
      if (w[at] > w[biggest]) biggest = at;
    }
    // The rounding rest goes to the largest weight, so every output's weights sum to one exactly.
    w[biggest] = std::int16_t(w[biggest] + (one - total));
  }
  plan.weights4.resize(plan.weights.size() * 4);
  for (std::size_t k = 0; k < plan.weights.size(); ++k) {
    for (std::size_t c = 0; c < 4; ++c) plan.weights4[k * 4 + c] = plan.weights[k];
  }
  return plan;
}

kernels::AxisView kernels::view(const AxisPlan& p) {
  // The view borrows the plan's vectors, so it is valid only while the plan lives and isn't
  // rebuilt.
  return {p.in, p.out, p.taps, p.start.data(), p.weights.data(), p.weights4.data()};
}

namespace {

// The encoder scales every frame of a stream between the same two sizes, so
// each thread keeps its last plans.
struct ThreadScaler {
  AxisPlan x;
  AxisPlan y;
  std::vector<std::uint16_t> row;
  std::vector<std::int32_t> wide;
  std::vector<const std::uint8_t*> row_ptrs;
};

ThreadScaler& thread_scaler(std::uint32_t w, std::uint32_t h, std::uint32_t out_w, std::uint32_t out_h) {
  thread_local ThreadScaler scaler;
  // A fresh plan has sizes of 0, which no caller passes, so the first call on a thread builds both
  // axes. The scratch is sized afterwards because the number of row pointers depends on the
  // vertical plan's taps.
  if (scaler.x.in != w || scaler.x.out != out_w) scaler.x = kernels::make_axis(w, out_w);
  if (scaler.y.in != h || scaler.y.out != out_h) scaler.y = kernels::make_axis(h, out_h);
  scaler.row.resize(std::size_t(w) * 4);
  scaler.wide.resize(std::size_t(out_w) * 4);
  scaler.row_ptrs.resize(scaler.y.taps);
  return scaler;
}

bool fits_32_bits(std::uint64_t w, std::uint64_t h) { return w * h * 4 <= std::numeric_limits<std::uint32_t>::max(); }

std::uint32_t fit_side(std::uint32_t side, double scale) {
  double scaled = std::round(double(side) * scale);
  scaled = std::clamp(scaled, 0.0, 4294967295.0);
  std::uint32_t out = std::uint32_t(scaled) & ~1u;
  return out < 3 ? 2 : out;
}

// clang-format off
#define TESSARON_TURBOJPEG_FUNCTIONS(X)\
  X(tj, Alloc)        \
  X(tj, BufSize)      \
  X(tj, Compress2)    \
  X(tj, Destroy)      \
  X(tj, Free)         \
  X(tj, GetErrorStr2) \
  X(tj, InitCompress)
// clang-format on
TESSARON_LIBRARY_TABLE(TurboJpegApi, TESSARON_TURBOJPEG_FUNCTIONS)

// Opened by the first frame a share encodes.
const Result<TurboJpegApi>& jpeg_api() {
  static const auto* api = new Result<TurboJpegApi>(load_library_table<TurboJpegApi>("libturbojpeg.so.0"));
  return *api;
}

// Only where jpeg_api() has answered a table.
const TurboJpegApi& jpeg() { return *jpeg_api(); }

// Each thread keeps one compressor and one output buffer of the encoder's
// worst-case size for the last picture size, so a frame costs no allocation
// in the encoder and never a reallocation inside it.
struct ThreadCompressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  ~ThreadCompressor() {
    // Both are set only once the library is open.
    if (buffer != nullptr) jpeg().Free(buffer);
    if (handle != nullptr) jpeg().Destroy(handle);
  }
};

ThreadCompressor& thread_compressor() {
  thread_local ThreadCompressor compressor;
  if (compressor.handle == nullptr && jpeg_api()) compressor.handle = jpeg().InitCompress();
  return compressor;
}

}  // namespace

FrameSize fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w, std::uint32_t max_h) {
  if (w == 0 || h == 0) return {2, 2};
  const double scale = std::min({double(max_w) / double(w), double(max_h) / double(h), 1.0});
  return {fit_side(w, scale), fit_side(h, scale)};
}

Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                              std::uint32_t out_w, std::uint32_t out_h) {
  if (!fits_32_bits(w, h) || !fits_32_bits(out_w, out_h) || rgba.size() < std::size_t(w) * h * 4) {
    return fail("Size of buffer is smaller than required");
  }
  const std::size_t in_bytes = std::size_t(w) * h * 4;
  if (w == out_w && h == out_h) return std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + std::ptrdiff_t(in_bytes));
  if (w == 0 || h == 0 || out_w == 0 || out_h == 0) return fail("Can't scale an image without pixels");
  std::vector<std::uint8_t> out(std::size_t(out_w) * out_h * 4);
  ThreadScaler& scaler = thread_scaler(w, h, out_w, out_h);
  const kernels::ScratchView scratch{scaler.row.data(), scaler.wide.data(), scaler.row_ptrs.data()};
  kernel_set().scale(rgba.data(), out.data(), kernels::view(scaler.x), kernels::view(scaler.y), scratch);
  return out;
}

namespace {

// tjBufSize's formula in 64 bits: its own arithmetic wraps in int for large
// pictures (65535 x 65535 at 4:2:0 comes out as 2048 bytes).
std::uint64_t jpeg_worst_case(std::uint32_t w, std::uint32_t h, int subsampling) {
  const std::uint64_t mcu = subsampling == TJSAMP_444 ? 8 : 16;
  const std::uint64_t chroma = subsampling == TJSAMP_444 ? 4 : 1;
  const auto pad = [mcu](std::uint64_t v) { return (v + mcu - 1) / mcu * mcu; };
  return pad(w) * pad(h) * (2 + chroma) + 2048;
}

}  // namespace

Status append_jpeg(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                   std::uint8_t quality) {
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  // The encoder's buffers are sized in int: a picture whose worst case
  // doesn't fit can't be encoded in one.
  const std::uint64_t worst = jpeg_worst_case(w, h, subsampling);
  if (w == 0 || h == 0 || w > 65535 || h > 65535 || worst > INT32_MAX) {
    return fail(fmt::format("Can't encode a JPEG of {} x {} pixels", w, h));
  }
  if (const auto& api = jpeg_api(); !api) return fail(fmt::format("Couldn't start the JPEG encoder ({})", api.error()));
  const unsigned long needed = std::max<unsigned long>(worst, jpeg().BufSize(int(w), int(h), subsampling));
  if (needed > INT32_MAX) return fail(fmt::format("Can't encode a JPEG of {} x {} pixels", w, h));
  if (rgba.size() < std::size_t(w) * h * 4) return fail("Size of buffer is smaller than required");
  ThreadCompressor& tj = thread_compressor();
  if (tj.handle == nullptr)
    return fail(fmt::format("Couldn't start the JPEG encoder ({})", jpeg().GetErrorStr2(nullptr)));
  if (tj.capacity < needed) {
    jpeg().Free(tj.buffer);
    tj.capacity = 0;
    tj.buffer = jpeg().Alloc(int(needed));
    if (tj.buffer == nullptr) return fail("Couldn't reserve the JPEG buffer");
    tj.capacity = needed;
  }
  unsigned char* buffer = tj.buffer;
  unsigned long size = tj.capacity;
  const int rc = jpeg().Compress2(tj.handle, rgba.data(), int(w), 0, int(h), TJPF_RGBA, &buffer, &size, subsampling,
                                  std::clamp<int>(quality, 1, 100), TJFLAG_NOREALLOC);
  if (rc != 0) return fail(jpeg().GetErrorStr2(tj.handle));
  // A sixth of the pixel count is about what a screen picture needs at stream qualities.
  const std::size_t pixels = std::size_t(w) * h;
  out.reserve(out.size() + std::max<std::size_t>(pixels / 6, size));
  out.insert(out.end(), buffer, buffer + size);
  return {};
}

Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                              std::uint8_t quality) {
  std::vector<std::uint8_t> out;
  if (auto st = append_jpeg(out, rgba, w, h, quality); !st) return fail(st.error());
  return out;
}

void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h,
                  std::uint8_t* dst) {
  // No buffer length is known here, so the caller must provide h source rows and w * h * 4 bytes
  // at `dst`.
  kernel_set().convert(src, src_stride, w, h, dst);
}

std::uint64_t frame_hash(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
  constexpr std::uint64_t prime = 0x100000001b3ull;
  // Width and height take separate halves of the seed, so 640 x 480 and 480 x 640 start from
  // different values.
  std::uint64_t hash = ((std::uint64_t(w) << 32) | h) ^ 0xcbf29ce484222325ull;
  // Whole 8-byte words go first and the remaining bytes singly: 20 bytes make two words and four
  // single bytes.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // Multiplication carries differences only towards higher bits; the rotation brings them back
    // down so that later words mix with them too.
    hash = std::rotl((hash ^ word) * prime, 29);
  }
  for (std::size_t i = whole; i < bytes.size(); ++i) hash = (hash ^ bytes[i]) * prime;
  return hash;
}

}  // namespace tessaron::capture
