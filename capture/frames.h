#pragma once
// Frame operations shared by the stream, the picker's thumbnails and the
// pick answer: fitting a size into a box, scaling RGBA pixels, converting X11
// pixels, hashing a picture for duplicate suppression and JPEG encoding.
// They keep no shared state and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace tessaron::capture {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The size of a w x h image shrunk (never enlarged) into max_w x max_h with
// its aspect ratio kept; both sides even and at least 2. (2, 2) when w or h is 0.
FrameSize fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w, std::uint32_t max_h);

// Scales the whole w x h RGBA image to out_w x out_h with a separable
// bilinear (triangle) convolution whose support widens with the shrink
// factor, all four channels alike. Equal sizes answer a copy. Fails when
// `rgba` holds fewer than w * h * 4 bytes or a buffer size needs more than
// 32 bits ("Size of buffer is smaller than required").
Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                              std::uint32_t out_w, std::uint32_t out_h);

// Encodes w x h RGBA pixels (alpha ignored) as a baseline JPEG of `quality`
// (1..100; chroma 2x2-subsampled below 90). Fails with the encoder's text.
Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                              std::uint8_t quality);

// As encode_jpeg, but appends the JPEG bytes to `out` (which keeps what it
// held, on failure too), so a message header can go in front without a copy.
Status append_jpeg(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                   std::uint8_t quality);

// Converts w x h X11 32-bit pixels (bytes blue, green, red, unused; rows
// `src_stride` bytes apart) into RGBA with alpha 255 at `dst` (w * 4 bytes
// per row, rows packed).
void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h, std::uint8_t* dst);

// The 64-bit picture hash of the stream's duplicate suppression; it covers
// the size as well, so the same bytes at another size differ.
std::uint64_t frame_hash(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h);

}  // namespace tessaron::capture
