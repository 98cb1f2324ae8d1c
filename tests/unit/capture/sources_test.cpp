/*
 * Runs the listing of screens and windows, the thumbnails and the JSON output against a fake
 * facility, so no real display is needed. The listing tests fill the fake's monitors and windows,
 * call the code and compare the records that come back. An unset optional in a fake record turns
 * the matching query into a failure, which is how unreadable information is played out. Thumbnails
 * are checked by undoing the base64 text and reading the size from the JPEG header, not by
 * comparing pixels.
 */
#include "capture/sources.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tessaron::capture {
namespace {

// Differs from the default pid of FakeWindow, 100, so windows count as the program's own only
// where a test says so.
constexpr std::uint32_t kOwnPid = 4242;

struct FakeMonitor {
  std::uint64_t handle = 0;
  std::optional<PixelSize> mode = PixelSize{1920, 1080};
  std::optional<bool> primary = false;
  std::optional<std::string> name = "Fake Panel";
};

struct FakeWindow {
  std::uint64_t handle = 0;
  std::optional<std::string> title = "A window";
  std::optional<PixelSize> size = PixelSize{800, 600};
  bool minimised = false;
  std::optional<std::uint32_t> pid = 100;
  std::optional<std::string> app = "Fake App";
  std::optional<std::int32_t> z_order = 0;
  // False keeps the window in the list but makes its capture fail, like a window closed between
  // the two steps.
  bool capturable = true;
};

// A screen and window facility whose answers the test sets.
class FakeFacility : public CaptureFacility {
 public:
  std::vector<FakeMonitor> monitors;
  std::vector<FakeWindow> windows;
  // Atomic because thumbnail workers may list windows at the same time.
  std::atomic<int> window_lists{0};

  Result<std::vector<std::uint64_t>> list_monitors() override {
    std::vector<std::uint64_t> out;
    for (const auto& m : monitors) out.push_back(m.handle);
    return out;
  }
  Result<PixelSize> monitor_display_mode(std::uint64_t h) override {
    const auto& m = monitor(h);
    if (!m.mode) return fail("no mode");
    return *m.mode;
  }
  Result<bool> monitor_is_primary(std::uint64_t h) override {
    const auto& m = monitor(h);
    if (!m.primary) return fail("no info");
    return *m.primary;
  }
  Result<std::string> monitor_name(std::uint64_t h) override {
    const auto& m = monitor(h);
    if (!m.name) return fail("no info");
    return *m.name;
  }
  Result<std::vector<std::uint64_t>> list_windows() override {
    ++window_lists;
    std::vector<std::uint64_t> out;
    for (const auto& w : windows) out.push_back(w.handle);
    return out;
  }
  bool window_minimised(std::uint64_t h) override { return window(h).minimised; }
  Result<std::string> window_title(std::uint64_t h) override {
    const auto& w = window(h);
    if (!w.title) return fail("no title");
    return *w.title;
  }
  Result<PixelSize> window_client_size(std::uint64_t h) override {
    const auto& w = window(h);
    if (!w.size) return fail("no info");
    return *w.size;
  }
  std::optional<std::uint32_t> window_process_id(std::uint64_t h) override { return window(h).pid; }
  Result<std::string> window_app_name(std::uint64_t h) override {
    const auto& w = window(h);
    if (!w.app) return fail("no app");
    return *w.app;
  }
  Result<std::int32_t> window_z_order(std::uint64_t h) override {
    const auto& w = window(h);
    if (!w.z_order) return fail("no z-order");
    return *w.z_order;
  }
  Result<RgbaImage> monitor_capture_image(std::uint64_t h) override {
    const auto& m = monitor(h);
    // The mode gives the picture its size, so it must be set on a monitor that is captured.
    return image(m.mode->width, m.mode->height);
  }
  Result<RgbaImage> window_capture_image(std::uint64_t h) override {
    const auto& w = window(h);
    if (!w.capturable) return fail("gone");
    return image(w.size->width, w.size->height);
  }
  std::uint32_t own_process_id() override { return kOwnPid; }

