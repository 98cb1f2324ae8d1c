// The source listing and the grabbers against a private Xvfb, with and
// without a window manager, on windows that the test makes and paints.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "capture/source.h"
#include "capture/sources.h"
#include "core/fs.h"
#include "tests/integration/capture/services.h"

namespace tessaron::capture {
namespace {

using test::Spawned;
using test::wait_until;

// Compares the listing and the grabbed pixels with windows whose title, owner, place and colour
// the test chose. TestClient is an X connection of its own, so its methods that make or change
// windows end with a round trip; otherwise the capture code could look before the server has
// acted. The fixture brings up the server, the client, a private folder of desktop entries and a
// sleeping process that windows name as their owner. Tests list the sources, resolve an id to a
// grabber and read single pixels. A window's grabber answers with a frame, with Skip while
// minimised, and with Gone once destroyed.
constexpr std::uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00;

// What create() makes. Tests fill it with designated initialisers, which must follow the order of
// the fields here, so moving a field breaks their compilation.
struct WindowSpec {
  std::string title;
  // When set, the title is only WM_NAME of this type (no _NET_WM_NAME), as
  // older toolkits set it.
  std::optional<std::string> wm_name_only;
  std::string instance = "testapp";
  std::string window_class = "TestApp";
  // Left empty, the window gets no _NET_WM_PID.
  std::optional<std::uint32_t> pid;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 400, height = 300;
  std::uint32_t background = kRed;
  bool map = true;
};

// The test's own X client: makes, paints, minimises and closes windows.
class TestClient {
 public:
  // Connects to whatever DISPLAY names, so the XServer has to exist first. screen_ points into the
  // connection's own setup data and is good only until the disconnect.
  TestClient() : c_(xcb_connect(nullptr, nullptr)) { screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
  ~TestClient() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  // Creates the atom when the server doesn't know it yet, so XCB_ATOM_NONE comes back only when
  // the request failed.
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  // Sets every property before mapping, so that a window manager finds them complete when it takes
  // the window on. With `map` set, it returns only once the window is viewable; windows made one
  // after another thus stack in the order of the calls.
  xcb_window_t create(const WindowSpec& s) {
    const xcb_window_t w = xcb_generate_id(c_);
    // The background is a raw pixel value that the server paints by itself. Tests read it back as
    // 0xRRGGBB without having drawn anything.
    const std::uint32_t values[] = {s.background};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), s.x, s.y, s.width, s.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    if (s.wm_name_only) {
      set_text(w, XCB_ATOM_WM_NAME, atom(s.wm_name_only->c_str()), s.title);
    } else {
      set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), s.title);
      set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, s.title);
    }
    // WM_CLASS holds two strings, each ended by a NUL: "testapp" and "TestApp" make 16 bytes.
    const std::string cls = s.instance + '\0' + s.window_class + '\0';
    set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, cls);
    if (s.pid)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*s.pid);
    // Ask the window manager to keep the position we chose.
    const std::uint32_t hints[18] = {(1u << 0) | (1u << 2), 0, 0, 0, 0};
    // The property is 18 words long. Bits 0 and 2 of the first one say that the user and the
    // program chose the position; the position itself is the one given to xcb_create_window.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (s.map) {
      xcb_map_window(c_, w);
      wait_until_viewable(w);
    }
    sync();
    return w;
  }

  // Coordinates are relative to the window. Only the present contents change; the background pixel
  // stays what create() set.
  void fill(xcb_window_t w, std::uint32_t colour, std::int16_t x, std::int16_t y, std::uint16_t width,
            std::uint16_t height) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{x, y, width, height};
    xcb_poly_fill_rectangle(c_, w, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
  }

  // Marks the window as minimised with no window manager involved: 3 is IconicState. The window
  // stays mapped, so the capture code can tell only from this property.
  void set_iconic(xcb_window_t w) {
    const std::uint32_t state[2] = {3, XCB_NONE};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("WM_STATE"), atom("WM_STATE"), 32, 2, state);
    sync();
  }

  // Asks the window manager to minimise `w` (ICCCM WM_CHANGE_STATE).
  void request_iconify(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("WM_CHANGE_STATE");
    ev.data.data32[0] = 3;
    // The event goes to the root window with the two substructure masks, which is how it reaches
    // the window manager. It reports no result; callers poll for the effect.
    xcb_send_event(c_, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    sync();
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }

  // Asks for something harmless and waits for the answer. The server handles one connection's
  // requests in order, so all earlier ones are done by then.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  bool has_property(xcb_window_t w, const char* name) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), XCB_ATOM_ANY, 0, 1024), nullptr);
    // For a property that isn't there the server still replies, with the type None.
    const bool has = r && r->type != XCB_ATOM_NONE;
    std::free(r);
    return has;
  }

  // The managed windows from bottom to top, as the window manager publishes them on the root.
  // Empty when there is no such property, as without a window manager.
  std::vector<xcb_window_t> client_list() {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root(), atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
    std::vector<xcb_window_t> out;
    if (r && r->type == XCB_ATOM_WINDOW) {
      auto* ws = static_cast<xcb_window_t*>(xcb_get_property_value(r));
      // The length is in bytes and a window id takes 4 of them.
      out.assign(ws, ws + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

 private:
  // Sends the bytes as they are, with their length, so embedded NULs and text that isn't UTF-8 get
  // through.
  void set_text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                        text.data());
  }

  // With a window manager running, mapping is only a request that it carries out in its own time,
  // hence the polling.
  void wait_until_viewable(xcb_window_t w) {
    // The atom serves as the property's name and also as its value; the value itself doesn't
    // matter, only that the property is written.
    const xcb_atom_t poke = atom("_TESSARON_TEST_POKE");
    wait_until([&] {
      // ### Workaround: openbox may leave a request that came during its
      // start-up unread until its next event; a root property change is one.
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root(), poke, XCB_ATOM_CARDINAL, 32, 1, &poke);
      auto* r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
      const bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(r);
      return viewable;
    });
    // Events are not read; keep them from piling up.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) std::free(ev);
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

// The pointer leads into `list`, so the list must outlive it. The first match wins; null when
// there is none.
const CaptureSource* find(const std::vector<CaptureSource>& list, const std::string& name) {
  for (const auto& s : list)
    if (s.name == name) return &s;
  return nullptr;
}

// Keeps the list's order, which the tests compare with the stack from top to bottom.
std::vector<std::string> window_names(const std::vector<CaptureSource>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (s.kind == SourceKind::Window) out.push_back(s.name);
  return out;
}

// Packs the bytes R, G, B into 0xRRGGBB to match the colour constants: 255, 0, 0 gives kRed. Rows
// follow each other without padding, so (105, 55) in a 1280 wide image starts at byte (55 * 1280 +
// 105) * 4 = 282020. The point must lie inside the image.
std::uint32_t pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
  EXPECT_EQ(p[3], 255) << "alpha at " << x << "," << y;
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

class X11Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb didn't start";
    ASSERT_TRUE(client_.ok());
    // Desktop entries of the test only.
    const fs::path apps = data_.path() / "applications";
    fs::create_directories(apps);
    // Named after the default instance in WindowSpec, so such windows get "Test App" as their
    // application.
    ASSERT_TRUE(write_file(apps / "testapp.desktop", "[Desktop Entry]\nType=Application\nName=Test App\n"));
    // Both variables move, so that entries installed on the machine can't change the names the
    // tests expect.
    env_.set("XDG_DATA_HOME", data_.path().string());
    env_.set("XDG_DATA_DIRS", data_.path().string());
    ASSERT_GT(sleeper_.pid(), 0);
  }

  std::uint32_t other_pid() const { return static_cast<std::uint32_t>(sleeper_.pid()); }

  // Must come before client_: it sets DISPLAY, which the client's constructor reads. Destruction
  // runs the other way, so the client disconnects while the server is still up.
  test::XServer x_;
  TestClient client_;
  test::TempDir data_;
  test::EnvGuard env_;
  // Windows claim to belong to this process, so that they aren't ours.
  Spawned sleeper_{std::vector<std::string>{"sleep", "600"}};
};

