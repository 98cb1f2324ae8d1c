#pragma once
// Mixes the sound of several programs, each arriving in its own pieces and
// at its own pace, into packets of 10 ms (480 stereo frames at 48 kHz).
// Not thread-safe: the owner guards it.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tessaron::capture {

class AudioMixer {
 public:
  static constexpr std::size_t kPacketFrames = 480;
  static constexpr std::size_t kChannels = 2;

  // A source starts contributing once it holds this many packets, so that
  // the pace of its pieces doesn't cut holes into the mix.
  static constexpr std::size_t kPrimePackets = 2;
  // Beyond this the oldest samples of a source are dropped (clock drift).
  static constexpr std::size_t kMaxPackets = 10;

  void add(std::uint32_t source);
  void remove(std::uint32_t source);
  bool has(std::uint32_t source) const { return sources_.count(source) != 0; }
  // Appends interleaved stereo samples of `source` (unknown sources are ignored).
  void push(std::uint32_t source, std::span<const float> samples);
  // Appends `frames` frames of silence (a gap the server reported).
  void push_silence(std::uint32_t source, std::size_t frames);

  // The next packet (kPacketFrames * kChannels samples, the sum of every
  // contributing source, limited to [-1, 1]), or nothing when no source
  // has sound ready.
  std::optional<std::vector<float>> mix();

 private:
  struct Source {
    std::deque<float> samples;
    bool primed = false;
  };
  void trim(Source& s);
  std::map<std::uint32_t, Source> sources_;
};

}  // namespace tessaron::capture