 private:
  const FakeMonitor& monitor(std::uint64_t h) const {
    for (const auto& m : monitors)
      if (m.handle == h) return m;
    throw std::runtime_error("unknown monitor");
  }
  const FakeWindow& window(std::uint64_t h) const {
    for (const auto& w : windows)
      if (w.handle == h) return w;
    throw std::runtime_error("unknown window");
  }
  static RgbaImage image(std::uint32_t w, std::uint32_t h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.rgba.assign(std::size_t{w} * h * 4, 0x80);
    return img;
  }
};

std::vector<std::string> names(const std::vector<CaptureSource>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Collects six bits per character and gives out a byte as soon as eight are there. For AQI= the
// values 0 and 16 make 12 bits, of which the upper eight are byte 1; the value 8 joins the four
// left over and gives byte 2. The text must be plain base64 without line breaks, since other
// characters aren't detected.
std::string base64_decode(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The pixel size of a thumbnail's JPEG.
std::optional<PixelSize> thumbnail_size(const std::optional<std::string>& thumbnail) {
  static constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  // A missing thumbnail, another prefix and an unreadable JPEG all give no value, so the tests can
  // assert on the result before using it.
  if (!thumbnail || !thumbnail->starts_with(kPrefix)) return std::nullopt;
  std::string jpeg = base64_decode(std::string_view(*thumbnail).substr(kPrefix.size()));
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                     static_cast<unsigned long>(jpeg.size()), &w, &h, &subsampling, &colorspace);
  // Destroyed before the result is looked at, so a failed read doesn't leak the handle.
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

TEST(CaptureSources, NumbersAndOrdersScreens) {
  struct Case {
    const char* what;
    std::vector<FakeMonitor> monitors;
    std::vector<std::string> names;
    std::vector<bool> primary;
  };
  // Numbers follow the order in which the facility lists monitors and are given before sorting and
  // filtering, so the primary second monitor stays Screen 2 in first place. The first monitor is
  // taken as primary only when the information can't be read; if all answers are a plain no, no
  // screen is primary.
  const Case cases[] = {
      {"the primary second monitor comes first",
       {{.handle = 11, .primary = false}, {.handle = 12, .primary = true}},
       {"Screen 2", "Screen 1"},
       {true, false}},
      {"two non-primary monitors keep their order",
       {{.handle = 11, .primary = false}, {.handle = 12, .primary = false}},
       {"Screen 1", "Screen 2"},
       {false, false}},
      {"a monitor without a mode is left out but counted",
       {{.handle = 11, .primary = true}, {.handle = 12, .mode = std::nullopt}, {.handle = 13}},
       {"Screen 1", "Screen 3"},
       {true, false}},
      {"unreadable information makes the first monitor primary",
       {{.handle = 11, .primary = std::nullopt}, {.handle = 12, .primary = std::nullopt}},
       {"Screen 1", "Screen 2"},
       {true, false}},
  };
  for (const auto& c : cases) {
    FakeFacility f;
    f.monitors = c.monitors;
    auto list = list_capture_sources(f, std::nullopt);
    EXPECT_EQ(names(list), c.names) << c.what;
    std::vector<bool> primary;
    for (const auto& s : list) primary.push_back(s.primary);
    EXPECT_EQ(primary, c.primary) << c.what;
  }
}

TEST(CaptureSources, DescribesAScreen) {
  FakeFacility f;
  f.monitors = {{.handle = 0x1'0000'0041, .mode = PixelSize{2560, 1440}, .primary = true, .name = "DELL U2720Q"},
                {.handle = 0x42, .name = std::nullopt}};
  auto list = list_capture_sources(f, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  CaptureSource first;
  first.id = "screen:65";  // the handle's low 32 bits
  first.kind = SourceKind::Screen;
  first.name = "Screen 1";
  first.app = "DELL U2720Q";
  first.width = 2560;
  first.height = 1440;
  first.primary = true;
  // Compares the whole record, so fields not set above, such as pid and thumbnail, must have kept
  // their defaults.
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[1].id, "screen:66");
  EXPECT_EQ(list[1].app, std::nullopt);
}

TEST(CaptureSources, LeavesOutWindowsNobodyCanShare) {
  FakeFacility f;
  // Each of the first seven windows breaks one rule and is otherwise like the default one. The
  // smallest side that is allowed is 64: 63 is refused in either direction, and the last window
  // passes with exactly 64 by 64. Its title also shows that outer white space is trimmed, while a
  // title of nothing else counts as empty.
  f.windows = {
      {.handle = 1, .title = "narrow", .size = PixelSize{63, 400}},
      {.handle = 2, .title = "low", .size = PixelSize{400, 63}},
      {.handle = 3, .title = "minimised", .minimised = true},
      {.handle = 4, .title = " \t\n "},
      {.handle = 5, .title = "ours", .pid = kOwnPid},
      {.handle = 6, .title = std::nullopt},
      {.handle = 7, .title = "no information", .size = std::nullopt},
      {.handle = 8, .title = "\t \n Kept words  \r\n", .size = PixelSize{64, 64}},
  };
  auto list = list_capture_sources(f, std::nullopt);
  EXPECT_EQ(names(list), std::vector<std::string>{"Kept words"});
}

TEST(CaptureSources, DescribesAWindow) {
  FakeFacility f;
  // The low 32 bits of the first handle are 0x2A, hence window:42. An empty program name is
  // treated like one that can't be read, and an unknown pid doesn't keep a window out of the list.
  f.windows = {{.handle = 0xFFFF'FFFF'0000'002A,
                .title = "Editor",
                .size = PixelSize{1000, 700},
                .pid = 77,
                .app = "Text Editor"},
               {.handle = 43, .title = "No app", .pid = std::nullopt, .app = ""},
               {.handle = 44, .title = "App unknown", .app = std::nullopt}};
  auto list = list_capture_sources(f, std::nullopt);
  ASSERT_EQ(list.size(), 3u);
  CaptureSource first;
  first.id = "window:42";
  first.kind = SourceKind::Window;
  first.name = "Editor";
  first.app = "Text Editor";
  first.pid = 77;
  first.width = 1000;
  first.height = 700;
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[1].app, std::nullopt);
  EXPECT_EQ(list[1].pid, std::nullopt);
  EXPECT_EQ(list[2].app, std::nullopt);
}

TEST(CaptureSources, PutsScreensFirstAndTopmostWindowsBeforeOthers) {
  FakeFacility f;
  f.monitors = {{.handle = 9}};
  // An unreadable position ranks like 0, and equal ranks keep the order of the facility's list.
  // That is why missing A, unreadable and missing B end up in the order given here, after 5 and 2.
  f.windows = {{.handle = 1, .title = "missing A", .z_order = 0},
               {.handle = 2, .title = "low", .z_order = 2},
               {.handle = 3, .title = "unreadable", .z_order = std::nullopt},
               {.handle = 4, .title = "top", .z_order = 5},
               {.handle = 5, .title = "missing B", .z_order = 0}};
  auto list = list_capture_sources(f, std::nullopt);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Screen 1", "top", "low", "missing A", "unreadable", "missing B"}));
}

TEST(CaptureSources, MakesThumbnailsOnlyWhenAskedAndKeepsNullForVanishedWindows) {
  FakeFacility f;
  f.monitors = {{.handle = 9, .mode = PixelSize{1920, 1080}}};
  f.windows = {{.handle = 1, .title = "tall", .size = PixelSize{1000, 3000}},
               {.handle = 2, .title = "closed meanwhile", .capturable = false}};

  for (const auto& s : list_capture_sources(f, std::nullopt)) EXPECT_EQ(s.thumbnail, std::nullopt) << s.name;

  // A width of 320 goes with a height of 180 (9/16 of it). The tall window is held by its height:
  // 3000 shrinks to 180, so 1000 becomes 60.
  auto list = list_capture_sources(f, 320);
  ASSERT_EQ(list.size(), 3u);
  auto screen = thumbnail_size(list[0].thumbnail);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 320u);
  EXPECT_EQ(screen->height, 180u);
  auto tall = thumbnail_size(list[1].thumbnail);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->width, 60u);
  EXPECT_EQ(tall->height, 180u);
  EXPECT_EQ(list[2].thumbnail, std::nullopt);
}