TEST_F(X11Sources, ListsTheScreenAndTheWindowsAPersonCanShare) {
  const xcb_window_t alpha = client_.create({.title = "Alpha", .pid = other_pid(), .x = 10, .y = 10});
  // The blanks around the name must be gone in the listing, which is expected to say "Beta".
  client_.create({.title = "  Beta \t\n",
                  .instance = "beta",
                  .window_class = "Beta",
                  .pid = other_pid(),
                  .x = 500,
                  .y = 10,
                  .width = 300,
                  .height = 200});
  // From here on, each window has one reason to be left out: too narrow (its height would do),
  // owned by this process, a blank title, never mapped, or minimised.
  client_.create({.title = "Tiny", .pid = other_pid(), .width = 63, .height = 400});
  client_.create({.title = "Ours", .pid = static_cast<std::uint32_t>(getpid())});
  client_.create({.title = "   ", .pid = other_pid()});
  client_.create({.title = "Unmapped", .pid = other_pid(), .map = false});
  const xcb_window_t iconic = client_.create({.title = "Minimised", .pid = other_pid()});
  client_.set_iconic(iconic);

  const auto list = list_capture_sources(std::nullopt);
  ASSERT_FALSE(list.empty());
  const CaptureSource& screen = list[0];
  EXPECT_EQ(screen.kind, SourceKind::Screen);
  EXPECT_EQ(screen.name, "Screen 1");
  EXPECT_TRUE(screen.id.starts_with("screen:"));
  // The 7 characters cut off are "screen:"; what remains is the id's number.
  EXPECT_EQ(screen.app, "Unknown Monitor " + screen.id.substr(7));
  EXPECT_EQ(screen.width, 1280u);
  EXPECT_EQ(screen.height, 720u);
  EXPECT_TRUE(screen.primary);  // no output is marked primary: the first counts
  EXPECT_EQ(screen.pid, std::nullopt);

  // The last mapped window is on top.
  EXPECT_EQ(window_names(list), (std::vector<std::string>{"Beta", "Alpha"}));
  const CaptureSource* a = find(list, "Alpha");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "window:" + std::to_string(alpha));
  EXPECT_EQ(a->app, "Test App");  // from the desktop entry of its class
  EXPECT_EQ(a->pid, other_pid());
  EXPECT_EQ(a->width, 400u);
  EXPECT_EQ(a->height, 300u);
  EXPECT_FALSE(a->primary);
  const CaptureSource* b = find(list, "Beta");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->app, "sleep");  // no desktop entry: the executable's name
  EXPECT_EQ(b->thumbnail, std::nullopt);

  // The same window keeps its id from one listing to the next.
  EXPECT_EQ(find(list_capture_sources(std::nullopt), "Alpha")->id, a->id);
}

