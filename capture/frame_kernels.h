#pragma once
// The hot loops behind resize_rgba and bgrx_to_rgba. They are built twice,
// for x86-64-v2 and for the baseline, and frames.cpp picks one at run time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaron::capture::kernels {

// Weights are fixed-point with this many fraction bits and sum to exactly
// 1 << kWeightBits for every output.
inline constexpr int kWeightBits = 14;
// Fraction bits kept in the row between the vertical and horizontal pass.
inline constexpr int kRowBits = 6;

// Contributions along one axis. Every output has the same number of taps
// (zero weights pad the short ones), so the loops can be specialised on it.
struct AxisPlan {
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  std::uint32_t taps = 0;
  std::vector<std::int32_t> start;     // first source index of each output
  std::vector<std::int16_t> weights;   // out * taps
  std::vector<std::int32_t> weights4;  // out * taps * 4: each weight once per channel
};

// What the kernels see of a plan and of their scratch memory: plain
// pointers only. The kernel files are built with other code-generation
// flags, so they must not instantiate any inline function of a shared
// header (the linker could keep their copy for everyone).
struct AxisView {
  std::uint32_t in;
  std::uint32_t out;
  std::uint32_t taps;
  const std::int32_t* start;
  const std::int16_t* weights;
  const std::int32_t* weights4;
};

struct ScratchView {
  std::uint16_t* row;             // in_w * 4: one vertically filtered source row
  std::int32_t* wide;             // out_w * 4: one horizontally filtered output row
  const std::uint8_t** row_ptrs;  // y.taps
};

using ScaleFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, const AxisView& x, const AxisView& y,
                         const ScratchView& scratch);
using ConvertFn = void (*)(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h,
                           std::uint8_t* dst);

// The plan of a triangle filter from `in` to `out` pixels (both above 0),
// and the kernels' view of it. Built by frames.cpp, not by the kernels.
AxisPlan make_axis(std::uint32_t in, std::uint32_t out);
AxisView view(const AxisPlan& plan);

#define TESSARON_DECLARE_FRAME_KERNELS(ns)                                                             \
  namespace ns {                                                                                       \
  void scale_rgba(const std::uint8_t* src, std::uint8_t* dst, const AxisView& x, const AxisView& y,    \
                  const ScratchView& scratch);                                                         \
  void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h, \
                    std::uint8_t* dst);                                                                \
  }

TESSARON_DECLARE_FRAME_KERNELS(baseline)
#if defined(__x86_64__)
TESSARON_DECLARE_FRAME_KERNELS(x86_64_v2)
#endif
#undef TESSARON_DECLARE_FRAME_KERNELS

}  // namespace tessaron::capture::kernels
