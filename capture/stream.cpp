#include "capture/stream.h"

#include <cstring>
#include <thread>

#include "capture/frames.h"
#include "core/thread.h"

namespace tessaron::capture {
namespace {

// Writes the lowest byte first whatever the machine's byte order: 48000, or 0xBB80, becomes 80 BB
// 00 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(v >> (8 * i));
}

void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = std::uint8_t(v >> (8 * i));
}

class SystemClock final : public StreamClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point when) override { std::this_thread::sleep_until(when); }
};

// Closes the hand-off to a stage and then waits for the stage, on every
// way out: the stage runs until its hand-off closes.
template <class T>
class StageEnd {
 public:
  StageEnd(ChannelSender<T>& hand_off, std::jthread& thread) : hand_off_(hand_off), thread_(thread) {}
  StageEnd(const StageEnd&) = delete;
  StageEnd& operator=(const StageEnd&) = delete;
  ~StageEnd() {
    hand_off_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ChannelSender<T>& hand_off_;
  std::jthread& thread_;
};

}  // namespace

// The fields are packed without padding: type at byte 0, a at 1, b at 5 and the timestamp at 9.
// The caller must provide room for 17 bytes.
void write_stream_header(std::uint8_t* out, StreamMessageType type, std::uint32_t a, std::uint32_t b,
                         std::uint64_t timestamp_us) {
  out[0] = std::uint8_t(type);
  put_u32(out + 1, a);
  put_u32(out + 5, b);
  put_u64(out + 9, timestamp_us);
}

StreamMessage audio_message(std::span<const float> samples, std::uint64_t timestamp_us) {
  StreamMessage out(kStreamHeaderSize + samples.size() * 4);
  // For audio the two header numbers are the sample rate and the channel count; for video they are
  // width and height.
  write_stream_header(out.data(), StreamMessageType::Audio, 48000, 2, timestamp_us);
  std::uint8_t* at = out.data() + kStreamHeaderSize;
  for (float sample : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    put_u32(at, bits);
    at += 4;
  }
  return out;
}

// Just the type byte, without the rest of the header, so a reader must look at the type before it
// expects the other fields.
StreamMessage end_message() { return StreamMessage{std::uint8_t(StreamMessageType::End)}; }

std::shared_ptr<StreamClock> system_stream_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::uint64_t micros_since(StreamClock::time_point start, StreamClock::time_point now) {
  // A time before the start would wrap to a huge unsigned number, so it counts as 0.
  if (now < start) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

// Whole microseconds, rounded down: 30 fps gives 33333. A rate of 0 is treated as 1 to avoid
// dividing by zero.
std::chrono::microseconds grab_period(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / (fps == 0 ? 1 : fps));
}

FramePreparer::FramePreparer(EncodeSettings settings, StreamClock& clock)
    : settings_(settings), clock_(clock), last_sent_(clock.now() - std::chrono::seconds(10)) {}

std::optional<PreparedFrame> FramePreparer::prepare(CaptureFrame frame) {
  const FrameSize size = fit_size(frame.width, frame.height, settings_.max_width, settings_.max_height);
  PreparedFrame out{{}, size.width, size.height, frame.timestamp_us, 0};
  if (size.width == frame.width && size.height == frame.height &&
      frame.rgba.size() == std::size_t(frame.width) * frame.height * 4) {
    out.pixels = std::move(frame.rgba);  // what a same-size resize answers, without the copy
  } else {
    auto scaled = resize_rgba(frame.rgba, frame.width, frame.height, size.width, size.height);
    if (!scaled) return std::nullopt;
    out.pixels = std::move(*scaled);
  }
  out.hash = frame_hash(out.pixels, size.width, size.height);
  const auto now = clock_.now();
  if (out.hash == last_hash_ && (now < last_sent_ || now - last_sent_ < std::chrono::seconds(1))) return std::nullopt;
  return out;
}

void FramePreparer::sent(std::uint64_t hash, StreamClock::time_point when) {
  last_hash_ = hash;
  last_sent_ = when;
}

void FramePreparer::unsent(std::uint64_t hash) {
  if (hash == last_hash_) last_sent_ = clock_.now() - std::chrono::seconds(10);
}

std::optional<StreamMessage> video_message(const PreparedFrame& frame, std::uint8_t jpeg_quality) {
  StreamMessage message(kStreamHeaderSize);
  write_stream_header(message.data(), StreamMessageType::Video, frame.width, frame.height, frame.timestamp_us);
  if (!append_jpeg(message, frame.pixels, frame.width, frame.height, jpeg_quality)) return std::nullopt;
  return message;
}

FrameEncoder::FrameEncoder(EncodeSettings settings, StreamClock& clock)
    : preparer_(settings, clock), clock_(clock), quality_(settings.jpeg_quality) {}