// Titles set only as WM_NAME, in the encodings older programs use.
TEST_F(X11Sources, ReadsTitlesSetOnlyAsWmName) {
  struct Case {
    std::string type, bytes, name;
  };
  // The first title is split in two because a hex escape takes in every hex digit that follows:
  // "\xDFe" would be read as a single escape.
  const Case cases[] = {
      {"COMPOUND_TEXT",
       "Gr\xFC\xDF"
       "e \x1b%G\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\x1b%@",
       "Gr\u00FC\u00DFe \u05E9\u05DC\u05D5\u05DD"},
      {"COMPOUND_TEXT", "\x1b-L\xBF\xE0\xD8\xD2\xD5\xE2 \x1b$)B\xC6\xFC\xCB\xDC",
       "\u041F\u0440\u0438\u0432\u0435\u0442 \u65E5\u672C"},
      {"STRING", "Caf\xE9", "Caf\u00E9"},
      {"UTF8_STRING", "\xE2\x9C\x93 done", "\u2713 done"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    client_.create({.title = c.bytes, .wm_name_only = c.type, .pid = other_pid()});
    want.insert(want.begin(), c.name);  // the last mapped is on top
  }
  EXPECT_EQ(window_names(list_capture_sources(std::nullopt)), want);
}

TEST_F(X11Sources, MakesThumbnailsOfScreensAndWindows) {
  client_.create({.title = "Alpha", .pid = other_pid()});
  const auto list = list_capture_sources(320);
  // The screen and the one window.
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    ASSERT_TRUE(s.thumbnail) << s.name;
    EXPECT_TRUE(s.thumbnail->starts_with("data:image/jpeg;base64,/9j/")) << s.name;  // a JPEG's first bytes
  }
  // Fixes the order as well: the screen comes first, and "id" is its first key.
  EXPECT_TRUE(capture_sources_to_json(list).starts_with("[{\"id\":\"screen:"));
}

