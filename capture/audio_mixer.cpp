/*
 * Keeps one sample queue per source and sums the fronts of the primed ones into fixed-size
 * packets. A source must be added before its pushes count, and each push trims its queue. Mixing
 * consumes what it reads.
 */
#include "capture/audio_mixer.h"

#include <algorithm>

namespace tessaron::capture {

void AudioMixer::add(std::uint32_t source) { sources_.try_emplace(source); }

void AudioMixer::remove(std::uint32_t source) { sources_.erase(source); }

void AudioMixer::push(std::uint32_t source, std::span<const float> samples) {
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  it->second.samples.insert(it->second.samples.end(), samples.begin(), samples.end());
  trim(it->second);
}

void AudioMixer::push_silence(std::uint32_t source, std::size_t frames) {
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  it->second.samples.insert(it->second.samples.end(), frames * kChannels, 0.0f);
  trim(it->second);
}

void AudioMixer::trim(Source& s) {
  // 10 * 480 * 2 = 9600 samples, or 100 ms; the excess goes from the front, the oldest end.
  constexpr std::size_t kMax = kMaxPackets * kPacketFrames * kChannels;
  if (s.samples.size() > kMax) s.samples.erase(s.samples.begin(), s.samples.end() - kMax);
}

std::optional<std::vector<float>> AudioMixer::mix() {
  constexpr std::size_t kPacket = kPacketFrames * kChannels;
  std::vector<float> out(kPacket, 0.0f);
  bool any = false;
  for (auto& [id, s] : sources_) {
    // Priming takes 1920 queued samples; afterwards a source keeps contributing until it falls
    // short of a full packet.
    if (!s.primed && s.samples.size() >= kPrimePackets * kPacket) s.primed = true;
    if (!s.primed) continue;
    const std::size_t n = std::min(kPacket, s.samples.size());
    for (std::size_t i = 0; i < n; ++i) out[i] += s.samples[i];
    s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(n));
    // Ran dry: wait for a fresh cushion instead of stuttering.
    if (n < kPacket) s.primed = false;
    any = any || n > 0;
  }
  if (!any) return std::nullopt;
  // Limited only after summing, so 0.8 + 0.5 becomes 1.
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
  return out;
}

}  // namespace tessaron::capture
