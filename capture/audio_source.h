#pragma once
// What a screen share captures sound from. A sound capture records what
// processes play (not a device) and hands the samples over in packets as
// they come; the stream stamps and frames them. The PulseAudio backend lives
// in the capture audio code; tests use fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/result.h"

namespace tessaron::capture {

// Which process tree is captured.
enum class AudioCaptureMode : std::uint8_t {
  IncludeProcessTree = 0,  // a window: its owner process and the owner's descendants
  ExcludeProcessTree = 1,  // a screen: every process but the target (this program) and its descendants
};

// The format every packet is in.
inline constexpr std::uint32_t kAudioSampleRate = 48000;
inline constexpr std::uint32_t kAudioChannels = 2;

// Receives one packet: 32-bit float samples, channels interleaved (left,
// right of each frame in turn), kAudioSampleRate and kAudioChannels. Called
// on the capture's own thread; it never blocks and may drop the packet.
using AudioPacketSink = std::function<void(std::span<const float> samples)>;

// A running sound capture, owned by the stream.
class AudioCapture {
 public:
  // Destroying the handle stops the capture as well.
  virtual ~AudioCapture() = default;
  // Asks the capture to end; it does so within about 200 ms. Never blocks,
  // may be called more than once and from any thread.
  virtual void stop() = 0;
};

// Starts sound captures. Shared by every stream; safe on several threads.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Starts capturing `mode` around process `pid` on a thread of its own
  // ("capture-audio") and waits at most about 5 s for word that it runs.
  // Answers the handle, or the sentence of why not (a start that doesn't
  // report in time: "the system didn't start the sound capture"). The
  // capture lets go of `sink` (and of what it holds) when its thread ends,
  // which is only after stop() or a capture failure.
  virtual Result<std::unique_ptr<AudioCapture>> start(AudioCaptureMode mode, std::uint32_t pid,
                                                      AudioPacketSink sink) = 0;
};

// The backend of this platform (PulseAudio), made by the capture audio code.
std::shared_ptr<AudioBackend> make_audio_backend();

}  // namespace tessaron::capture