TEST_F(X11Sources, GrabsTheScreenWithWhatWindowsPainted) {
  const xcb_window_t w = client_.create({.title = "Painted", .pid = other_pid(), .x = 100, .y = 50});
  // The window sits at (100, 50) without a border, so this covers screen columns 140 to 239 and
  // rows 80 to 159. The checks below take the first and last blue pixel and the red one just past
  // the corner.
  client_.fill(w, kBlue, 40, 30, 100, 80);
  const auto list = list_capture_sources(std::nullopt);
  ASSERT_FALSE(list.empty());
  auto backend = make_capture_backend();
  auto source = resolve_source(*backend, list[0].id);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->owner_pid(), std::nullopt);
  auto grab = source->grab();
  ASSERT_EQ(grab.kind, FrameGrab::Kind::Frame);
  ASSERT_EQ(grab.image.width, 1280u);
  ASSERT_EQ(grab.image.height, 720u);
  ASSERT_EQ(grab.image.rgba.size(), 1280u * 720u * 4u);
  EXPECT_EQ(pixel(grab.image, 100 + 5, 50 + 5), kRed);
  EXPECT_EQ(pixel(grab.image, 100 + 40, 50 + 30), kBlue);
  EXPECT_EQ(pixel(grab.image, 100 + 139, 50 + 109), kBlue);
  EXPECT_EQ(pixel(grab.image, 100 + 140, 50 + 110), kRed);
  EXPECT_EQ(pixel(grab.image, 100 + 399, 50 + 299), kRed);

  // The next grab sees the change.
  client_.fill(w, kGreen, 0, 0, 10, 10);
  // Uses the same source again: it has to fetch a new picture, not repeat the first.
  grab = source->grab();
  ASSERT_EQ(grab.kind, FrameGrab::Kind::Frame);
  EXPECT_EQ(pixel(grab.image, 100, 50), kGreen);
}

