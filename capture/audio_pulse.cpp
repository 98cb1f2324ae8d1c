// Sound capture over PulseAudio (or PipeWire's pulse server): one record
// stream per program that plays, each tied to that program's sink input on
// its sink's monitor, mixed by us into 10 ms packets.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "capture/audio_mixer.h"
#include "capture/audio_source.h"
#include "capture/process_tree.h"
#include "core/library.h"
#include "core/thread.h"

namespace tessaron::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoAnswer = "the audio system didn't answer (0x8000000A)";
constexpr const char* kNotStarted = "the system didn't start the sound capture";
constexpr auto kConnectWait = std::chrono::seconds(4);
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kListWait = std::chrono::seconds(2);
constexpr auto kPacket = std::chrono::milliseconds(10);
constexpr std::uint32_t kFragmentBytes = AudioMixer::kPacketFrames * AudioMixer::kChannels * sizeof(float);

// clang-format off
#define TESSARON_PULSE_FUNCTIONS(X)        \
  X(pa_, context_connect)                  \
  X(pa_, context_disconnect)               \
  X(pa_, context_get_sink_info_list)       \
  X(pa_, context_get_sink_input_info_list) \
  X(pa_, context_get_state)                \
  X(pa_, context_new)                      \
  X(pa_, context_set_state_callback)       \
  X(pa_, context_set_subscribe_callback)   \
  X(pa_, context_subscribe)                \
  X(pa_, context_unref)                    \
  X(pa_, operation_cancel)                 \
  X(pa_, operation_unref)                  \
  X(pa_, proplist_gets)                    \
  X(pa_, stream_connect_record)            \
  X(pa_, stream_disconnect)                \
  X(pa_, stream_drop)                      \
  X(pa_, stream_get_state)                 \
  X(pa_, stream_new)                       \
  X(pa_, stream_peek)                      \
  X(pa_, stream_readable_size)             \
  X(pa_, stream_set_monitor_stream)        \
  X(pa_, stream_set_read_callback)         \
  X(pa_, stream_set_state_callback)        \
  X(pa_, stream_unref)                     \
  X(pa_, threaded_mainloop_free)           \
  X(pa_, threaded_mainloop_get_api)        \
  X(pa_, threaded_mainloop_lock)           \
  X(pa_, threaded_mainloop_new)            \
  X(pa_, threaded_mainloop_set_name)       \
  X(pa_, threaded_mainloop_start)          \
  X(pa_, threaded_mainloop_stop)           \
  X(pa_, threaded_mainloop_unlock)
// clang-format on
TESSARON_LIBRARY_TABLE(PulseApi, TESSARON_PULSE_FUNCTIONS)

// Opened by the first share with sound: nothing else needs the sound
// system or its codecs.
const Result<PulseApi>& pulse_api() {
  static const auto* api = new Result<PulseApi>(load_library_table<PulseApi>("libpulse.so.0"));
  return *api;
}

// Only where pulse_api() has answered a table.
const PulseApi& pulse() { return *pulse_api(); }

// The one threaded mainloop of the process, shared by every capture and
// stopped when the last one lets go. Never released from inside one of its
// own callbacks (that would wait for itself).
class PulseLoop {
 public:
  static std::shared_ptr<PulseLoop> acquire() {
    // Leaked on purpose: detached capture threads may still use it at exit.
    static auto* mutex = new std::mutex;
    static auto* current = new std::weak_ptr<PulseLoop>;
    std::lock_guard lock(*mutex);
    if (auto loop = current->lock()) return loop;
    pa_threaded_mainloop* m = pulse().threaded_mainloop_new();
    if (!m) return nullptr;
    pulse().threaded_mainloop_set_name(m, "capture-pulse");
    if (pulse().threaded_mainloop_start(m) < 0) {
      pulse().threaded_mainloop_free(m);
      return nullptr;
    }
    auto loop = std::shared_ptr<PulseLoop>(new PulseLoop(m));
    *current = loop;
    return loop;
  }
  ~PulseLoop() {
    pulse().threaded_mainloop_stop(m_);
    pulse().threaded_mainloop_free(m_);
  }
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_mainloop_api* api() { return pulse().threaded_mainloop_get_api(m_); }
  void lock() { pulse().threaded_mainloop_lock(m_); }
  void unlock() { pulse().threaded_mainloop_unlock(m_); }