FrameEncoder::Outcome FrameEncoder::encode(CaptureFrame frame, StreamSender& queue) {
  auto prepared = preparer_.prepare(std::move(frame));
  if (!prepared) return Outcome::Dropped;
  auto message = video_message(*prepared, quality_);
  if (!message) return Outcome::Dropped;
  switch (queue.try_send(std::move(*message))) {
    case SendResult::Sent: preparer_.sent(prepared->hash, clock_.now()); return Outcome::Queued;
    case SendResult::Full:
      // The same picture is tried again with the next frame.
      return Outcome::Dropped;
    case SendResult::Disconnected: break;
  }
  return Outcome::Disconnected;
}

namespace {

// Body of "capture-jpeg": encodes what the first stage prepared and queues
// it; a picture that finds the queue full is reported back in `unsent`, so
// the first stage tries that picture again.
void run_jpeg_stage(ChannelReceiver<PreparedFrame> prepared, StreamSender queue, std::uint8_t quality,
                    std::shared_ptr<std::atomic<std::uint64_t>> unsent) {
  PreparedFrame frame;
  while (prepared.receive(frame) == ReceiveStatus::Item) {
    if (auto message = video_message(frame, quality)) {
      const SendResult sent = queue.try_send(std::move(*message));
      if (sent == SendResult::Disconnected) return;
      if (sent == SendResult::Full) unsent->store(frame.hash);
    }
    frame = PreparedFrame{};
  }
}

}  // namespace

void run_frame_encoder(ChannelReceiver<CaptureFrame> frames, StreamSender queue, EncodeSettings settings,
                       std::shared_ptr<StreamClock> clock) {
  auto [to_jpeg, prepared] = make_channel<PreparedFrame>(1);
  auto unsent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::jthread jpeg;
  const StageEnd<PreparedFrame> stage_end{to_jpeg, jpeg};
  {
    // When the stage can't start, its receiving end goes with the body and
    // the first hand-off finds it gone.
    auto receiver = std::make_shared<ChannelReceiver<PreparedFrame>>(std::move(prepared));
    auto started = spawn_thread("capture-jpeg", [receiver, queue, quality = settings.jpeg_quality, unsent]() mutable {
      run_jpeg_stage(std::move(*receiver), std::move(queue), quality, unsent);
    });
    if (started) jpeg = std::move(*started);
  }
  queue.reset();  // the JPEG stage holds the stream's producer from here on

  FramePreparer preparer(settings, *clock);
  CaptureFrame frame;
  while (frames.receive(frame) == ReceiveStatus::Item) {
    if (const std::uint64_t hash = unsent->exchange(0); hash != 0) preparer.unsent(hash);
    auto ready = preparer.prepare(std::move(frame));
    frame = CaptureFrame{};
    if (!ready) continue;
    const std::uint64_t hash = ready->hash;
    const SendResult handed = to_jpeg.try_send(std::move(*ready));
    if (handed == SendResult::Disconnected) return;
    // Counted as sent when handed over; the JPEG stage says when it wasn't.
    if (handed == SendResult::Sent) preparer.sent(hash, clock->now());
  }
}

void run_frame_grabber(CaptureBackend& backend, const GrabSettings& settings, StreamSender queue,
                       StreamClock::time_point stream_start, const std::atomic<bool>& stop_requested,
                       std::shared_ptr<StreamClock> clock) {
  std::unique_ptr<FrameSource> source = resolve_source(backend, settings.source_id);
  if (!source) return;

  auto [hand_off, frames] = make_channel<CaptureFrame>(1);
  std::jthread encoder;
  const StageEnd<CaptureFrame> stage_end{hand_off, encoder};
  {
    // The encoder owns the receiving end; when it can't start, the end is
    // dropped with the body and the first hand-off finds it gone.
    auto receiver = std::make_shared<ChannelReceiver<CaptureFrame>>(std::move(frames));
    auto started = spawn_thread("capture-encode", [receiver, queue, settings, clock]() mutable {
      run_frame_encoder(std::move(*receiver), std::move(queue), settings.encode, clock);
    });
    if (started) encoder = std::move(*started);
  }
  queue.reset();  // the encoder holds the stream's producer from here on

  const auto period = grab_period(settings.fps);
  auto deadline = clock->now();
  int gone = 0;
  while (!stop_requested.load()) {
    if (clock->now() < deadline) clock->sleep_until(deadline);
    deadline += period;
    const auto tick = clock->now();
    if (deadline < tick) deadline = tick;

    FrameGrab grab = source->grab();
    if (grab.kind == FrameGrab::Kind::Gone) {
      if (gone == 2) break;
      ++gone;
      continue;
    }
    gone = 0;
    if (grab.kind == FrameGrab::Kind::Skip) continue;
    CaptureFrame frame{std::move(grab.image.rgba), grab.image.width, grab.image.height,
                       micros_since(stream_start, clock->now())};
    if (hand_off.try_send(std::move(frame)) == SendResult::Disconnected) break;
  }
}

}  // namespace tessaron::capture
