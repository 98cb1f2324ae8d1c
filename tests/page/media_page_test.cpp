// The page side of a screen share in the real engine: the pick request, the
// answers, and a stream from the real stream service whose pictures and
// sound come from fake sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/service.h"
#include "core/json.h"
#include "shell/bridge.h"
#include "shell/picker.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the fake screens and windows share with the test.
struct FakeScreens {
  // Once true, FakeCapture::open gives no source and a running FakeSource reports its end at the
  // next grab.
  std::atomic<bool> gone{false};
  // Raised in FakeSource's constructor and lowered in its destructor, so 0 means every source
  // opened so far has been destroyed, not only stopped.
  std::atomic<int> live_sources{0};
  std::atomic<int> audio_running{0};
};

class FakeSource final : public capture::FrameSource {
 public:
  // Sharing ownership of the counters keeps them valid for a source that outlives the fixture.
  FakeSource(std::shared_ptr<FakeScreens> screens, std::uint32_t w, std::uint32_t h)
      : screens_(std::move(screens)), w_(w), h_(h) {
    ++screens_->live_sources;
  }
  ~FakeSource() override { --screens_->live_sources; }
  capture::FrameGrab grab() override {
    if (screens_->gone) return capture::FrameGrab::gone();
    // A new shade every time, so no picture repeats.
    ++shade_;
    // std::size_t comes first so that the byte count is worked out in that width: 1920 * 1080 * 4
    // = 8294400. The shade is one byte and wraps from 255 to 0, which still differs from the
    // picture before.
    capture::RgbaImage image{std::vector<std::uint8_t>(std::size_t{w_} * h_ * 4, shade_), w_, h_};
    return capture::FrameGrab::frame(std::move(image));
  }
  std::optional<std::uint32_t> owner_pid() override { return 4242; }

 private:
  std::shared_ptr<FakeScreens> screens_;
  std::uint32_t w_, h_;
  std::uint8_t shade_ = 0;
};

// Every id names a live 1920 x 1080 source.
class FakeCapture final : public capture::CaptureBackend {
 public:
  explicit FakeCapture(std::shared_ptr<FakeScreens> screens) : screens_(std::move(screens)) {}
  std::unique_ptr<capture::FrameSource> open(const capture::SourceId&) override {
    if (screens_->gone) return nullptr;
    // Larger than the 1280 x 720 of stream_answer, so a picture that arrives in the smaller size
    // has been scaled on the way.
    return std::make_unique<FakeSource>(screens_, 1920, 1080);
  }

 private:
  std::shared_ptr<FakeScreens> screens_;
};