 private:
  explicit PulseLoop(pa_threaded_mainloop* m) : m_(m) {}
  pa_threaded_mainloop* m_;
};

// Holds the mainloop lock for a scope; pa_* calls outside callbacks need it.
class LoopLock {
 public:
  explicit LoopLock(PulseLoop& loop) : loop_(loop) { loop_.lock(); }
  ~LoopLock() { loop_.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  PulseLoop& loop_;
};

struct OperationUnref {
  void operator()(pa_operation* o) const noexcept {
    pulse().operation_cancel(o);
    pulse().operation_unref(o);
  }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

struct SinkInput {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  std::optional<std::uint32_t> pid;
};

class Session;

// What a record stream's callbacks need; its address stays put while the
// stream lives.
struct StreamSlot {
  Session* session = nullptr;
  std::uint32_t sink_input = 0;
  pa_stream* stream = nullptr;
};

// One capture's state on the mainloop side. The callbacks reach it by a raw
// pointer, so every callback is cleared (under the mainloop lock) before it
// goes away.
class Session {
 public:
  Session(PulseLoop& loop, AudioCaptureMode mode, std::uint32_t target) : loop_(loop), mode_(mode), target_(target) {}

  // Connects and waits for the server; fails with the no-answer sentence.
  Status connect() {
    {
      LoopLock lock(loop_);
      ctx_ = pulse().context_new(loop_.api(), "Tessaron screen share");
      if (!ctx_) return fail(kNoAnswer);
      pulse().context_set_state_callback(ctx_, &Session::on_context_state, this);
      if (pulse().context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(kNoAnswer);
    }
    std::unique_lock lk(mutex_);
    if (!cv_.wait_for(lk, kConnectWait, [this] { return ready_ || failed_; }) || failed_) return fail(kNoAnswer);
    lk.unlock();
    LoopLock lock(loop_);
    pulse().context_set_subscribe_callback(ctx_, &Session::on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* o = pulse().context_subscribe(ctx_, mask, nullptr, nullptr)) pulse().operation_unref(o);
    return {};
  }

  ~Session() {
    LoopLock lock(loop_);
    for (auto& [index, slot] : streams_) close_stream(*slot);
    streams_.clear();
    pending_.clear();
    if (ctx_) {
      pulse().context_set_state_callback(ctx_, nullptr, nullptr);
      pulse().context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pulse().context_disconnect(ctx_);
      pulse().context_unref(ctx_);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs on the capture thread until `stop` is set or the server goes away.
  void run(const std::atomic<bool>& stop, const AudioPacketSink& sink) {
    auto next = Clock::now() + kPacket;
    while (!stop.load()) {
      bool refresh = false;
      {
        std::unique_lock lk(mutex_);
        cv_.wait_until(lk, next, [this] { return refresh_wanted_ || failed_; });
        if (failed_) return;
        refresh = refresh_wanted_;
        refresh_wanted_ = false;
      }
      if (refresh) this->refresh();
      const auto now = Clock::now();
      if (now < next) continue;
      std::optional<std::vector<float>> packet;
      {
        std::lock_guard lk(mutex_);
        packet = mixer_.mix();
      }
      if (packet) sink(*packet);
      next += kPacket;
      if (next + 5 * kPacket < now) next = now;  // after a stall, no burst
    }
  }

  // Matches the record streams to the sink inputs that are to be heard.
  void refresh() {
    std::vector<SinkInput> inputs;
    std::map<std::uint32_t, std::string> monitors;
    if (!list(inputs, monitors)) {
      std::lock_guard lk(mutex_);
      refresh_wanted_ = true;  // try again on the next round
      return;
    }
    const ParentMap parents = read_parent_map();
    std::map<std::uint32_t, std::uint32_t> wanted;  // sink input -> sink
    for (const auto& in : inputs) {
      const bool in_tree = in.pid && in_process_tree(*in.pid, target_, parents);
      // A program without a known process is outside every tree.
      const bool keep = mode_ == AudioCaptureMode::IncludeProcessTree ? in_tree : !in_tree;
      if (keep) wanted.emplace(in.index, in.sink);
    }
    LoopLock lock(loop_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      const bool dead = !it->second->stream || pulse().stream_get_state(it->second->stream) == PA_STREAM_FAILED ||
                        pulse().stream_get_state(it->second->stream) == PA_STREAM_TERMINATED;
      if (dead || !wanted.count(it->first)) {
        close_stream(*it->second);
        std::lock_guard lk(mutex_);
        mixer_.remove(it->first);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [index, sink] : wanted) {
      if (streams_.count(index)) continue;
      auto monitor = monitors.find(sink);
      if (monitor == monitors.end()) continue;
      auto slot = std::make_unique<StreamSlot>();
      slot->session = this;
      slot->sink_input = index;
      if (!open_stream(*slot, monitor->second)) continue;
      {
        std::lock_guard lk(mutex_);
        mixer_.add(index);
      }
      streams_.emplace(index, std::move(slot));
    }
  }

 private:
  // Asks for the sink inputs and the sinks' monitor sources and waits for both.
  bool list(std::vector<SinkInput>& inputs, std::map<std::uint32_t, std::string>& monitors) {
    {
      std::lock_guard lk(mutex_);
      listed_inputs_.clear();
      listed_monitors_.clear();
      lists_done_ = 0;
    }
    {
      LoopLock lock(loop_);
      pending_.clear();
      pa_operation* a = pulse().context_get_sink_input_info_list(ctx_, &Session::on_sink_input, this);
      pa_operation* b = pulse().context_get_sink_info_list(ctx_, &Session::on_sink, this);
      if (a) pending_.emplace_back(a);
      if (b) pending_.emplace_back(b);
      if (!a || !b) return false;
    }
    std::unique_lock lk(mutex_);
    if (!cv_.wait_for(lk, kListWait, [this] { return lists_done_ == 2 || failed_; }) || failed_) return false;
    inputs = std::move(listed_inputs_);
    monitors = std::move(listed_monitors_);
    return true;
  }

  // Needs the mainloop lock.
  bool open_stream(StreamSlot& slot, const std::string& monitor_source) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kAudioSampleRate, static_cast<std::uint8_t>(kAudioChannels)};
    pa_stream* s = pulse().stream_new(ctx_, "Tessaron screen share", &spec, nullptr);
    if (!s) return false;
    pulse().stream_set_monitor_stream(s, slot.sink_input);
    pulse().stream_set_read_callback(s, &Session::on_read, &slot);
    pulse().stream_set_state_callback(s, &Session::on_stream_state, &slot);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    slot.stream = s;
    if (pulse().stream_connect_record(s, monitor_source.c_str(), &attr, flags) < 0) {
      close_stream(slot);
      return false;
    }
    return true;
  }

  // Needs the mainloop lock.
  static void close_stream(StreamSlot& slot) {
    if (!slot.stream) return;
    pulse().stream_set_read_callback(slot.stream, nullptr, nullptr);
    pulse().stream_set_state_callback(slot.stream, nullptr, nullptr);
    if (pulse().stream_get_state(slot.stream) != PA_STREAM_UNCONNECTED) pulse().stream_disconnect(slot.stream);
    pulse().stream_unref(slot.stream);
    slot.stream = nullptr;
  }

  void want_refresh() {
    std::lock_guard lk(mutex_);
    refresh_wanted_ = true;
    cv_.notify_all();
  }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    const pa_context_state_t state = pulse().context_get_state(c);
    std::lock_guard lk(self->mutex_);
    if (state == PA_CONTEXT_READY) {
      self->ready_ = true;
      self->refresh_wanted_ = true;
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      self->failed_ = true;
    }
    self->cv_.notify_all();
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
    static_cast<Session*>(userdata)->want_refresh();
  }

  // Counts a finished list for the waiting refresh. Expects mutex_ held.
  bool list_ended(int eol) {
    if (!eol) return false;
    ++lists_done_;
    cv_.notify_all();
    return true;
  }

  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    std::lock_guard lk(self->mutex_);
    if (self->list_ended(eol) || !info) return;
    SinkInput in;
    in.index = info->index;
    in.sink = info->sink;
    if (const char* pid = pulse().proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(pid, &end, 10);
      if (end != pid && *end == '\0' && v > 0 && v <= UINT32_MAX) in.pid = static_cast<std::uint32_t>(v);
    }
    self->listed_inputs_.push_back(in);
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    std::lock_guard lk(self->mutex_);
    if (self->list_ended(eol)) return;
    if (info && info->monitor_source_name) self->listed_monitors_[info->index] = info->monitor_source_name;
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* slot = static_cast<StreamSlot*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pulse().stream_readable_size(s) > 0) {
      if (pulse().stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      {
        std::lock_guard lk(slot->session->mutex_);
        const std::size_t frames = bytes / (sizeof(float) * AudioMixer::kChannels);
        if (data) {
          slot->session->mixer_.push(slot->sink_input, std::span<const float>(static_cast<const float*>(data),
                                                                              frames * AudioMixer::kChannels));
        } else {
          slot->session->mixer_.push_silence(slot->sink_input, frames);
        }
      }
      pulse().stream_drop(s);
    }
  }