TEST(CaptureSources, FitsThumbnailsIntoTheBoxWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h, box, out_w, out_h;
  };
  // Sides are cut down to even numbers and are at least 2: 101x51 fits the box already and still
  // becomes 100x50, and 3x1 becomes 2x2. A box of 160 allows a height of 90.
  const Case cases[] = {
      {1920, 1080, 320, 320, 180}, {1000, 3000, 320, 60, 180}, {100, 50, 320, 100, 50},
      {101, 51, 320, 100, 50},     {3, 1, 320, 2, 2},          {1280, 720, 160, 160, 90},
  };
  for (const auto& c : cases) {
    RgbaImage image;
    image.width = c.w;
    image.height = c.h;
    image.rgba.assign(std::size_t{c.w} * c.h * 4, 0x40);
    auto size = thumbnail_size(make_thumbnail(image, c.box));
    ASSERT_TRUE(size) << c.w << "x" << c.h;
    EXPECT_EQ(size->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(size->height, c.out_h) << c.w << "x" << c.h;
  }
  // No image, or one the scaler can't work from: no thumbnail.
  EXPECT_EQ(make_thumbnail(std::nullopt, 320), std::nullopt);
  EXPECT_EQ(make_thumbnail(RgbaImage{}, 320), std::nullopt);
}

