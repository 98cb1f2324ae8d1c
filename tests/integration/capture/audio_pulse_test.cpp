// The sound capture against a private PulseAudio daemon, with a child
// process playing a tone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>

#include "capture/audio_source.h"
#include "tests/integration/capture/services.h"

namespace tessaron::capture {
namespace {

using test::Spawned;
using test::wait_until;

// Runs the capture backend against real sound and checks whose sound it lets through. The fixture
// starts a sound server, writes a WAV file into the server's folder and makes the backend; a test
// then plays the file with paplay and starts captures by process id. Each capture hands its
// packets to a Recorder, which the test polls through an atomic counter and reads in full under a
// mutex. The last test does without the fixture and checks the error for a server that isn't
// there.
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;

// A 16-bit stereo WAV of a sine tone, long enough to outlast every test.
std::string tone_wav(double seconds) {
  const std::uint32_t rate = 48000, frames = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * i / rate);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    for (int ch = 0; ch < 2; ++ch) {
      // Low byte first, as WAV wants it. The mask keeps negative samples right: -2 is written as
      // FE FF. Both channels get the same sample, which the first test relies on when it compares
      // left with right.
      data += static_cast<char>(s & 0xFF);
      data += static_cast<char>((s >> 8) & 0xFF);
    }
  }
  // Built from a list of chars, not from a C string, so that zero bytes stay in: u16(1) is the two
  // bytes 01 00.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's head make the 36. A frame is 2 channels of 2 bytes, hence rate * 4 bytes
  // a second and a block size of 4.
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) +
         u32(rate) + u32(rate * 4) + u16(4) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

// Gathers what a capture hands over. A capture may still deliver a packet
// after stop() (it lets go of the sink when its thread ends), so the sink
// keeps the recorder alive rather than pointing into the test's frame.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::vector<std::vector<float>> packets;  // guarded by mutex
  std::atomic<int> loud{0};                 // packets with sound in them

  // Needs a Recorder that a shared_ptr owns, or shared_from_this() throws; so the tests create
  // each one with make_shared.
  AudioPacketSink sink() {
    return [self = shared_from_this()](std::span<const float> samples) {
      double peak = 0;
      for (float v : samples) peak = std::max(peak, std::abs(double{v}));
      std::lock_guard lock(self->mutex);
      self->packets.emplace_back(samples.begin(), samples.end());
      // The tone peaks near 0.5, so 0.05 tells it from silence with room to spare. The count goes
      // up after the packet is stored: whoever reads loud >= 20 finds at least 20 packets.
      if (peak > 0.05) ++self->loud;
    };
  }

  // Copies the packets in the order they came. It takes the mutex itself, so a caller must not
  // hold it already.
  std::vector<float> joined() {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops waiting early when the daemon has died, so the next line can report that instead of a
    // timeout.
    ASSERT_TRUE(wait_until([&] { return fs::exists(pulse_.socket()) || !pulse_.running(); }));
    ASSERT_TRUE(pulse_.running()) << "pulseaudio didn't start";
    tone_ = pulse_.dir() / "tone.wav";
    ASSERT_TRUE(write_file(tone_, tone_wav(60)));
  }

  std::unique_ptr<Spawned> play() {
    return std::make_unique<Spawned>(std::vector<std::string>{"paplay", tone_.string()}, -1,
                                     (pulse_.dir() / "paplay.log").string());
  }

  // The order of the fields matters: pulse_ sets PULSE_SERVER before backend_ is made, and
  // backend_ goes before the daemon does.
  test::PulseServer pulse_;
  fs::path tone_;
  std::shared_ptr<AudioBackend> backend_ = make_audio_backend();
};