// Plays 10 ms packets of a steady tone level until stopped.
class FakeAudioCapture final : public capture::AudioCapture {
 public:
  // The thread starts in the body, when every member, stop_ included, is initialised. It captures
  // `this`, so the destructor has to join it before the members go.
  FakeAudioCapture(std::shared_ptr<FakeScreens> screens, capture::AudioPacketSink sink) : screens_(std::move(screens)) {
    ++screens_->audio_running;
    thread_ = std::thread([this, sink = std::move(sink)] {
      // 480 frames of two channels; at 48000 frames a second that is 480 / 48000 = 10 ms. The
      // delivery test expects these numbers back from the page.
      const std::vector<float> packet(480 * 2, 0.25f);
      while (!stop_) {
        sink(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The flag must be set before the join, or the join would never return. The count drops last, so
  // audio_running at 0 means the thread has ended and no packet can follow.
  ~FakeAudioCapture() override {
    stop();
    thread_.join();
    --screens_->audio_running;
  }
  // Returns without waiting for the thread, so a packet already on its way can still reach the
  // sink. The destructor sets the flag again, which changes nothing.
  void stop() override { stop_ = true; }

 private:
  std::shared_ptr<FakeScreens> screens_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeAudio final : public capture::AudioBackend {
 public:
  explicit FakeAudio(std::shared_ptr<FakeScreens> screens) : screens_(std::move(screens)) {}
  Result<std::unique_ptr<capture::AudioCapture>> start(capture::AudioCaptureMode, std::uint32_t,
                                                       capture::AudioPacketSink sink) override {
    return std::unique_ptr<capture::AudioCapture>(std::make_unique<FakeAudioCapture>(screens_, std::move(sink)));
  }

 private:
  std::shared_ptr<FakeScreens> screens_;
};

// Replaces the engine's device calls before the bridge wraps them: one
// camera, a recording getUserMedia that answers a canvas stream, and a
// web-view picker that refuses (as the program does).
const char* kFakeDevices = R"(
  MediaDevices.prototype.enumerateDevices = function () {
    return Promise.resolve([
      { kind: 'videoinput', deviceId: 'cam-1', label: 'Desk <b>Cam</b>' },
      { kind: 'audioinput', deviceId: 'mic-1', label: 'Mic' },
      { kind: 'videoinput', deviceId: '', label: 'not allowed yet' },
    ]);
  };
  MediaDevices.prototype.getUserMedia = function (c) {
    ipc.postMessage('user-media:' + JSON.stringify(c));
    const canvas = document.createElement('canvas');
    return Promise.resolve(canvas.captureStream(5));
  };
  MediaDevices.prototype.getDisplayMedia = function (o) {
    ipc.postMessage('web-view-picker:' + JSON.stringify(o));
    return Promise.reject(new DOMException('refused', 'NotAllowedError'));
  };
)";

// Asks for a share and reports how the promise settled.
QString share(const std::string& options) {
  // The script returns while the promise is still pending; the outcome arrives later as a message.
  // Clearing __stream first keeps a probe from reading the stream of an earlier share.
  return QString::fromStdString(
      "window.__stream = null; navigator.mediaDevices.getDisplayMedia(" + options +
      ").then((s) => { window.__stream = s; ipc.postMessage('resolved:' + s.getTracks().length); },"
      " (e) => ipc.postMessage('rejected:' + e.name + ':' + e.message))");
}

class MediaPage : public ::testing::Test {
 protected:
  // The fake devices go in before the bridge, so that the bridge wraps them and not the engine's
  // calls. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    app_.add("/app", "<!doctype html><title>app</title><body></body>");
    h_.add_main_world_script(kFakeDevices);
    h_.add_bridge(app_.origin(), true, false);
    ASSERT_TRUE(h_.open(app_.url("/app")));
  }

  // Waits for `text` among the posts from index `from` on.
  bool wait_for_new(const std::string& text, std::size_t from) {
    // The same texts come back in later rounds, so a search from the start would find an old one
    // and return too early.
    return h_.wait_until([&] {
      for (std::size_t i = from; i < h_.posted().size(); ++i)
        if (h_.posted()[i].text == text) return true;
      return false;
    });
  }
  // Starts a share and waits for its pick request.
  void ask(const std::string& options, const std::string& pick) {
    const std::size_t from = h_.posted().size();
    h_.run(share(options));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(wait_for_new(pick, from));
  }
  void answer(const Json& payload) { h_.run(QString::fromStdString(page_call_script("capture", payload))); }
  bool dimmed() { return h_.run("!!document.getElementById('tessaron-share-dim')").toBool(); }
  int count(const std::string& text) {
    int n = 0;
    for (const std::string& t : h_.texts()) n += t == text;
    return n;
  }

  // The real service with fake sources, admitting the fixture's origin.
  capture::CaptureService start_service() {
    auto service = capture::start_capture_service(
        app_.origin().toStdString(),
        capture::StreamBackends{std::make_shared<FakeCapture>(screens_), std::make_shared<FakeAudio>(screens_)});
    EXPECT_TRUE(service.ok()) << (service.ok() ? "" : service.error());
    return *service;
  }
  // The answer for a window share of 1920 x 1080 picked at 720p30.
  Json stream_answer(const capture::CaptureService& service, bool audio) {
    capture::ShareRequest request{"window:9", 1280, 720, 30, 85, audio};
    // The size and rate registered with the service and those told to the page have to agree: 1280
    // x 720 at 30. register_share returns the ticket that goes into the answer.
    return capture_answer_json(capture_answer::Stream{audio, 30, 720, "window", "Editor", service.port,
                                                      capture::register_share(service, request), 1280});
  }

  FixtureServer app_;
  PageHarness h_;
  std::shared_ptr<FakeScreens> screens_ = std::make_shared<FakeScreens>();
};

// One of the three fake devices is left: the microphone isn't a camera, and the other entry has an
// empty deviceId. The markup in the label is passed on unchanged.
const char* kCameras = R"("devices":[{"id":"cam-1","label":"Desk <b>Cam</b>"}])";

TEST_F(MediaPage, TheRequestBecomesAPickWhileThePageIsDimmed) {
  struct Case {
    std::string options;
    std::string quality;
    const char* audio;
  };
  // A plain number, ideal, max and exact all come down to one number. systemAudio 'exclude' wins
  // over audio: true and shows twice, as the outer false and inside quality; a share that simply
  // doesn't ask for sound has only the outer one.
  const Case cases[] = {
      {"{video: {height: {ideal: 1080}, frameRate: 30}, audio: true}", R"({"height":1080,"fps":30})", "true"},
      {"{video: true, audio: true, systemAudio: 'exclude'}", R"({"audio":false})", "false"},
      {"{video: {height: {max: 720}, frameRate: {exact: 15}}}", R"({"height":720,"fps":15})", "false"},
      {"undefined", "{}", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string pick = std::string(R"({"audio":)") + c.audio + R"(,"quality":)" + c.quality + "," + kCameras +
                             R"(,"type":"capture:pick"})";
    ask(c.options, pick);
    EXPECT_TRUE(dimmed());
    EXPECT_EQ(h_.run("getComputedStyle(document.getElementById('tessaron-share-dim')).zIndex").toString(),
              "2147483645");
    const std::size_t from = h_.posted().size();
    answer(Json{{"ok", false}, {"reason", "cancelled"}});
    ASSERT_TRUE(wait_for_new("rejected:NotAllowedError:Permission denied", from));
    EXPECT_FALSE(dimmed());
  }
}

TEST_F(MediaPage, AnswersThatAreNotAStream) {
  struct Case {
    Json answer;
    std::vector<std::string> then;
  };
  // A refusal reads the same to the page whatever the reason. Fallback runs the web view's own
  // call with the page's options and passes its error on. For a camera the answer's height of 2160
  // is asked for as ideal 1080, while 30 stays 30. The camera case has to come last, because the
  // check after the loop stops its track.
  const Case cases[] = {
      {{{"ok", false}, {"reason", "busy"}}, {"rejected:NotAllowedError:Permission denied"}},
      {{{"ok", false}, {"reason", "unknown"}}, {"rejected:NotAllowedError:Permission denied"}},
      {{{"fallback", true}}, {R"(web-view-picker:{"video":true})", "rejected:NotAllowedError:refused"}},
      {{{"device", "cam-1"}, {"fps", 30}, {"height", 2160}, {"ok", true}},
       {R"(user-media:{"video":{"deviceId":{"exact":"cam-1"},"height":{"ideal":1080},"frameRate":{"ideal":30}},)"
        R"("audio":false})",
        R"({"active":true,"type":"media"})", "resolved:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_compact(c.answer));
    ask("{video: true}", std::string(R"({"audio":false,"quality":{},)") + kCameras + R"(,"type":"capture:pick"})");
    const std::size_t before = h_.posted().size();
    answer(c.answer);
    // The last expected message closes the round; the slice is then compared whole, so an extra or
    // misplaced message before it fails too.
    ASSERT_TRUE(wait_for_new(c.then.back(), before));
    std::vector<std::string> got;
    for (std::size_t i = before; i < h_.posted().size(); ++i) got.push_back(h_.posted()[i].text);
    EXPECT_EQ(got, c.then);
    EXPECT_FALSE(dimmed());
  }
  // Stopping the camera's only track ends the "media" count.
  h_.run("window.__stream.getTracks()[0].stop()");
  EXPECT_TRUE(h_.wait_for_text(R"({"active":false,"type":"media"})"));
}

TEST_F(MediaPage, OnePickAtATimeAndTheDimCancels) {
  ask("{video: true}", std::string(R"({"audio":false,"quality":{},)") + kCameras + R"(,"type":"capture:pick"})");
  h_.run(share("{video: true}"));
  ASSERT_TRUE(h_.wait_for_text("rejected:InvalidStateError:The screen share picker is already open"));
  // Mousedown on the dim and Escape each ask for a cancel and Enter doesn't, which makes two.
  // Asking settles nothing: the promise stays open until the answer is sent below.
  h_.run("document.getElementById('tessaron-share-dim').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))");
  h_.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
  h_.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))");
  ASSERT_TRUE(h_.wait_until([&] { return count(R"({"type":"capture:cancel"})") == 2; }));
  answer(Json{{"ok", false}, {"reason", "cancelled"}});
  ASSERT_TRUE(h_.wait_for_text("rejected:NotAllowedError:Permission denied"));
  // An answer with nothing waiting is dropped; the next pick works.
  answer(Json{{"fallback", true}});
  ask("{video: true}", std::string(R"({"audio":false,"quality":{},)") + kCameras + R"(,"type":"capture:pick"})");
  // Had the stray fallback been kept for the next pick, it would have called the web-view picker,
  // whose fake refuses with this text.
  EXPECT_EQ(count("rejected:NotAllowedError:refused"), 0);
}

TEST_F(MediaPage, AStreamThatDoesNotStartFallsBackAndSaysWhy) {
  capture::CaptureService service = start_service();
  // Only the ticket is changed in an otherwise complete answer, so the page gets as far as trying
  // the stream before anything goes wrong.
  Json bad = stream_answer(service, false);
  bad["ticket"] = std::string(48, '0');  // never registered
  ask("{video: true}", std::string(R"({"audio":false,"quality":{},)") + kCameras + R"(,"type":"capture:pick"})");
  answer(bad);
  ASSERT_TRUE(h_.wait_for_text("rejected:NotAllowedError:refused"));
  const auto texts = h_.texts();
  // The order matters: the reason is posted first, then the web-view picker is tried with the
  // page's options, and its refusal is what the page sees.
  EXPECT_THAT(std::vector<std::string>(texts.end() - 3, texts.end()),
              ElementsAre(R"({"reason":"The screen share didn't start","type":"capture:failed"})",
                          R"(web-view-picker:{"video":true})", "rejected:NotAllowedError:refused"));
  EXPECT_EQ(screens_->live_sources, 0);
}

// Reports the stream's tracks and the first picture and sound they deliver.
const char* kProbe = R"((async () => {
  const s = window.__stream;
  const [v] = s.getVideoTracks();
  const [a] = s.getAudioTracks();
  const frameReader = new MediaStreamTrackProcessor({ track: v }).readable.getReader();
  const { value: frame } = await frameReader.read();
  const soundReader = new MediaStreamTrackProcessor({ track: a }).readable.getReader();
  const { value: sound } = await soundReader.read();
  const settings = v.getSettings();
  const out = {
    labels: s.getTracks().map((t) => t.kind + ':' + t.label),
    video: [settings.width, settings.height, settings.frameRate, settings.displaySurface, settings.deviceId],
    audioDevice: a.getSettings().deviceId,
    constraints: v.getConstraints(),
    hint: v.contentHint,
    frame: [frame.displayWidth, frame.displayHeight],
    sound: [sound.sampleRate, sound.numberOfChannels, sound.numberOfFrames],
    marked: typeof navigator.mediaDevices.getDisplayMedia.__tessaronDesktop,
  };
  frame.close();
  sound.close();
  window.__soundReader = soundReader;
  s.getTracks().forEach((t) => t.addEventListener('ended', () => ipc.postMessage('ended:' + t.kind)));
  ipc.postMessage('probe:' + JSON.stringify(out));
})().catch((e) => ipc.postMessage('probe failed: ' + e)))";

TEST_F(MediaPage, AStreamDeliversPicturesAndSoundUntilTheSourceEnds) {
  capture::CaptureService service = start_service();
  ask("{video: {height: {ideal: 720}}, audio: true}",
      std::string(R"({"audio":true,"quality":{"height":720},)") + kCameras + R"(,"type":"capture:pick"})");
  answer(stream_answer(service, true));
  ASSERT_TRUE(h_.wait_for_text("resolved:2"));
  EXPECT_FALSE(dimmed());
  h_.run(kProbe);
  // The prefix also matches `probe failed`, so an error in the script ends the wait and shows up
  // in the comparison.
  ASSERT_TRUE(h_.wait_until([&] { return !h_.texts().empty() && h_.texts().back().rfind("probe", 0) == 0; }));
  // Size, rate, label and surface follow stream_answer, not the 1920 x 1080 source. Each
  // constraint has the same value for ideal and max.
  EXPECT_EQ(h_.texts().back(),
            R"(probe:{"labels":["audio:Editor","video:Editor"],"video":[1280,720,30,"window","window"],)"
            R"("audioDevice":"window","constraints":{"width":{"ideal":1280,"max":1280},)"
            R"("height":{"ideal":720,"max":720},"frameRate":{"ideal":30,"max":30}},"hint":"detail",)"
            R"("frame":[1280,720],"sound":[48000,2,480],"marked":"boolean"})");
  // Two live tracks but one message: the state goes up for the stream, not once for each track.
  EXPECT_EQ(count(R"({"active":true,"type":"media"})"), 1);

  // The source goes away: the service sends its end, both tracks end, and
  // the last live track takes the "media" state down.
  screens_->gone = true;
  ASSERT_TRUE(h_.wait_for_text(R"({"active":false,"type":"media"})"));
  ASSERT_TRUE(h_.wait_for_text("ended:audio"));
  EXPECT_EQ(count("ended:video"), 1);
  EXPECT_EQ(count("ended:audio"), 1);
  EXPECT_EQ(h_.run("window.__stream.getTracks().map((t) => t.readyState).join()").toString(), "ended,ended");
  // The sources may be released a little after the page has seen the end, so this polls instead of
  // checking once.
  EXPECT_TRUE(h_.wait_until([&] { return screens_->live_sources == 0 && screens_->audio_running == 0; }));
}

TEST_F(MediaPage, StoppingEveryTrackClosesTheStream) {
  capture::CaptureService service = start_service();
  ask("{video: true, audio: true}",
      std::string(R"({"audio":true,"quality":{},)") + kCameras + R"(,"type":"capture:pick"})");
  answer(stream_answer(service, true));
  ASSERT_TRUE(h_.wait_for_text("resolved:2"));
  // Needed for its side effects too: it leaves __soundReader for the reads below and adds the
  // listeners that would report an `ended` event.
  h_.run(kProbe);
  ASSERT_TRUE(h_.wait_until([&] { return !h_.texts().empty() && h_.texts().back().rfind("probe", 0) == 0; }));
  ASSERT_THAT(h_.texts().back(), HasSubstr("\"frame\":[1280,720]"));

  // With the picture stopped the sound still flows.
  h_.run(
      "window.__stream.getVideoTracks()[0].stop();"
      "window.__soundReader.read().then(({ value }) => { value.close(); return window.__soundReader.read(); })"
      ".then(({ value }) => { value.close(); ipc.postMessage('still sounding'); })");
  // Two packets are read, since the first may have been queued before the picture stopped.
  ASSERT_TRUE(h_.wait_for_text("still sounding"));
  // Stopping one of two tracks must not end the share, so the sound source still runs and the
  // media state stays up.
  EXPECT_EQ(screens_->audio_running, 1);
  EXPECT_EQ(count(R"({"active":false,"type":"media"})"), 0);

  h_.run("window.__stream.getAudioTracks()[0].stop()");
  ASSERT_TRUE(h_.wait_for_text(R"({"active":false,"type":"media"})"));
  EXPECT_TRUE(h_.wait_until([&] { return screens_->live_sources == 0 && screens_->audio_running == 0; }));
  // Stopped by the page: no "ended" events.
  EXPECT_EQ(count("ended:video") + count("ended:audio"), 0);
}

}  // namespace
}  // namespace tessaron::page_test
