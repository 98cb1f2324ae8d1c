// The kernel bodies; included by frame_kernels_*.cpp inside their own
// namespace, each built with its own code-generation flags.
//
// Loop shapes are chosen for GCC's vectoriser: the vertical pass keeps the
// element loop innermost with the taps fully unrolled inside it; the
// horizontal pass treats the four channels of a tap as the vector, and loop
// vectorisation is switched off there because GCC would otherwise vectorise
// across output pixels with emulated gathers, which is slower.

#if defined(__GNUC__) && !defined(__clang__)
#define TESSARON_NO_LOOP_VEC __attribute__((optimize("no-tree-loop-vectorize")))
#define TESSARON_UNROLL _Pragma("GCC unroll 16")
#else
#define TESSARON_NO_LOOP_VEC
#define TESSARON_UNROLL
#endif

namespace {

constexpr std::size_t kBlock = 32;
constexpr int kVerticalShift = kWeightBits - kRowBits;
constexpr int kHorizontalShift = kWeightBits + kRowBits;

template <int N>
void vertical_fixed(const std::uint8_t* const* rows, const std::int16_t* w, std::size_t len,
                    std::uint16_t* __restrict out) {
  constexpr std::int32_t round = 1 << (kVerticalShift - 1);
  const std::uint8_t* r[N];
  std::int32_t wk[N];
  for (int k = 0; k < N; ++k) {
    r[k] = rows[k];
    wk[k] = w[k];
  }
  std::size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) {
      std::int32_t a = round;
      TESSARON_UNROLL
      for (int k = 0; k < N; ++k) a += std::int32_t(r[k][i + j]) * wk[k];
      out[i + j] = std::uint16_t(a >> kVerticalShift);
    }
  }
  for (; i < len; ++i) {
    std::int32_t a = round;
    for (int k = 0; k < N; ++k) a += std::int32_t(r[k][i]) * wk[k];
    out[i] = std::uint16_t(a >> kVerticalShift);
  }
}

void vertical_any(const std::uint8_t* const* rows, const std::int16_t* w, int n, std::size_t len,
                  std::uint16_t* __restrict out) {
  constexpr std::int32_t round = 1 << (kVerticalShift - 1);
  for (std::size_t i = 0; i < len; ++i) {
    std::int32_t a = round;
    for (int k = 0; k < n; ++k) a += std::int32_t(rows[k][i]) * w[k];
    out[i] = std::uint16_t(a >> kVerticalShift);
  }
}

template <int N>
TESSARON_NO_LOOP_VEC void horizontal_fixed(const std::uint16_t* __restrict in, const std::int32_t* __restrict start,
                                           const std::int32_t* __restrict w4, std::uint32_t outw,
                                           std::int32_t* __restrict out) {
  constexpr std::int32_t round = 1 << (kHorizontalShift - 1);
  for (std::uint32_t x = 0; x < outw; ++x) {
    const std::uint16_t* __restrict p = in + std::size_t(start[x]) * 4;
    const std::int32_t* __restrict wx = w4 + std::size_t(x) * N * 4;
    std::int32_t a[4] = {round, round, round, round};
    TESSARON_UNROLL
    for (int k = 0; k < N; ++k)
      for (int c = 0; c < 4; ++c) a[c] += std::int32_t(p[k * 4 + c]) * wx[k * 4 + c];
    for (int c = 0; c < 4; ++c) out[std::size_t(x) * 4 + c] = a[c] >> kHorizontalShift;
  }
}

void horizontal_any(const std::uint16_t* __restrict in, const std::int32_t* __restrict start,
                    const std::int32_t* __restrict w4, int n, std::uint32_t outw, std::int32_t* __restrict out) {
  constexpr std::int32_t round = 1 << (kHorizontalShift - 1);
  for (std::uint32_t x = 0; x < outw; ++x) {
    const std::uint16_t* p = in + std::size_t(start[x]) * 4;
    const std::int32_t* wx = w4 + std::size_t(x) * std::size_t(n) * 4;
    std::int32_t a[4] = {round, round, round, round};
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 4; ++c) a[c] += std::int32_t(p[k * 4 + c]) * wx[k * 4 + c];
    for (int c = 0; c < 4; ++c) out[std::size_t(x) * 4 + c] = a[c] >> kHorizontalShift;
  }
}

void narrow(const std::int32_t* __restrict in, std::size_t len, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < len; ++i) out[i] = std::uint8_t(in[i]);
}

#define TESSARON_TAP_SWITCH(n, FIXED, ANY) \
  switch (n) {                             \
    case 1: FIXED(1); break;               \
    case 2: FIXED(2); break;               \
    case 3: FIXED(3); break;               \
    case 4: FIXED(4); break;               \
    case 5: FIXED(5); break;               \
    case 6: FIXED(6); break;               \
    case 7: FIXED(7); break;               \
    case 8: FIXED(8); break;               \
    case 9: FIXED(9); break;               \
    case 10: FIXED(10); break;             \
    default: ANY; break;                   \
  }

}  // namespace

void scale_rgba(const std::uint8_t* src, std::uint8_t* dst, const AxisView& x, const AxisView& y,
                const ScratchView& scratch) {
  const std::size_t src_stride = std::size_t(x.in) * 4;
  const std::size_t dst_stride = std::size_t(x.out) * 4;
  const int ny = int(y.taps);
  const int nx = int(x.taps);
  const std::uint8_t** row_ptrs = scratch.row_ptrs;
  std::uint16_t* row = scratch.row;
  std::int32_t* wide = scratch.wide;
  for (std::uint32_t oy = 0; oy < y.out; ++oy) {
    for (int k = 0; k < ny; ++k) row_ptrs[k] = src + std::size_t(y.start[oy] + k) * src_stride;
    const std::int16_t* wy = y.weights + std::size_t(oy) * std::size_t(ny);
#define TESSARON_V(N) vertical_fixed<N>(row_ptrs, wy, src_stride, row)
    TESSARON_TAP_SWITCH(ny, TESSARON_V, vertical_any(row_ptrs, wy, ny, src_stride, row))
#undef TESSARON_V
#define TESSARON_H(N) horizontal_fixed<N>(row, x.start, x.weights4, x.out, wide)
    TESSARON_TAP_SWITCH(nx, TESSARON_H, horizontal_any(row, x.start, x.weights4, nx, x.out, wide))
#undef TESSARON_H
    narrow(wide, dst_stride, dst + std::size_t(oy) * dst_stride);
  }
}

void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h,
                  std::uint8_t* dst) {
  // Little-endian: the word of a BGRX pixel is 0xXXRRGGBB, of RGBA 0xAABBGGRR.
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* s = src + std::size_t(row) * src_stride;
    std::uint8_t* d = dst + std::size_t(row) * w * 4;
    for (std::uint32_t i = 0; i < w; ++i) {
      std::uint32_t v;
      std::memcpy(&v, s + std::size_t(i) * 4, 4);
      std::uint32_t o = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
      std::memcpy(d + std::size_t(i) * 4, &o, 4);
    }
  }
}

#undef TESSARON_TAP_SWITCH
#undef TESSARON_NO_LOOP_VEC
#undef TESSARON_UNROLL
