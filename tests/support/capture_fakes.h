#pragma once
// Stand-ins for the screen and sound sources of a stream, and a clock that
// only moves when told to. Header-only, so the support library needs no capture code.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "capture/audio_source.h"
#include "capture/source.h"
#include "capture/stream.h"

namespace tessaron::testing {

class FakeClock final : public capture::StreamClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(time_point when) override {
    std::lock_guard lock(mutex_);
    if (when > now_) now_ = when;
  }
  void advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  time_point now_ = time_point(std::chrono::hours(1000));
};

// What one fake screen or window does; shared with the test.
struct FakeSourceState {
  std::uint32_t width = 64;
  std::uint32_t height = 36;
  bool noise = false;                // incompressible pictures
  std::atomic<bool> gone{false};     // every grab answers Gone
  std::atomic<bool> changing{true};  // a new picture every grab
  std::atomic<int> grabs{0};
  std::atomic<int> open{0};  // sources handed out and not yet destroyed
  std::optional<std::uint32_t> owner_pid;
  // Runs on every grab (a fake clock's advance, a stop flag); may be empty.
  std::function<void(int grab)> on_grab;
};

class FakeSource final : public capture::FrameSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeSourceState> state) : state_(std::move(state)) { ++state_->open; }
  ~FakeSource() override { --state_->open; }

  capture::FrameGrab grab() override {
    const int n = ++state_->grabs;
    if (state_->on_grab) state_->on_grab(n);
    if (state_->gone) return capture::FrameGrab::gone();
    capture::RgbaImage image;
    image.width = state_->width;
    image.height = state_->height;
    image.rgba.assign(std::size_t(image.width) * image.height * 4, 0x40);
    if (state_->noise) {
      std::mt19937 rng{unsigned(n)};
      for (auto& b : image.rgba) b = std::uint8_t(rng());
    } else if (state_->changing) {
      image.rgba[0] = std::uint8_t(n);
      image.rgba[image.rgba.size() / 2] = std::uint8_t(n >> 8);
    }
    return capture::FrameGrab::frame(std::move(image));
  }
  std::optional<std::uint32_t> owner_pid() override { return state_->owner_pid; }

 private:
  std::shared_ptr<FakeSourceState> state_;
};

// Sources by id number; kinds are ignored.
class FakeCaptureBackend final : public capture::CaptureBackend {
 public:
  void add(std::uint32_t number, std::shared_ptr<FakeSourceState> state) {
    std::lock_guard lock(mutex_);
    sources_[number] = std::move(state);
  }
  std::unique_ptr<capture::FrameSource> open(const capture::SourceId& id) override {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id.number);
    if (it == sources_.end()) return nullptr;
    return std::make_unique<FakeSource>(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<FakeSourceState>> sources_;
};

// Plays packets of 480 stereo frames (sample i of packet p is p + i / 1024)
// every 10 ms until stopped.
class FakeAudioBackend final : public capture::AudioBackend {
 public:
  struct Started {
    capture::AudioCaptureMode mode;
    std::uint32_t pid;
  };
  std::atomic<int> running{0};
  std::vector<Started> started;  // under mutex
  std::mutex mutex;
  bool refuse = false;

  Result<std::unique_ptr<capture::AudioCapture>> start(capture::AudioCaptureMode mode, std::uint32_t pid,
                                                       capture::AudioPacketSink sink) override {
    {
      std::lock_guard lock(mutex);
      started.push_back({mode, pid});
    }
    if (refuse) return fail("the system didn't start the sound capture");
    return std::unique_ptr<capture::AudioCapture>(std::make_unique<Capture>(*this, std::move(sink)));
  }

 private:
  class Capture final : public capture::AudioCapture {
   public:
    Capture(FakeAudioBackend& owner, capture::AudioPacketSink sink) : owner_(owner) {
      ++owner_.running;
      thread_ = std::thread([this, sink = std::move(sink)]() mutable {
        std::vector<float> samples(960);
        for (int p = 0; !stop_; ++p) {
          for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(p) + float(i) / 1024.0f;
          sink(samples);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sink = nullptr;  // lets go of the stream's queue
        --owner_.running;
      });
    }
    ~Capture() override {
      stop();
      thread_.join();
    }
    void stop() override { stop_ = true; }

   private:
    FakeAudioBackend& owner_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
};

}  // namespace tessaron::testing
