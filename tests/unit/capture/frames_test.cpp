/*
 * Checks the frame pipeline's pixel steps: fitting a size, scaling, channel swapping, hashing and
 * JPEG encoding. Scaling is held against a slow double-precision model built here from
 * reference_axis_weights and reference_resize, while the encoder's output is decoded again with
 * TurboJPEG and compared with its source. Other tests rely on pinned values, or on two builds of
 * the kernels agreeing byte for byte. Random pictures come from fixed seeds, so a failure repeats
 * on the next run. Pictures are four bytes a pixel and tightly packed, except where a test passes
 * a row stride.
 */
#include "capture/frames.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "capture/frame_kernels.h"

namespace tessaron::capture {
namespace {

std::vector<std::uint8_t> random_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  // The Mersenne Twister's output is fixed by the standard, so a seed gives the same picture on
  // every platform.
  std::mt19937 rng(seed);
  // Widening before the multiplication keeps the byte count out of 32-bit arithmetic.
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// Triangle-filter convolution in double precision, rounded once: the
// definition the scaler has to meet.
std::vector<double> reference_axis_weights(std::uint32_t in, std::uint32_t out, std::uint32_t i,
                                           std::vector<std::int64_t>& taps) {
  const double scale = double(in) / out;
  // When shrinking, the triangle widens with the scale so that every source pixel counts; when
  // enlarging, it stays one pixel wide on each side, which is plain linear interpolation.
  const double radius = std::max(1.0, scale);
  // Pixel centres sit at half positions. Going from 64 to 32, output 0 has its centre at 0.5 * 2 -
  // 0.5 = 0.5, midway between source pixels 0 and 1.
  const double centre = (i + 0.5) * scale - 0.5;
  std::vector<double> w;
  taps.clear();
  double sum = 0;
  for (std::int64_t j = 0; j < std::int64_t(in); ++j) {
    // For that output the radius is 2, so pixels 0, 1 and 2 get 0.75, 0.75 and 0.25, and pixel 3
    // falls below zero and is left out.
    double v = 1.0 - std::abs(double(j) - centre) / radius;
    if (v <= 0) continue;
    taps.push_back(j);
    w.push_back(v);
    sum += v;
  }
  // Dividing by the sum actually gathered makes up for taps cut off at the edge: 0.75, 0.75, 0.25
  // add up to 1.75 and become about 0.43, 0.43, 0.14. Away from the edges the same scale has four
  // taps adding up to 2.
  for (double& v : w) v /= sum;
  return w;
}

std::vector<std::uint8_t> reference_resize(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h,
                                           std::uint32_t ow, std::uint32_t oh) {
  // The horizontal pass fills ow x h pixels and the vertical pass reduces them to ow x oh. Keeping
  // doubles in between means that rounding happens only at the final store.
  std::vector<double> mid(std::size_t(ow) * h * 4, 0.0);
  std::vector<std::int64_t> taps;
  // The weights depend on the column alone, so they are worked out once and used for all rows; the
  // second pass does the same for each output row.
  for (std::uint32_t x = 0; x < ow; ++x) {
    auto wx = reference_axis_weights(w, ow, x, taps);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::size_t k = 0; k < taps.size(); ++k)
        for (int c = 0; c < 4; ++c)
          mid[(std::size_t(y) * ow + x) * 4 + c] += wx[k] * src[(std::size_t(y) * w + taps[k]) * 4 + c];
  }
  std::vector<std::uint8_t> out(std::size_t(ow) * oh * 4);
  for (std::uint32_t y = 0; y < oh; ++y) {
    auto wy = reference_axis_weights(h, oh, y, taps);
    for (std::uint32_t x = 0; x < ow; ++x)
      for (int c = 0; c < 4; ++c) {
        double a = 0;
        for (std::size_t k = 0; k < taps.size(); ++k) a += wy[k] * mid[(std::size_t(taps[k]) * ow + x) * 4 + c];
        out[(std::size_t(y) * ow + x) * 4 + c] = std::uint8_t(std::clamp(std::lround(a), 0L, 255L));
      }
  }
  return out;
}

TEST(FitSize, ShrinksIntoTheBoxKeepingTheAspectAndEvenSides) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, out_w, out_h;
  };
  // In the second case 768 * 1280 / 1366 is about 719.6, and 720 is expected, so cutting off the
  // fraction would fail. The 801x601 case shows that a picture smaller than the box isn't
  // enlarged, only made even. Empty pictures, an empty box and very thin results all end at the
  // smallest side of 2.
  const Case cases[] = {
      {1920, 1080, 1280, 720, 1280, 720},
      {1366, 768, 1280, 720, 1280, 720},
      {1920, 1200, 1280, 720, 1152, 720},
      {1280, 1024, 1280, 720, 900, 720},
      {3440, 1440, 1280, 720, 1280, 536},
      {5120, 1440, 1280, 720, 1280, 360},
      {801, 601, 3840, 2160, 800, 600},
      {1, 1, 3840, 2160, 2, 2},
      {0, 720, 1280, 720, 2, 2},
      {1280, 0, 1280, 720, 2, 2},
      {1000, 1001, 3840, 2160, 1000, 1000},
      {2560, 1440, 1920, 1080, 1920, 1080},
      {4000, 3, 1280, 720, 1280, 2},
      {1280, 720, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.w, c.h, c.max_w, c.max_h), (FrameSize{c.out_w, c.out_h}))
        << c.w << "x" << c.h << " in " << c.max_w << "x" << c.max_h;
  }
}

