/*
 * Checks the binary stream messages, the encoder that decides which pictures to send, and the
 * grabber that feeds it at a fixed rate. Time comes from a fake clock, so rates and waiting are
 * tested to the microsecond without real delays. Messages travel through a bounded channel: the
 * tests keep its receiving end and read it with a wait of zero, and a full or closed channel shows
 * up in the outcomes. run_grabber does the set-up for the tests of timing and loss and returns
 * what the source and the channel saw.
 */
#include "capture/stream.h"

#include <cstring>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "tests/support/capture_fakes.h"

namespace tessaron::capture {
namespace {

using std::chrono::microseconds;
using testing::FakeClock;

// Builds a little-endian number from its highest byte down: the bytes 0x20, 0, 0, 0 give 32. The
// message must have at least four bytes from this position.
std::uint32_t u32_at(const StreamMessage& m, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | m[at + std::size_t(i)];
  return v;
}

std::uint64_t u64_at(const StreamMessage& m, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | m[at + std::size_t(i)];
  return v;
}

TEST(StreamMessages, AudioAndEndHaveTheWireLayout) {
  std::vector<float> samples(960);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) * 0.25f - 3.0f;
  const StreamMessage audio = audio_message(samples, 0x0102030405060708ull);
  // 17 header bytes and 960 samples of 4 bytes. The header is one type byte, the 32-bit numbers
  // 48000 and 2, and the 64-bit second argument, lowest byte first.
  ASSERT_EQ(audio.size(), 3857u);
  const std::uint8_t head[] = {0x02, 0x80, 0xbb, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                               0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(audio.begin(), audio.begin() + 17), std::vector<std::uint8_t>(head, head + 17));
  // -3.0f is 0xc0400000: little-endian bytes after the header.
  EXPECT_EQ(std::vector<std::uint8_t>(audio.begin() + 17, audio.begin() + 21),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0xc0}));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float back;
    // Copied because offset 17 isn't aligned for a float.
    std::memcpy(&back, audio.data() + 17 + i * 4, 4);
    ASSERT_EQ(back, samples[i]);
  }
  EXPECT_EQ(end_message(), StreamMessage{0x03});
}

CaptureFrame frame_of(std::uint8_t value, std::uint32_t w, std::uint32_t h, std::uint64_t ts = 0) {
  return CaptureFrame{std::vector<std::uint8_t>(std::size_t(w) * h * 4, value), w, h, ts};
}

TEST(FrameEncoder, WritesAVideoMessageOfTheFittedSize) {
  FakeClock clock;
  auto [queue, messages] = make_channel<StreamMessage>(4);
  FrameEncoder encoder({32, 18, 85}, clock);
  ASSERT_EQ(encoder.encode(frame_of(90, 64, 36, 123456789), queue), FrameEncoder::Outcome::Queued);
  StreamMessage m;
  ASSERT_EQ(messages.receive_for(m, microseconds(0)), ReceiveStatus::Item);
  // The header alone takes 17 bytes; the JPEG size below is a difference that would wrap if the
  // message were shorter.
  ASSERT_GT(m.size(), 17u);
  EXPECT_EQ(m[0], 0x01);
  EXPECT_EQ(u32_at(m, 1), 32u);
  EXPECT_EQ(u32_at(m, 5), 18u);
  EXPECT_EQ(u64_at(m, 9), 123456789u);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(d, m.data() + 17, (unsigned long)(m.size() - 17), &w, &h, &sub, &space), 0);
  tjDestroy(d);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 18);
}

TEST(FrameEncoder, SendsAStillPictureOncePerSecondAndAChangeAtOnce) {
  FakeClock clock;
  auto [queue, messages] = make_channel<StreamMessage>(100);
  FrameEncoder encoder({64, 36, 85}, clock);
  using O = FrameEncoder::Outcome;
  struct Step {
    std::int64_t advance_us;
    std::uint8_t picture;
    O outcome;
  };
  // Each wait counts from the step before. The last step shows that a picture is compared with the
  // last one sent, not with every earlier one.
  const Step steps[] = {
      {0, 1, O::Queued},                                                         // the first frame is always due
      {33333, 1, O::Dropped}, {500000, 1, O::Dropped}, {466666, 1, O::Dropped},  // 999 999 us since the send
      {1, 1, O::Queued},                                                         // one whole second
      {10, 2, O::Queued},                                                        // a change goes at once
      {10, 2, O::Dropped},    {10, 1, O::Queued},  // back to the old picture is a change too
  };
  int queued = 0;
  for (const auto& s : steps) {
    clock.advance(microseconds(s.advance_us));
    EXPECT_EQ(encoder.encode(frame_of(s.picture, 64, 36), queue), s.outcome) << "after +" << s.advance_us;
    queued += s.outcome == O::Queued;
  }
  StreamMessage m;
  int got = 0;
  while (messages.receive_for(m, microseconds(0)) == ReceiveStatus::Item) ++got;
  EXPECT_EQ(got, queued);
}