TEST_F(X11Sources, GrabsAWindowUntilItGoes) {
  const xcb_window_t w =
      client_.create({.title = "Shared", .pid = other_pid(), .x = 200, .y = 100, .width = 320, .height = 240});
  // Paints the left half, so the colour changes between columns 159 and 160.
  client_.fill(w, kBlue, 0, 0, 160, 240);
  auto backend = make_capture_backend();
  auto source = resolve_source(*backend, "window:" + std::to_string(w));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->owner_pid(), other_pid());
  auto grab = source->grab();
  ASSERT_EQ(grab.kind, FrameGrab::Kind::Frame);
  ASSERT_EQ(grab.image.width, 320u);
  ASSERT_EQ(grab.image.height, 240u);
  EXPECT_EQ(pixel(grab.image, 0, 0), kBlue);
  EXPECT_EQ(pixel(grab.image, 159, 239), kBlue);
  EXPECT_EQ(pixel(grab.image, 160, 0), kRed);
  EXPECT_EQ(pixel(grab.image, 319, 239), kRed);

  // A window on top doesn't show in the window's own pixels.
  client_.create({.title = "Cover", .pid = other_pid(), .x = 200, .y = 100, .background = kGreen});
  // Painted while fully covered. Pixel (165, 5) was red before, so a stale picture would show red
  // and one taken from the screen green; only the window's own current contents are blue.
  client_.fill(w, kBlue, 160, 0, 10, 10);
  grab = source->grab();
  ASSERT_EQ(grab.kind, FrameGrab::Kind::Frame);
  EXPECT_EQ(pixel(grab.image, 165, 5), kBlue);

  client_.set_iconic(w);
  // Minimised is a passing state, so the source stays usable; after the destroy below the answer
  // is final.
  EXPECT_EQ(source->grab().kind, FrameGrab::Kind::Skip);
  client_.destroy(w);
  EXPECT_EQ(source->grab().kind, FrameGrab::Kind::Gone);
  // Ids that name nothing live find nothing.
  EXPECT_FALSE(resolve_source(*backend, "window:" + std::to_string(w)));
  EXPECT_FALSE(resolve_source(*backend, "screen:4294967295"));
}

TEST_F(X11Sources, FollowsTheWindowManagersStack) {
  // openbox finds its theme through the system's data folders.
  env_.set("XDG_DATA_DIRS", std::nullopt);
  x_.start_window_manager();
  // openbox sets this property on the root once it is in charge. Windows made earlier might not go
  // through it.
  ASSERT_TRUE(wait_until([&] { return client_.has_property(client_.root(), "_NET_SUPPORTING_WM_CHECK"); }))
      << "openbox didn't start";
  // openbox got its copy of the environment when it was started, so this affects only the listing
  // in this process.
  env_.set("XDG_DATA_DIRS", data_.path().string());
  const xcb_window_t first = client_.create({.title = "First", .pid = other_pid(), .x = 20, .y = 20});
  const xcb_window_t second = client_.create({.title = "Second", .pid = other_pid(), .x = 300, .y = 200});
  const xcb_window_t third = client_.create({.title = "Third", .pid = other_pid(), .x = 600, .y = 300});
  // The window manager updates its list in its own time, so the stack is compared only after all
  // three are in it.
  ASSERT_TRUE(wait_until([&] { return client_.client_list().size() == 3; })) << client_.client_list().size();

  auto list = list_capture_sources(std::nullopt);
  EXPECT_EQ(window_names(list), (std::vector<std::string>{"Third", "Second", "First"}));

  // Minimised by the window manager: left out of the list, skipped by a grab.
  auto backend = make_capture_backend();
  auto source = resolve_source(*backend, "window:" + std::to_string(second));
  ASSERT_TRUE(source);
  ASSERT_EQ(source->grab().kind, FrameGrab::Kind::Frame);
  client_.request_iconify(second);
  // Polls the listing, as nothing else tells when openbox has acted on the request.
  ASSERT_TRUE(wait_until([&] { return window_names(list_capture_sources(std::nullopt)).size() == 2; }));
  EXPECT_EQ(window_names(list_capture_sources(std::nullopt)), (std::vector<std::string>{"Third", "First"}));
  EXPECT_EQ(source->grab().kind, FrameGrab::Kind::Skip);

  client_.destroy(third);
  // Two remain here but only one is listed below: the minimised "Second" is still managed, yet
  // can't be shared.
  ASSERT_TRUE(wait_until([&] { return client_.client_list().size() == 2; }));
  EXPECT_EQ(window_names(list_capture_sources(std::nullopt)), (std::vector<std::string>{"First"}));
  (void)first;
}

}  // namespace
}  // namespace tessaron::capture