TEST(ResizeRgba, StaysWithinOneOfTheDoubleReference) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {64, 36, 32, 18},   // exactly half
      {90, 60, 30, 20},   // a third: wider support
      {101, 57, 40, 23},  // odd factors
      {48, 32, 47, 31},   // barely smaller
      {37, 29, 2, 2},     // many taps per output
      {20, 10, 33, 17},   // enlarged
      {1, 40, 2, 12},     // a single column
      {300, 4, 20, 2},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    // A new seed for each case gives each its own picture.
    auto src = random_image(c.w, c.h, seed++);
    auto got = resize_rgba(src, c.w, c.h, c.ow, c.oh);
    ASSERT_TRUE(got) << got.error();
    auto want = reference_resize(src, c.w, c.h, c.ow, c.oh);
    ASSERT_EQ(got->size(), want.size());
    int worst = 0;
    // The differences are taken as int, since unsigned bytes could not hold a negative one; the
    // largest over all channels decides.
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int((*got)[i]) - int(want[i])));
    EXPECT_LE(worst, 1) << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh;
  }
}

// A flat picture shows whether the scaler's weights add up to exactly one: a small shortfall would
// turn 255 into 254. The four channels differ, so mixing them up would show as well.
TEST(ResizeRgba, KeepsAFlatColourExactAndCopiesAtEqualSize) {
  std::vector<std::uint8_t> flat(std::size_t(97) * 61 * 4);
  for (std::size_t i = 0; i < flat.size(); i += 4) {
    flat[i] = 255, flat[i + 1] = 0, flat[i + 2] = 17, flat[i + 3] = 128;
  }
  auto small = resize_rgba(flat, 97, 61, 30, 18);
  ASSERT_TRUE(small);
  for (std::size_t i = 0; i < small->size(); i += 4) {
    ASSERT_EQ((std::vector<std::uint8_t>(small->begin() + i, small->begin() + i + 4)),
              (std::vector<std::uint8_t>{255, 0, 17, 128}));
  }
  auto src = random_image(13, 7, 9);
  auto copy = resize_rgba(src, 13, 7, 13, 7);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, src);
}

TEST(ResizeRgba, RefusesShortBuffersAndSizesBeyond32Bits) {
  auto src = random_image(10, 10, 3);
  struct Case {
    std::size_t bytes;
    std::uint32_t w, h, ow, oh;
  };
  // A 10x10 picture needs 400 bytes, so 399 is one short. The second case asks for 40000 * 40000 *
  // 4 = 6.4 billion output bytes, more than 32 bits hold. In the third, 65536 * 65536 wraps to 0
  // in 32 bits, and a wrapped check would accept the small buffer.
  const Case cases[] = {
      {399, 10, 10, 4, 4},
      {400, 10, 10, 40000, 40000},
      {400, 65536, 65536, 2, 2},
  };
  for (const auto& c : cases) {
    auto got = resize_rgba(std::span(src.data(), c.bytes), c.w, c.h, c.ow, c.oh);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Size of buffer is smaller than required");
  }
}