TEST(FrameEncoder, RetriesAPictureThatFoundTheQueueFullAndStopsWhenItIsGone) {
  FakeClock clock;
  auto [queue, messages] = make_channel<StreamMessage>(1);
  FrameEncoder encoder({64, 36, 85}, clock);
  using O = FrameEncoder::Outcome;
  EXPECT_EQ(encoder.encode(frame_of(1, 64, 36), queue), O::Queued);
  EXPECT_EQ(encoder.encode(frame_of(2, 64, 36), queue), O::Dropped);  // full
  StreamMessage m;
  ASSERT_EQ(messages.receive_for(m, microseconds(0)), ReceiveStatus::Item);
  // 10 us are far less than the one-second repeat, so if picture 2 had been noted as sent, it
  // would be dropped here as a still one.
  clock.advance(microseconds(10));
  EXPECT_EQ(encoder.encode(frame_of(2, 64, 36), queue), O::Queued) << "the dropped picture wasn't counted as sent";
  // Lets go of the receiving end. Picture 3 differs from the last one sent, so the encoder has to
  // try the queue and find it closed.
  messages.reset();
  EXPECT_EQ(encoder.encode(frame_of(3, 64, 36), queue), O::Disconnected);
}

struct GrabRun {
  std::vector<std::int64_t> grab_at_us;  // since the start
  std::vector<std::uint64_t> timestamps;
  int grabs = 0;
};

// Runs the grabber on a fake clock; `cost_us[i]` is how long grab i takes,
// `gone_from` the first grab that answers Gone (0: never).
GrabRun run_grabber(std::uint32_t fps, std::vector<std::int64_t> cost_us, int gone_from = 0) {
  auto clock = std::make_shared<FakeClock>();
  const auto start = clock->now();
  auto state = std::make_shared<testing::FakeSourceState>();
  testing::FakeCaptureBackend backend;
  backend.add(5, state);
  std::atomic<bool> stop{false};
  GrabRun run;
  // n starts at 1. The start time is noted before the cost is added to the clock; the last listed
  // cost also sets stop, unless the run is meant to end through Gone.
  state->on_grab = [&](int n) {
    run.grab_at_us.push_back(std::chrono::duration_cast<microseconds>(clock->now() - start).count());
    if (gone_from != 0 && n >= gone_from) state->gone = true;
    if (std::size_t(n) <= cost_us.size()) clock->advance(microseconds(cost_us[std::size_t(n) - 1]));
    if (std::size_t(n) >= cost_us.size() && gone_from == 0) stop = true;
  };
  auto [queue, messages] = make_channel<StreamMessage>(1000);
  run_frame_grabber(backend, {"screen:5", fps, {64, 36, 85}}, std::move(queue), start, stop, clock);
  StreamMessage m;
  while (messages.receive_for(m, microseconds(0)) == ReceiveStatus::Item) run.timestamps.push_back(u64_at(m, 9));
  run.grabs = state->grabs;
  EXPECT_EQ(state->open, 0) << "the grabber let go of its source";
  return run;
}

TEST(FrameGrabber, GrabsOncePerPeriodWithoutBuildingABacklog) {
  // Periods are whole microseconds, rounded down: 1000000 / 60 is 16666.
  EXPECT_EQ(grab_period(60), microseconds(16666));
  EXPECT_EQ(grab_period(30), microseconds(33333));
  EXPECT_EQ(grab_period(15), microseconds(66666));
  EXPECT_EQ(grab_period(5), microseconds(200000));

  auto steady = run_grabber(60, {0, 0, 0, 0});
  EXPECT_EQ(steady.grab_at_us, (std::vector<std::int64_t>{0, 16666, 33332, 49998}));

  // The third grab takes 40 ms: the next ones follow at once, then the period resumes from there.
  auto late = run_grabber(60, {0, 0, 40000, 0, 0, 0});
  // The third grab starts at 33332 and ends at 73332, past the due times 49998 and 66664. After
  // the two immediate grabs the next is one period later, 73332 + 16666 = 89998.
  EXPECT_EQ(late.grab_at_us, (std::vector<std::int64_t>{0, 16666, 33332, 73332, 73332, 89998}));
}

TEST(FrameGrabber, StampsFramesWithTheStreamClock) {
  auto run = run_grabber(30, {100, 100, 100});
  // Every frame differs, so each reaches the queue unless the encoder was still busy with the last.
  ASSERT_FALSE(run.timestamps.empty());
  for (std::size_t i = 0; i < run.timestamps.size(); ++i) {
    // Grabs start at multiples of 33333 and take 100 us, so the stamps are 100, 33433 and 66766,
    // whichever of them arrive.
    EXPECT_EQ(run.timestamps[i] % 33333, 100u) << "taken after the grab";
    if (i > 0) {
      EXPECT_GT(run.timestamps[i], run.timestamps[i - 1]);
    }
  }
}

TEST(FrameGrabber, EndsOnTheThirdGoneInARow) {
  // With gone_from set, stop stays false, so this run ends only if the grabber gives up by itself.
  auto run = run_grabber(60, {}, 3);
  EXPECT_EQ(run.grabs, 5);  // two frames, then Gone three times
}

TEST(FrameGrabber, EndsAtOnceWhenTheSourceCantBeFoundAgain) {
  auto clock = std::make_shared<FakeClock>();
  testing::FakeCaptureBackend backend;
  std::atomic<bool> stop{false};
  auto [queue, messages] = make_channel<StreamMessage>(4);
  run_frame_grabber(backend, {"screen:5", 30, {64, 36, 85}}, std::move(queue), clock->now(), stop, clock);
  StreamMessage m;
  // Disconnected, not a timeout: the grabber has let go of its sending end, and nothing was queued
  // before.
  EXPECT_EQ(messages.receive_for(m, microseconds(0)), ReceiveStatus::Disconnected);
}

}  // namespace
}  // namespace tessaron::capture
