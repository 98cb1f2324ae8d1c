#include "capture/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "capture/pipewire_source.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/thread.h"

namespace tessaron::capture {
namespace {

constexpr const char* kTarget = "tessaron_capture::service";
// An idle round of the send loop waits about 2 + 8 = 10 ms, which bounds how late it notices a
// closed connection or an ended capture.
constexpr std::chrono::milliseconds kReadWait{2};
constexpr std::chrono::milliseconds kQueueWait{8};

// Holds one place among the running streams for as long as it lives.
class StreamSlot {
 public:
  explicit StreamSlot(std::shared_ptr<std::atomic<unsigned>> counter) : counter_(std::move(counter)) {
    // fetch_add returns the count before this stream: with a limit of 2, streams that see 0 or 1
    // are admitted and one that sees 2 is not. A refused slot has counted itself too, so the
    // destructor subtracts in both cases.
    admitted_ = counter_->fetch_add(1) < kMaxStreams;
  }
  ~StreamSlot() { counter_->fetch_sub(1); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::shared_ptr<std::atomic<unsigned>> counter_;
  bool admitted_ = false;
};

// The messages taken from the queue while a send is under way. A page that
// pauses (a dialog, a busy script) costs pictures, never the stream: a newer
// picture replaces the one still waiting, and sound keeps its newest
// packets, so what goes out when the page reads again is current.
class Outbox {
 public:
  void add(StreamMessage message) {
    if (is_video(message)) {
      std::erase_if(waiting_, is_video);
    } else if (waiting_.size() >= kStreamQueueCapacity) {
      auto oldest_sound = std::find_if_not(waiting_.begin(), waiting_.end(), is_video);
      if (oldest_sound != waiting_.end()) waiting_.erase(oldest_sound);
    }
    waiting_.push_back(std::move(message));
  }
  bool empty() const { return waiting_.empty(); }
  StreamMessage take() {
    StreamMessage front = std::move(waiting_.front());
    waiting_.pop_front();
    return front;
  }

