/*
 * Checks how AudioMixer buffers, sums and drops sound. Each test registers sources by number,
 * pushes interleaved samples and pulls packets with mix(), which gives nullopt when there is
 * nothing to play. Order matters: sound left over from one step is what the next mix() returns.
 */
#include "capture/audio_mixer.h"

#include <gtest/gtest.h>

namespace tessaron::capture {
namespace {

// Samples in one packet, over all channels. push() is given samples, whereas push_silence() is
// given frames.
constexpr std::size_t kPacket = AudioMixer::kPacketFrames * AudioMixer::kChannels;

// `samples` samples counting up from `first`.
std::vector<float> ramp(std::size_t samples, float first, float step = 1e-5f) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = first + step * static_cast<float>(i);
  return out;
}

TEST(AudioMixer, WaitsForACushionThenHandsOutTenMillisecondPackets) {
  AudioMixer m;
  m.add(1);
  EXPECT_EQ(m.mix(), std::nullopt);  // nothing plays yet
  // Rising values make a skipped, repeated or shifted sample visible, which a constant signal
  // would hide.
  const auto in = ramp(2 * kPacket + 100, 0.0f);
  m.push(1, std::span(in).first(kPacket));
  EXPECT_EQ(m.mix(), std::nullopt);  // one packet is not yet a cushion
  m.push(1, std::span(in).subspan(kPacket));
  auto first = m.mix();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<float>(in.begin(), in.begin() + kPacket));
  auto second = m.mix();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<float>(in.begin() + kPacket, in.begin() + 2 * kPacket));
  // Running dry: the rest, then silence up to the packet's end, then a pause.
  auto third = m.mix();
  ASSERT_TRUE(third);
  EXPECT_EQ(std::vector<float>(third->begin(), third->begin() + 100), std::vector<float>(in.end() - 100, in.end()));
  EXPECT_EQ(third->at(100), 0.0f);
  EXPECT_EQ(third->back(), 0.0f);
  EXPECT_EQ(m.mix(), std::nullopt);
}

TEST(AudioMixer, SumsSourcesLimitsTheSumAndForgetsRemovedOnes) {
  AudioMixer m;
  m.add(1);
  m.add(2);
  m.push(1, std::vector<float>(2 * kPacket, 0.25f));
  m.push(2, std::vector<float>(2 * kPacket, 0.5f));
  m.push(3, std::vector<float>(2 * kPacket, 0.5f));  // never added: ignored
  auto mixed = m.mix();
  ASSERT_TRUE(mixed);
  // 0.25, 0.5 and 0.75 are exact in float, so whole packets can be compared for equality.
  EXPECT_EQ(*mixed, std::vector<float>(kPacket, 0.75f));

  // Each source still holds one old packet, so this mix() gives 0.75 and the new 0.9 samples come
  // one call later.
  m.push(1, std::vector<float>(2 * kPacket, 0.9f));
  m.push(2, std::vector<float>(2 * kPacket, 0.9f));
  mixed = m.mix();
  ASSERT_TRUE(mixed);
  EXPECT_FLOAT_EQ(mixed->front(), 0.25f + 0.5f);  // what was queued first
  mixed = m.mix();
  EXPECT_FLOAT_EQ(mixed->front(), 1.0f);  // 0.9 + 0.9, limited

  // Both sources have one 0.9 packet left. Dropping source 2 must drop its queued sound too, or
  // the sum would be limited to 1.0 again.
  m.remove(2);
  mixed = m.mix();
  ASSERT_TRUE(mixed);
  EXPECT_FLOAT_EQ(mixed->front(), 0.9f);
}

TEST(AudioMixer, KeepsOnlyTheNewestSoundWhenASourceRunsAhead) {
  AudioMixer m;
  m.add(1);
  const auto in = ramp((AudioMixer::kMaxPackets + 5) * kPacket, 0.0f);
  m.push(1, in);
  auto mixed = m.mix();
  ASSERT_TRUE(mixed);
  // Five packets too many were pushed, so the oldest five are gone and playback starts at sample 5
  // * kPacket.
  const std::size_t kept_from = in.size() - AudioMixer::kMaxPackets * kPacket;
  EXPECT_EQ(*mixed, std::vector<float>(in.begin() + kept_from, in.begin() + kept_from + kPacket));

  m.add(2);
  m.push_silence(2, 2 * AudioMixer::kPacketFrames);
  mixed = m.mix();
  ASSERT_TRUE(mixed);  // a gap the server reported counts as sound
  // Adding zeros leaves source 1 unchanged, here at its second kept packet.
  EXPECT_EQ(mixed->front(), in[kept_from + kPacket]);
}

}  // namespace
}  // namespace tessaron::capture
