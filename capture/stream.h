#pragma once
// One stream's picture path and wire messages: the grabber takes images of
// the source at the asked rate and hands them (one at a time, never waiting)
// to the encoder, which fits, scales, drops repeated pictures and JPEG-encodes
// them into the stream's outgoing queue. The connection (connection.h) sends
// what the queue holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/channel.h"
#include "capture/source.h"

namespace tessaron::capture {

// Every message to the page is one binary WebSocket message starting with one of these.
enum class StreamMessageType : std::uint8_t { Video = 0x01, Audio = 0x02, End = 0x03 };

// type, two u32 and one u64, little-endian, no padding.
inline constexpr std::size_t kStreamHeaderSize = 17;
inline constexpr std::size_t kStreamQueueCapacity = 48;

using StreamMessage = std::vector<std::uint8_t>;
using StreamSender = ChannelSender<StreamMessage>;
using StreamReceiver = ChannelReceiver<StreamMessage>;

// Writes the 17-byte header at the start of `out` (which must hold it).
void write_stream_header(std::uint8_t* out, StreamMessageType type, std::uint32_t a, std::uint32_t b,
                         std::uint64_t timestamp_us);
// An Audio message of interleaved float samples at 48 kHz stereo.
StreamMessage audio_message(std::span<const float> samples, std::uint64_t timestamp_us);
// The End message: the single byte 0x03.
StreamMessage end_message();

// The stream's monotonic clock; tests give a fake one.
class StreamClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~StreamClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_until(time_point when) = 0;
};
std::shared_ptr<StreamClock> system_stream_clock();

// Microseconds from `start` to `now`; 0 when `start` lies after `now`.
std::uint64_t micros_since(StreamClock::time_point start, StreamClock::time_point now);

// One grabbed picture on its way to the encoder.
struct CaptureFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t timestamp_us = 0;
};

struct EncodeSettings {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint8_t jpeg_quality = 85;
};

// A fitted, scaled picture on its way to the JPEG stage.
struct PreparedFrame {
  std::vector<std::uint8_t> pixels;  // RGBA of width x height
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t timestamp_us = 0;
  std::uint64_t hash = 0;
};

// The encoder's first half: fit, scale, hash, and the rule that a picture
// repeating the last one sent goes again only after a whole second.
class FramePreparer {
 public:
  FramePreparer(EncodeSettings settings, StreamClock& clock);
  // The picture to encode, or none when it repeats the last one sent
  // within a second or can't be scaled.
  std::optional<PreparedFrame> prepare(CaptureFrame frame);
  // The picture of `hash` went out at `when`.
  void sent(std::uint64_t hash, StreamClock::time_point when);
  // The picture of `hash` didn't go out after all: the next one like it is due.
  void unsent(std::uint64_t hash);

 private:
  EncodeSettings settings_;
  StreamClock& clock_;
  std::uint64_t last_hash_ = 0;
  StreamClock::time_point last_sent_;
};

// The encoder's second half: the Video message of a prepared picture, or
// none when the JPEG can't be made.
std::optional<StreamMessage> video_message(const PreparedFrame& frame, std::uint8_t jpeg_quality);

// Both halves one after the other, on the calling thread.
class FrameEncoder {
 public:
  enum class Outcome { Queued, Dropped, Disconnected };
  FrameEncoder(EncodeSettings settings, StreamClock& clock);
  // Fits, scales, hashes, and unless it repeats the last sent picture within
  // a second, encodes `frame` and tries to queue it.
  Outcome encode(CaptureFrame frame, StreamSender& queue);

 private:
  FramePreparer preparer_;
  StreamClock& clock_;
  std::uint8_t quality_;
};

// The encoder stage: takes frames until the grabber lets go of the hand-off
// or the queue is disconnected. Fitting, scaling and hashing run on this
// thread; JPEG encoding on a second one, "capture-jpeg", which it starts
// and waits for, so a large picture costs two cores' time, not one's. The
// hand-off between the two holds one picture (a busy JPEG stage costs
// pictures) and keeps their order.
void run_frame_encoder(ChannelReceiver<CaptureFrame> frames, StreamSender queue, EncodeSettings settings,
                       std::shared_ptr<StreamClock> clock);

struct GrabSettings {
  std::string source_id;
  std::uint32_t fps = 30;
  EncodeSettings encode;
};

// The grabber: resolves the source again, starts the encoder thread
// "capture-encode", grabs once per period until `stop_requested`, the third
// Gone in a row, or the encoder's end, then waits for the encoder.
void run_frame_grabber(CaptureBackend& backend, const GrabSettings& settings, StreamSender queue,
                       StreamClock::time_point stream_start, const std::atomic<bool>& stop_requested,
                       std::shared_ptr<StreamClock> clock);

// The grab period: one second divided by fps, whole microseconds (fps 0 counts as 1).
std::chrono::microseconds grab_period(std::uint32_t fps);

}  // namespace tessaron::capture