 private:
  static bool is_video(const StreamMessage& m) { return !m.empty() && m[0] == std::uint8_t(StreamMessageType::Video); }
  std::deque<StreamMessage> waiting_;
};

// Lives as long as the last of a stream's threads. The pools of the
// allocator that those threads used outlive them; once the stream is over,
// the free pages that it left inside them go back to the system too (their
// tops already go as they are freed, see start_capture_service).
struct StreamMemory {
  StreamMemory() = default;
  StreamMemory(const StreamMemory&) = delete;
  StreamMemory& operator=(const StreamMemory&) = delete;
  ~StreamMemory() { release_free_heap(); }
};

void send_end_and_close(StreamTransport& transport) {
  const StreamMessage end = end_message();
  if (transport.is_open() && transport.send_binary(end)) transport.send_close();
}

}  // namespace

void serve_stream_client(ScopedFd socket, std::string_view received, const StreamContext& context) {
  int one = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Made first, so that it goes after the connection's own buffers.
  auto memory = std::make_shared<StreamMemory>();
  std::optional<PendingShare> admitted;
  serve_websocket(
      std::move(socket), received, context.limits,
      [&](const HandshakeRequest& request) {
        return check_stream_handshake(request, context.port, context.allowed_origin, *context.pending_shares, admitted,
                                      std::chrono::steady_clock::now());
      },
      [&](StreamTransport& transport) {
        if (admitted) run_stream(transport, admitted->request, context, memory);
      });
}

void run_stream(StreamTransport& transport, const ShareRequest& request, const StreamContext& context,
                std::shared_ptr<void> held_until_ended) {
  StreamSlot slot(context.active_streams);
  if (!slot.admitted()) {
    transport.send_close();
    return;
  }
  CaptureBackend& backend = *context.backends.capture;
  std::unique_ptr<FrameSource> source = resolve_source(backend, request.source_id);
  if (!source) {
    send_end_and_close(transport);
    return;
  }
  const auto parsed = parse_source_id(request.source_id);
  const auto portal = portal_source_kind(request.source_id);
  const bool window = parsed && parsed->kind == SourceKind::Window;
  const std::uint32_t owner = window ? source->owner_pid().value_or(0) : 0;
  // A window from the portal's dialog has no process we know of, and
  // sharing some other program's sound would be worse than none.
  const bool soundless_window = portal == SourceKind::Window;
  source.reset();  // the grabber opens its own

  auto [queue, messages] = make_channel<StreamMessage>(kStreamQueueCapacity);
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto capture_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamClock> clock = context.clock;
  const auto stream_start = clock->now();

  std::unique_ptr<AudioCapture> audio;
  if (request.audio) {
    if (soundless_window) {
      LOG_INFO(kTarget, "screen share without sound: {}",
               "a window picked in the system's dialog has no known program");
    } else if (!context.backends.audio) {
      LOG_WARN(kTarget, "screen share without sound: {}", "the system didn't start the sound capture");
    } else {
      const auto mode = window ? AudioCaptureMode::IncludeProcessTree : AudioCaptureMode::ExcludeProcessTree;
      const std::uint32_t pid = window ? owner : std::uint32_t(::getpid());
      AudioPacketSink sink = [producer = queue, clock, stream_start](std::span<const float> samples) mutable {
        (void)producer.try_send(audio_message(samples, micros_since(stream_start, clock->now())));
      };
      auto started = context.backends.audio->start(mode, pid, std::move(sink));
      if (started) {
        audio = std::move(*started);
      } else {
        LOG_WARN(kTarget, "screen share without sound: {}", started.error());
      }
    }
  }

  GrabSettings grab{request.source_id, request.fps, {request.max_width, request.max_height, request.jpeg_quality}};
  Status grabbing = spawn_detached("capture", [backends = context.backends, grab, producer = queue, stream_start,
                                               stop_requested, capture_ended, clock, held_until_ended]() mutable {
    run_frame_grabber(*backends.capture, grab, std::move(producer), stream_start, *stop_requested, clock);
    capture_ended->store(true);
    // The stream's queue goes before its memory is given back.
    producer.reset();
    held_until_ended.reset();
  });
  // Without a grabber no picture comes; the client sees a stream that stays empty.
  if (!grabbing) LOG_WARN(kTarget, "screen share without picture: {}", grabbing.error());
  queue.reset();  // from here on only the grabber, its encoder and the sound capture produce

  LOG_INFO(kTarget, "sharing {} at {}p{} (sound: {})", request.source_id, request.max_height, request.fps,
           audio != nullptr);

  bool audio_stopped = false;
  Outbox outbox;
  StreamMessage message;
  for (;;) {
    if (!transport.is_open() || transport.send_failed()) break;
    if (!transport.sending() && !outbox.empty()) transport.begin_send(outbox.take());
    // A send that makes no headway for this long: the page is gone.
    if (transport.sending() && transport.send_age() >= context.limits.stall) break;
    const ReadOutcome read = transport.read_once(kReadWait);
    if (read == ReadOutcome::Closed || read == ReadOutcome::Failed) break;
    // Once the picture has ended the sound goes too, or its messages would
    // keep the queue busy and the End message would never go out.
    if (audio && !audio_stopped && capture_ended->load()) {
      audio->stop();
      audio_stopped = true;
    }
    // While something waits to go out the queue is only looked at, so the
    // send under way keeps moving.
    const bool busy = transport.sending() || !outbox.empty();
    const ReceiveStatus got = messages.receive_for(message, busy ? std::chrono::milliseconds(0) : kQueueWait);
    if (got == ReceiveStatus::Item) {
      outbox.add(std::move(message));
      while (messages.receive_for(message, std::chrono::milliseconds(0)) == ReceiveStatus::Item) {
        outbox.add(std::move(message));
      }
      continue;
    }
    if (busy || (got == ReceiveStatus::Timeout && !capture_ended->load())) continue;
    send_end_and_close(transport);
    break;
  }

  stop_requested->store(true);
  LOG_INFO(kTarget, "stopped sharing {}", request.source_id);
  if (audio) audio->stop();
  audio.reset();
  messages.reset();
}

}  // namespace tessaron::capture