// Only x86-64 has a second build of the kernels to compare.
#if defined(__x86_64__)
TEST(FrameKernels, EveryBuildGivesTheSameBytes) {
  // The odd width of 333 leaves one pixel over after groups of four, so code for leftover pixels
  // is compared too.
  auto src = random_image(333, 121, 5);
  const auto x = kernels::make_axis(333, 200);
  const auto y = kernels::make_axis(121, 80);
  auto scale_with = [&](kernels::ScaleFn scale) {
    // The caller provides the scratch space: one source row, one output row and one pointer per
    // vertical tap. Each call gets fresh buffers, so nothing carries over from one build to the
    // other.
    std::vector<std::uint16_t> row(333 * 4);
    std::vector<std::int32_t> wide(200 * 4);
    std::vector<const std::uint8_t*> ptrs(y.taps);
    std::vector<std::uint8_t> out(200 * 80 * 4);
    scale(src.data(), out.data(), kernels::view(x), kernels::view(y), {row.data(), wide.data(), ptrs.data()});
    return out;
  };
  EXPECT_EQ(scale_with(kernels::baseline::scale_rgba), scale_with(kernels::x86_64_v2::scale_rgba));
  std::vector<std::uint8_t> stride_src(std::size_t(333 * 4 + 12) * 121);
  std::vector<std::uint8_t> a(std::size_t(333) * 121 * 4), b(a.size());
  // The strided buffer is larger than the picture, so the bytes start over from the beginning; the
  // 12 padding bytes of each row are filled as well.
  for (std::size_t i = 0; i < stride_src.size(); ++i) stride_src[i] = src[i % src.size()];
  kernels::baseline::bgrx_to_rgba(stride_src.data(), 333 * 4 + 12, 333, 121, a.data());
  kernels::x86_64_v2::bgrx_to_rgba(stride_src.data(), 333 * 4 + 12, 333, 121, b.data());
  EXPECT_EQ(a, b);
}
#endif

TEST(BgrxToRgba, SwapsRedAndBlueAndMakesAlphaOpaque) {
  // Two rows of two pixels, each row padded to 12 bytes.
  const std::uint8_t bgrx[] = {
      0x01, 0x02, 0x03, 0x00, 0x10, 0x20, 0x30, 0x99, 0xee, 0xee, 0xee, 0xee,
      0xff, 0x00, 0x80, 0x7f, 0x00, 0xff, 0x00, 0xff, 0xee, 0xee, 0xee, 0xee,
  };
  // The output has no padding: 2 * 2 * 4 = 16 bytes. The input's fourth bytes differ (0x00, 0x99,
  // 0x7f, 0xff), yet all must come out as 0xff, and no 0xee may appear.
  std::uint8_t rgba[16];
  bgrx_to_rgba(bgrx, 12, 2, 2, rgba);
  const std::uint8_t want[] = {0x03, 0x02, 0x01, 0xff, 0x30, 0x20, 0x10, 0xff,
                               0x80, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0xff};
  EXPECT_EQ(std::vector<std::uint8_t>(rgba, rgba + 16), std::vector<std::uint8_t>(want, want + 16));
}

TEST(FrameHash, MatchesTheKnownValueAndSeesEveryChange) {
  std::vector<std::uint8_t> zeros(16, 0);
  // A pinned value catches a change of the hash itself, which comparing hashes of the same build
  // can't.
  EXPECT_EQ(frame_hash(zeros, 2, 2), 0xa41a0f444462cf9dull);
  auto image = random_image(31, 17, 4);
  const auto base = frame_hash(image, 31, 17);
  EXPECT_EQ(frame_hash(image, 31, 17), base);
  // 17x31 has the same byte count as 31x17, so only the dimensions can make the difference.
  EXPECT_NE(frame_hash(image, 17, 31), base) << "the size is part of the hash";
  // The picture has 31 * 17 * 4 = 2108 bytes, which is 263 groups of eight and four more, so the
  // last position lies in the remainder.
  for (std::size_t at : {std::size_t(0), std::size_t(999), image.size() - 1}) {
    auto changed = image;
    changed[at] ^= 1;
    EXPECT_NE(frame_hash(changed, 31, 17), base) << "byte " << at;
  }
  // Bytes after the last whole 8-byte group count too.
  std::vector<std::uint8_t> odd(13, 7), odd2 = odd;
  odd2[12] = 8;
  EXPECT_NE(frame_hash(odd, 1, 13), frame_hash(odd2, 1, 13));
}