TEST(CaptureSources, SplitsThumbnailWorkIntoChunks) {
  // 0 has its own answer, 4; otherwise the tested results run from 2 for 1 up to 6 for 64.
  EXPECT_EQ(thumbnail_worker_count(0), 4u);
  EXPECT_EQ(thumbnail_worker_count(1), 2u);
  EXPECT_EQ(thumbnail_worker_count(4), 4u);
  EXPECT_EQ(thumbnail_worker_count(64), 6u);
  // Rounded up, since 7 records in chunks of 1 would need more than 4 workers. Even an empty list
  // gets a chunk size of 1, because a size of 0 could not split anything.
  EXPECT_EQ(thumbnail_chunk_size(7, 4), 2u);
  EXPECT_EQ(thumbnail_chunk_size(1, 4), 1u);
  EXPECT_EQ(thumbnail_chunk_size(0, 4), 1u);

  // Every worker enumerates the windows once for itself.
  struct Case {
    std::size_t records;
    std::size_t chunk;
    int workers;
  };
  // The workers are the records divided by the chunk size, rounded up: 7 in chunks of 2 are 2, 2,
  // 2 and 1. With no records no worker starts and the windows aren't listed.
  for (const Case c : {Case{7, 2, 4}, Case{1, 1, 1}, Case{0, 1, 0}}) {
    FakeFacility f;
    std::vector<CaptureSource> list(c.records);
    for (std::size_t i = 0; i < c.records; ++i) {
      list[i].id = "window:" + std::to_string(i);
      list[i].kind = SourceKind::Window;
      list[i].thumbnail = "stale";
    }
    make_thumbnails(f, list, c.chunk, 320);
    EXPECT_EQ(f.window_lists.load(), c.workers) << c.records;
    // Nothing matches in the fake, so earlier thumbnails are replaced by none.
    for (const auto& s : list) EXPECT_EQ(s.thumbnail, std::nullopt);
  }
}

TEST(CaptureSources, WritesJsonInFieldOrder) {
  EXPECT_EQ(capture_sources_to_json({}), "[]");

  CaptureSource screen;
  screen.id = "screen:65";
  screen.kind = SourceKind::Screen;
  screen.name = "Screen 1";
  screen.app = "Unknown Monitor 65";
  screen.width = 1920;
  screen.height = 1080;
  screen.primary = true;
  CaptureSource window;
  window.id = "window:7";
  window.kind = SourceKind::Window;
  window.name = "say \"hi\"\n\x01";
  window.pid = 12;
  window.width = 640;
  window.height = 480;
  window.thumbnail = "data:image/jpeg;base64,AA==";
  EXPECT_EQ(capture_sources_to_json({screen, window}),
            "[{\"id\":\"screen:65\",\"kind\":\"screen\",\"name\":\"Screen 1\",\"app\":\"Unknown Monitor 65\","
            "\"pid\":null,\"width\":1920,\"height\":1080,\"primary\":true,\"thumbnail\":null},"
            "{\"id\":\"window:7\",\"kind\":\"window\",\"name\":\"say \\\"hi\\\"\\n\\u0001\",\"app\":null,"
            "\"pid\":12,\"width\":640,\"height\":480,\"primary\":false,"
            "\"thumbnail\":\"data:image/jpeg;base64,AA==\"}]");
}

}  // namespace
}  // namespace tessaron::capture
