// The portal's frames: a PipeWire stream read from a producer node with
// known pixels, on a PipeWire daemon and WirePlumber of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/pipewire_source.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/wait.h"

namespace tessaron::capture {
namespace {

using test::PipeWireProducer;
using test::ProducerPicture;
using test::wait_until;

// RRGGBBAA as the consumer should answer it: x formats have alpha 255.
std::array<std::uint8_t, 4> expected_rgba(const std::string& hex, const std::string& format) {
  const auto v = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
  const bool alpha = format.back() == 'A';
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
          alpha ? std::uint8_t(v) : std::uint8_t(255)};
}

// Empty when `image` is the producer's picture at `width` x `height`; else the first difference.
std::string differs(const RgbaImage& image, const ProducerPicture& p, std::uint32_t width, std::uint32_t height) {
  if (image.width != width || image.height != height)
    return "size " + std::to_string(image.width) + "x" + std::to_string(image.height);
  if (image.rgba.size() != std::size_t{width} * height * 4) return "byte count " + std::to_string(image.rgba.size());
  const auto left = expected_rgba(p.left, p.format), right = expected_rgba(p.right, p.format);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& want = x < width / 2 ? left : right;
      const std::uint8_t* got = &image.rgba[(std::size_t{y} * width + x) * 4];
      for (int c = 0; c < 4; ++c) {
        if (got[c] != want[std::size_t(c)])
          return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c) + " is " +
                 std::to_string(got[c]) + ", not " + std::to_string(want[std::size_t(c)]);
      }
    }
  }
  return "";
}

// Grabs until a frame of `width` x `height` comes; the last grab.
FrameGrab grab_until_size(FrameSource& source, std::uint32_t width, std::uint32_t height) {
  FrameGrab grab;
  wait_until([&] {
    grab = source.grab();
    return grab.kind == FrameGrab::Kind::Gone ||
           (grab.kind == FrameGrab::Kind::Frame && grab.image.width == width && grab.image.height == height);
  });
  return grab;
}

FrameGrab grab_until_gone(FrameSource& source) {
  FrameGrab grab;
  wait_until([&] {
    grab = source.grab();
    return grab.kind == FrameGrab::Kind::Gone;
  });
  return grab;
}

class PipeWireStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(daemon_.error(), "") << "the PipeWire daemon didn't start"; }

  std::unique_ptr<FrameSource> open(const PipeWireProducer& producer) {
    EXPECT_TRUE(producer.node_id()) << "the producer made no node (see " << daemon_.dir() << ")";
    if (!producer.node_id()) return nullptr;
    auto source = open_pipewire_source(daemon_.connect(), *producer.node_id());
    EXPECT_TRUE(source) << source.error();
    return source ? std::move(*source) : nullptr;
  }

  test::PipeWireDaemon daemon_;
};

TEST_F(PipeWireStream, FramesHaveTheProducersPixelsAndSize) {
  // Distinct channel values, so that a swapped channel shows; the padding
  // and the bytes before an offset picture are 0x55, unlike any pixel.
  const ProducerPicture cases[] = {
      {"BGRx", 64, 48, 0, 0, "102030c0", "c0b0a040"},  {"BGRA", 64, 48, 0, 0, "102030c0", "c0b0a040"},
      {"RGBx", 64, 48, 0, 0, "102030c0", "c0b0a040"},  {"RGBA", 64, 48, 0, 0, "102030c0", "c0b0a040"},
      {"BGRx", 33, 17, 12, 0, "102030c0", "c0b0a040"},  // odd width, rows wider than the picture
      {"RGBA", 31, 9, 4, 256, "f00f8001", "01e07fff"},  // and the picture past the buffer's start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " pad " +
                 std::to_string(c.pad) + " offset " + std::to_string(c.offset));
    PipeWireProducer producer(daemon_, c);
    auto source = open(producer);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->owner_pid(), std::nullopt);
    const FrameGrab grab = grab_until_size(*source, c.width, c.height);
    ASSERT_EQ(grab.kind, FrameGrab::Kind::Frame);
    EXPECT_EQ(differs(grab.image, c, c.width, c.height), "");
  }
}

TEST_F(PipeWireStream, FollowsASizeChangeAndRepeatsAStillPicture) {
  const ProducerPicture picture{"BGRx", 64, 48, 0, 0, "ff000000", "00ff0000"};
  PipeWireProducer producer(daemon_, picture);
  auto source = open(producer);
  ASSERT_TRUE(source);
  ASSERT_EQ(grab_until_size(*source, 64, 48).kind, FrameGrab::Kind::Frame);

  producer.resize(40, 30);
  const FrameGrab resized = grab_until_size(*source, 40, 30);
  ASSERT_EQ(resized.kind, FrameGrab::Kind::Frame);
  EXPECT_EQ(differs(resized.image, picture, 40, 30), "");

  // No new buffer comes: every grab still answers the last picture.
  producer.pause(true);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const FrameGrab again = source->grab();
    ASSERT_EQ(again.kind, FrameGrab::Kind::Frame);
    EXPECT_EQ(differs(again.image, picture, 40, 30), "");
  }
}

TEST(PipeWireStreamEnd, EndsWhenTheProducerOrTheDaemonGoes) {
  for (const bool daemon_goes : {false, true}) {
    SCOPED_TRACE(daemon_goes ? "the daemon goes" : "the producer goes");
    test::PipeWireDaemon daemon;
    ASSERT_EQ(daemon.error(), "");
    PipeWireProducer producer(daemon, ProducerPicture{});
    ASSERT_TRUE(producer.node_id());
    auto source = open_pipewire_source(daemon.connect(), *producer.node_id());
    ASSERT_TRUE(source) << source.error();
    ASSERT_EQ(grab_until_size(**source, 64, 48).kind, FrameGrab::Kind::Frame);
    if (daemon_goes) {
      daemon.stop();
    } else {
      ASSERT_TRUE(producer.stop());
    }
    EXPECT_EQ(grab_until_gone(**source).kind, FrameGrab::Kind::Gone);
  }
}

TEST_F(PipeWireStream, AnswersSkipUntilTheFirstBufferAndGoneForANodeThatIsNone) {
  // A node id nobody has: the stream never gets a buffer, and the session
  // manager finds no target for it.
  auto source = open_pipewire_source(daemon_.connect(), 999999);
  ASSERT_TRUE(source) << source.error();
  const FrameGrab first = (*source)->grab();
  EXPECT_EQ(first.kind, FrameGrab::Kind::Skip);
  EXPECT_EQ(grab_until_gone(**source).kind, FrameGrab::Kind::Gone);
}

TEST(PipeWireStreamOpen, RefusesADescriptorThatIsNoSocket) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto source = open_pipewire_source(fd, 1);
  EXPECT_FALSE(source);
  // The descriptor was taken: it is closed now.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace tessaron::capture