  static void on_stream_state(pa_stream* s, void* userdata) {
    const pa_stream_state_t state = pulse().stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
      static_cast<StreamSlot*>(userdata)->session->want_refresh();
  }

  PulseLoop& loop_;
  const AudioCaptureMode mode_;
  const std::uint32_t target_;
  pa_context* ctx_ = nullptr;                                     // mainloop lock
  std::map<std::uint32_t, std::unique_ptr<StreamSlot>> streams_;  // mainloop lock
  std::vector<Operation> pending_;                                // mainloop lock

  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;                                    // guarded by mutex_
  bool failed_ = false;                                   // guarded by mutex_
  bool refresh_wanted_ = false;                           // guarded by mutex_
  int lists_done_ = 0;                                    // guarded by mutex_
  std::vector<SinkInput> listed_inputs_;                  // guarded by mutex_
  std::map<std::uint32_t, std::string> listed_monitors_;  // guarded by mutex_
  AudioMixer mixer_;                                      // guarded by mutex_
};

class PulseCapture final : public AudioCapture {
 public:
  explicit PulseCapture(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~PulseCapture() override { stop(); }
  void stop() override { stop_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The start result crosses from the capture thread to the starter once.
struct StartSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Status> result;  // guarded by mutex

  void send(Status s) {
    std::lock_guard lk(mutex);
    if (!result) result = std::move(s);
    cv.notify_all();
  }
};

void audio_thread_main(AudioCaptureMode mode, std::uint32_t pid, std::shared_ptr<std::atomic<bool>> stop,
                       AudioPacketSink sink, std::shared_ptr<StartSignal> started) {
  auto loop = pulse_api() ? PulseLoop::acquire() : nullptr;
  if (!loop) {
    started->send(fail(kNoAnswer));
    return;
  }
  {
    Session session(*loop, mode, pid);
    if (auto connected = session.connect(); !connected) {
      started->send(std::move(connected));
      return;
    }
    started->send({});
    session.run(*stop, sink);
  }
  // The session is gone, so no callback holds the sink any more.
}

class PulseBackend final : public AudioBackend {
 public:
  Result<std::unique_ptr<AudioCapture>> start(AudioCaptureMode mode, std::uint32_t pid, AudioPacketSink sink) override {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<StartSignal>();
    Status spawned = spawn_detached("capture-audio", [mode, pid, stop, sink = std::move(sink), started]() mutable {
      audio_thread_main(mode, pid, stop, std::move(sink), started);
      // A thread that ends without a word counts as a failed start.
      started->send(fail(kNotStarted));
    });
    if (!spawned) return fail(spawned.error());
    std::unique_lock lk(started->mutex);
    if (!started->cv.wait_for(lk, kStartWait, [&] { return started->result.has_value(); })) {
      stop->store(true);  // a capture that comes up late stops at once
      return fail(kNotStarted);
    }
    if (!*started->result) return fail(started->result->error());
    return std::unique_ptr<AudioCapture>(std::make_unique<PulseCapture>(stop));
  }
};

}  // namespace

std::shared_ptr<AudioBackend> make_audio_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace tessaron::capture