TEST(EncodeJpeg, DecodesBackAtTheSizeAsked) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t quality;
    int subsampling;
  };
  // The expected subsampling follows the quality: 4:2:0 at 70 to 85, and full chroma at 95.
  const Case cases[] = {
      {1280, 720, 85, TJSAMP_420}, {320, 180, 70, TJSAMP_420}, {2, 2, 80, TJSAMP_420}, {64, 48, 95, TJSAMP_444}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba(std::size_t(c.w) * c.h * 4);
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) {
        auto* p = &rgba[(std::size_t(y) * c.w + x) * 4];
        // Tiny pictures stay flat: chroma subsampling would blur a gradient across them.
        const bool flat = c.w < 16;
        // Red rises from left to right and green from top to bottom, so a flipped or transposed
        // picture would give a large error. JPEG stores no alpha, so its 0 is left out of the
        // comparison.
        p[0] = flat ? 200 : std::uint8_t(x * 255 / c.w), p[1] = flat ? 40 : std::uint8_t(y * 255 / c.h);
        p[2] = 128, p[3] = 0;
      }
    auto jpeg = encode_jpeg(rgba, c.w, c.h, c.quality);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_GT(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xff);
    EXPECT_EQ((*jpeg)[1], 0xd8);
    // Baseline: a start-of-frame 0 marker.
    bool sof0 = false;
    // Inside the compressed scan a 0xff byte is followed by 0x00 or a restart marker, so picture
    // data can't pass for this marker.
    for (std::size_t i = 0; i + 1 < jpeg->size(); ++i) sof0 |= (*jpeg)[i] == 0xff && (*jpeg)[i + 1] == 0xc0;
    EXPECT_TRUE(sof0);

    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = -1, space = -1;
    // The header comes first, as its width and height set the size of the buffer to decode into.
    ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
    EXPECT_EQ(std::uint32_t(w), c.w);
    EXPECT_EQ(std::uint32_t(h), c.h);
    EXPECT_EQ(sub, c.subsampling);
    std::vector<std::uint8_t> back(std::size_t(w) * h * 4);
    ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), back.data(), w, 0, h, TJPF_RGBA, 0), 0);
    tjDestroy(d);
    double error = 0;
    for (std::size_t i = 0; i < back.size(); i += 4)
      for (int ch = 0; ch < 3; ++ch) error += std::abs(int(back[i + ch]) - int(rgba[i + ch]));
    // This bounds the mean error per colour sample, not the worst one, since JPEG is lossy:
    // 320x180 has 172800 samples, so their errors must add up to less than 691200.
    EXPECT_LT(error / (double(c.w) * c.h * 3), 4.0) << c.w << "x" << c.h;
  }
}

TEST(EncodeJpeg, RefusesImpossibleSizesAndShortBuffers) {
  // 64 bytes are exactly one 4x4 picture; 8x8 would need 256.
  std::vector<std::uint8_t> rgba(64, 0);
  EXPECT_FALSE(encode_jpeg(rgba, 0, 4, 85));
  // JPEG keeps each side in 16 bits, so 65535 is the largest.
  EXPECT_FALSE(encode_jpeg(rgba, 65536, 1, 85));
  EXPECT_FALSE(encode_jpeg(rgba, 8, 8, 85));
  std::vector<std::uint8_t> keep{1, 2, 3};
  // A refused append must leave the bytes already there alone; a successful one goes behind them,
  // so index 3 holds the first JPEG byte.
  EXPECT_FALSE(append_jpeg(keep, rgba, 8, 8, 85));
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(append_jpeg(keep, rgba, 4, 4, 85));
  EXPECT_EQ(keep[3], 0xff);
  // The encoder's worst case for these would pass INT32_MAX bytes.
  for (const auto& [w, h, quality] : {std::tuple{20000u, 20000u, 95}, std::tuple{65535u, 65535u, 50}}) {
    // The pixel buffer still has 64 bytes, so the refusal has to come from the numbers alone.
    const Status st = append_jpeg(keep, rgba, w, h, static_cast<std::uint8_t>(quality));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), fmt::format("Can't encode a JPEG of {} x {} pixels", w, h));
  }
}

}  // namespace
}  // namespace tessaron::capture