TEST_F(PulseCapture, HearsTheTargetsProcessTreeOnly) {
  auto player = play();
  // paplay is a child of this process. Including this tree must therefore catch the tone, and
  // excluding it must drop the tone.
  const auto self = static_cast<std::uint32_t>(getpid());
  Spawned bystander(std::vector<std::string>{"sleep", "600"});

  // The player itself, and this process whose child it is.
  auto of_player_keep = std::make_shared<Recorder>();
  Recorder& of_player = *of_player_keep;
  auto of_parent_keep = std::make_shared<Recorder>();
  Recorder& of_parent = *of_parent_keep;
  auto of_bystander_keep = std::make_shared<Recorder>();
  Recorder& of_bystander = *of_bystander_keep;
  auto all_but_ours_keep = std::make_shared<Recorder>();
  Recorder& all_but_ours = *all_but_ours_keep;
  auto a = backend_->start(AudioCaptureMode::IncludeProcessTree, static_cast<std::uint32_t>(player->pid()),
                           of_player.sink());
  ASSERT_TRUE(a) << a.error();
  auto b = backend_->start(AudioCaptureMode::IncludeProcessTree, self, of_parent.sink());
  ASSERT_TRUE(b) << b.error();
  auto c = backend_->start(AudioCaptureMode::IncludeProcessTree, static_cast<std::uint32_t>(bystander.pid()),
                           of_bystander.sink());
  ASSERT_TRUE(c) << c.error();
  auto d = backend_->start(AudioCaptureMode::ExcludeProcessTree, self, all_but_ours.sink());
  ASSERT_TRUE(d) << d.error();

  // 100 packets of 10 ms are a second of sound. All four captures are running by now, so the
  // silence of the other two is measured over the same stretch.
  ASSERT_TRUE(wait_until([&] { return of_player.loud >= 100 && of_parent.loud >= 100; }))
      << of_player.loud << " and " << of_parent.loud << " loud packets";
  (*a)->stop();
  (*b)->stop();
  (*c)->stop();
  (*d)->stop();
  // While the tone played for the first two, the others heard nothing.
  EXPECT_EQ(of_bystander.loud, 0);
  EXPECT_EQ(all_but_ours.loud, 0);

  // 10 ms packets at the tone's level and pitch.
  const auto samples = of_player.joined();
  {
    std::lock_guard lock(of_player.mutex);
    // 10 ms at 48000 Hz are 480 frames, times 2 channels.
    for (const auto& p : of_player.packets) ASSERT_EQ(p.size(), 960u);
  }
  // Steps by whole frames to stay on the left channel. Silence left in here would pull the level
  // below down.
  std::size_t start = 0;
  while (start < samples.size() && std::abs(samples[start]) < 0.05f) start += 2;  // skip the lead-in
  std::vector<float> left;
  for (std::size_t i = start; i + 1 < samples.size() && left.size() < 48000; i += 2) {
    left.push_back(samples[i]);
    EXPECT_FLOAT_EQ(samples[i], samples[i + 1]);
  }
  // At least half a second, so that level and pitch are worked out from enough cycles.
  ASSERT_GE(left.size(), 24000u);
  double sum = 0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    sum += double{left[i]} * left[i];
    // A sine changes sign twice a cycle: 880 changes in 48000 samples make 440 Hz.
    if (i > 0 && (left[i - 1] < 0) != (left[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(sum / static_cast<double>(left.size()));
  EXPECT_NEAR(rms, kToneAmplitude / std::numbers::sqrt2, 0.05);
  const double hz = static_cast<double>(crossings) / 2 / (static_cast<double>(left.size()) / 48000);
  EXPECT_NEAR(hz, kToneHz, 10);
}

// The kernel names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; it is then left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(PulseCapture, HearsOthersWhenLeavingOutAnotherTree) {
  auto player = play();
  Spawned bystander(std::vector<std::string>{"sleep", "600"});
  auto everything_keep = std::make_shared<Recorder>();
  Recorder& everything = *everything_keep;
  auto capture = backend_->start(AudioCaptureMode::ExcludeProcessTree, static_cast<std::uint32_t>(bystander.pid()),
                                 everything.sink());
  ASSERT_TRUE(capture) << capture.error();
  // The capture isn't stopped before the names are read, so its thread is still there to be found.
  EXPECT_TRUE(wait_until([&] { return everything.loud >= 20; }));
  // The sound system's own loop thread is named like ours.
  EXPECT_THAT(thread_names(), ::testing::Contains("capture-pulse"));
}

TEST_F(PulseCapture, PicksUpAProgramThatStartsLater) {
  auto recorder_keep = std::make_shared<Recorder>();
  Recorder& recorder = *recorder_keep;
  auto capture =
      backend_->start(AudioCaptureMode::IncludeProcessTree, static_cast<std::uint32_t>(getpid()), recorder.sink());
  ASSERT_TRUE(capture) << capture.error();
  auto player = play();
  EXPECT_TRUE(wait_until([&] { return recorder.loud >= 20; }));
  // Once the program stops, so do the packets.
  player->stop();
  // Done when two polls in a row see the same number of packets. After sound was heard, the first
  // poll can't pass, since it compares with 0.
  std::size_t count = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(recorder.mutex);
        const bool still = recorder.packets.size() != count;
        count = recorder.packets.size();
        return !still;
      },
      std::chrono::seconds(10)));
}

TEST(PulseCaptureWithoutServer, FailsToStartWithASentence) {
  test::TempDir dir;
  // The socket is never created. HOME and XDG_RUNTIME_DIR move to the empty folder too, so that no
  // settings or socket of the user's own come into play.
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nothing.sock").string());
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto recorder_keep = std::make_shared<Recorder>();
  Recorder& recorder = *recorder_keep;
  auto capture = make_audio_backend()->start(AudioCaptureMode::ExcludeProcessTree, static_cast<std::uint32_t>(getpid()),
                                             recorder.sink());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "the audio system didn't answer (0x8000000A)");
}

}  // namespace
}  // namespace tessaron::capture
