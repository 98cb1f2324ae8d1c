// Screens and windows on X11 through xcb: monitors from RandR, windows from
// the window manager's stacking list (or the root's children without one),
// screen pixels through MIT-SHM and window pixels through Composite.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "capture/frames.h"
#include "capture/source.h"
#include "capture/source_names.h"
#include "capture/sources.h"
#include "core/thread_annotations.h"
#include "core/utf8.h"

namespace tessaron::capture {
namespace {

// xcb hands out replies and errors as malloc'd blocks that the caller must free, so plain delete
// would be the wrong release. With Reply they are freed on every return path, and a null reply
// needs no special care.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Sets bit 31 on monitors named only by their name atom, so that they never
// share a number with an output (X ids use 29 bits).
constexpr std::uint64_t kNameAtomHandle = 0x80000000u;
// The first word of the WM_STATE property is compared with this to tell that a window is
// minimised.
constexpr std::uint32_t kIconicState = 3;
// A _NET_WM_DESKTOP of this value puts a window on every workspace, so the workspace check lets it
// through.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
// The longest property read, counted in 4-byte units: 65536 words are 262144 bytes. get_property
// makes one request and doesn't ask for the rest, so a longer value arrives cut at that length.
constexpr std::uint32_t kPropertyWords = 1u << 16;

// Index into both kAtomNames and XConnection::atoms_. A new entry goes before kAtomCount, with its
// string at the same position in kAtomNames.
enum AtomIndex : std::size_t {
  kClientListStacking,
  kClientList,
  kWmPid,
  kWmName,
  kUtf8String,
  kWmState,
  kNetWmState,
  kNetWmStateHidden,
  kWindowType,
  kTypeDesktop,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeNotification,
  kTypeCombo,
  kTypeDnd,
  kWmDesktop,
  kCurrentDesktop,
  kEdid,
  kCompoundText,
  kAtomCount
};

// The order must match AtomIndex entry for entry. A swapped pair would silently query the wrong
// property, and a string left out at the end would leave a null pointer for init() to pass to
// strlen.
constexpr const char* kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "EDID",
    "COMPOUND_TEXT",
};

// One xcb connection with what every query needs. xcb is thread-safe, so
// the listing's workers share one; every stream grabber opens its own.
class XConnection {
 public:
  // The only way to get a usable connection: the constructor leaves screen_ null, and it is set
  // here before init() runs. xcb_connect returns an object even when it fails, which is why the
  // error branch still disconnects it.
  static Result<std::shared_ptr<XConnection>> open() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return fail("couldn't connect to the X display");
    }
    // From here on the shared_ptr owns the connection, so the failure return below disconnects
    // through the destructor.
    auto x = std::shared_ptr<XConnection>(new XConnection(c));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The setup lists the screens in order and $DISPLAY picks one by number. For screen 1 the loop
    // steps once; running out of entries first leaves rem at 0, which the next line reports.
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X display has no such screen");
    x->screen_ = it.data;
    x->init();
    return x;
  }
  ~XConnection() { xcb_disconnect(c_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t* screen() const { return screen_; }
  xcb_atom_t atom(AtomIndex i) const { return atoms_[i]; }
  bool has_shm() const { return shm_; }
  bool has_composite() const { return composite_; }
  bool has_monitors() const { return randr_monitors_; }
  bool has_res() const { return res_; }

  // Redirects a window's drawing off screen once per connection, so that
  // its pixels can be read while it is covered; the server drops the
  // redirection with the connection.
  bool redirect(xcb_window_t w) {
    // Held across the round trip on purpose: a second thread asking for the same window waits
    // until the server has answered, and so can't go on to name a pixmap before the redirection is
    // in place.
    MutexLock lock(mutex_);
    if (redirected_.count(w)) return true;
    auto cookie = xcb_composite_redirect_window_checked(c_, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // A checked request waits for the server's verdict. A refused window isn't remembered, so a
    // later call tries again.
    Reply<xcb_generic_error_t> err(xcb_request_check(c_, cookie));
    if (err) return false;
    redirected_.insert(w);
    return true;
  }

  // True when pixels of this depth and visual are 32-bit little-endian BGRX.
  bool bgrx_layout(std::uint8_t depth, xcb_visualid_t visual) const {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    bool bpp32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == depth) bpp32 = f.data->bits_per_pixel == 32;
    if (!bpp32) return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual)
          return v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
    return false;
  }

 private:
  explicit XConnection(xcb_connection_t* c) : c_(c) {}

  // Finds out once what the server offers. The flags and atoms are written only here, before
  // open() hands the object out, and so can be read later from several threads without the mutex.
  void init() {
    // All requests go out before the first reply is read, so interning the whole table costs about
    // one round trip instead of one per atom.
    xcb_intern_atom_cookie_t cookies[kAtomCount];
    for (std::size_t i = 0; i < kAtomCount; ++i)
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      // An atom that couldn't be interned stays XCB_ATOM_NONE; get_property then reports such a
      // property as absent without asking the server.
      atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // Presence is checked before any request of an extension is sent, because xcb shuts the whole
    // connection down when a request belongs to an extension the server lacks.
    shm_ = present(&xcb_shm_id);
    if (shm_) {
      Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
      shm_ = v != nullptr;
    }
    composite_ = present(&xcb_composite_id);
    if (composite_) {
      Reply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
      // Naming a window's pixmap, which capture_window relies on, came with Composite 0.2.
      composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (present(&xcb_randr_id)) {
      Reply<xcb_randr_query_version_reply_t> v(
          xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      // The monitor list request needs RandR 1.5. The minor number counts only when the major is
      // 1: 1.4 is refused, 1.5 and 2.0 are accepted. Without it read_monitors treats the whole
      // screen as one monitor.
      randr_monitors_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    res_ = present(&xcb_res_id);
    if (res_) {
      Reply<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(c_, xcb_res_query_version(c_, 1, 2), nullptr));
      // Asking for a client's process id needs X-Resource 1.2; window_pid_of skips that step when
      // this is false.
      res_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }
  }

  bool present(xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
    return r && r->present;
  }

  xcb_connection_t* c_;
  // Points into the setup data that belongs to c_, so it is valid only as long as the connection
  // and is never freed here.
  const xcb_screen_t* screen_ = nullptr;
  xcb_atom_t atoms_[kAtomCount] = {};
  bool shm_ = false, composite_ = false, randr_monitors_ = false, res_ = false;
  Mutex mutex_;
  std::set<xcb_window_t> redirected_ TESSARON_GUARDED_BY(mutex_);
};

// A property's value; type XCB_ATOM_NONE when the window has none.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;

  // The value as 32-bit numbers, empty for any other format. xcb keeps such items 4 bytes wide,
  // unlike Xlib's long. Trailing bytes that don't fill a word are dropped: 10 bytes give 2 words.
  std::vector<std::uint32_t> words() const {
    std::vector<std::uint32_t> out;
    if (format != 32) return out;
    out.resize(bytes.size() / 4);
    // An empty vector's data() may be null, which memcpy must never see.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
};

// Fails only when the window can't be asked (it is gone).
Result<Property> get_property(const XConnection& x, xcb_window_t w, xcb_atom_t property,
                              xcb_atom_t type = XCB_ATOM_ANY) {
  // A missing atom looks like a property the window doesn't have, not like a failure.
  if (property == XCB_ATOM_NONE) return Property{};
  // The 0 after the connection keeps the property in place after the read. When `type` doesn't
  // match the stored type, the server replies with the real type and no data, which is why callers
  // compare the type before they use the bytes.
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(x.c(), xcb_get_property(x.c(), 0, w, property, type, 0, kPropertyWords), nullptr));
  if (!r) return fail("the window is gone");
  Property p;
  p.type = r->type;
  p.format = r->format;
  const int length = xcb_get_property_value_length(r.get());
  if (length > 0) p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), length);
  return p;
}

// Each Latin-1 byte is its own code point, so 0xE9 becomes the two bytes C3 A9. The loop variable
// must be unsigned, or bytes from 0x80 up would turn negative where char is signed.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) utf8::append(out, c);
  return out;
}

struct WmClass {
  std::string instance;
  std::string window_class;
};

// WM_CLASS holds two NUL-terminated strings in a row: "xterm\0XTerm\0" gives the instance "xterm"
// and the class "XTerm". Without a NUL the whole value is the instance and the class stays empty.
// Nothing is returned when both are empty, which also keeps the window out of the listing.
std::optional<WmClass> wm_class(const XConnection& x, xcb_window_t w) {
  auto p = get_property(x, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  if (!p || p->type != XCB_ATOM_STRING) return std::nullopt;
  WmClass out;
  const auto nul = p->bytes.find('\0');
  out.instance = latin1_to_utf8(std::string_view(p->bytes).substr(0, nul));
  if (nul != std::string::npos) {
    std::string_view rest = std::string_view(p->bytes).substr(nul + 1);
    out.window_class = latin1_to_utf8(rest.substr(0, rest.find('\0')));
  }
  if (out.instance.empty() && out.window_class.empty()) return std::nullopt;
  return out;
}

// Prefers the UTF-8 title in _NET_WM_NAME and falls back to WM_NAME, whose type decides how its
// bytes are decoded. A window with neither property yields an empty title, not a failure; failure
// means that a query got no reply.
Result<std::string> window_title_of(const XConnection& x, xcb_window_t w) {
  auto net = get_property(x, w, x.atom(kWmName), x.atom(kUtf8String));
  if (!net) return fail(net.error());
  if (net->type == x.atom(kUtf8String)) return utf8::sanitize(net->bytes);
  auto icccm = get_property(x, w, XCB_ATOM_WM_NAME);
  if (!icccm) return fail(icccm.error());
  if (icccm->type == XCB_ATOM_STRING) return latin1_to_utf8(icccm->bytes);
  // Older toolkits (xterm, Motif, Xt) set titles outside Latin-1 this way.
  if (icccm->type == x.atom(kCompoundText)) return compound_text_to_utf8(icccm->bytes);
  return utf8::sanitize(icccm->bytes);
}

// Takes the id that the program set itself in _NET_WM_PID, with 0 counted as unset, and otherwise
// asks the server which process owns the connection behind the window. The second way also covers
// programs that never set the property.
std::optional<std::uint32_t> window_pid_of(const XConnection& x, xcb_window_t w) {
  if (auto p = get_property(x, w, x.atom(kWmPid), XCB_ATOM_CARDINAL); p && p->type == XCB_ATOM_CARDINAL) {
    auto words = p->words();
    if (!words.empty() && words[0] != 0) return words[0];
  }
  if (!x.has_res()) return std::nullopt;
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> r(
      xcb_res_query_client_ids_reply(x.c(), xcb_res_query_client_ids(x.c(), 1, &spec), nullptr));
  if (!r) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    // `length` counts bytes, so at least 4 must be there before the value is read as a 32-bit id.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
      return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

bool has_atom(const Property& p, xcb_atom_t a) {
  // Without this a zero word in the property would match an atom that was never interned.
  if (a == XCB_ATOM_NONE) return false;
  for (auto v : p.words())
    if (v == a) return true;
  return false;
}

std::optional<std::uint32_t> first_cardinal(const XConnection& x, xcb_window_t w, xcb_atom_t property) {
  auto p = get_property(x, w, property, XCB_ATOM_CARDINAL);
  if (!p || p->type != XCB_ATOM_CARDINAL) return std::nullopt;
  auto words = p->words();
  if (words.empty()) return std::nullopt;
  return words[0];
}

// All top-level windows, topmost first, and whether a window manager keeps them.
struct Stack {
  std::vector<xcb_window_t> windows;
  bool managed = false;
};

// Tries the window manager's stacking list, then its plain client list, then the root's children.
// Each of these is turned round: the stacking list and the children run from bottom to top, while
// the plain list runs from oldest to newest, so there the newest window stands in for the topmost.
Result<Stack> top_down_windows(const XConnection& x) {
  for (AtomIndex list : {kClientListStacking, kClientList}) {
    auto p = get_property(x, x.root(), x.atom(list), XCB_ATOM_WINDOW);
    // The type alone decides: an empty list of type WINDOW still means that a window manager runs
    // and has no windows, so the root's children aren't used.
    if (p && p->type == XCB_ATOM_WINDOW) {
      Stack s;
      s.managed = true;
      auto words = p->words();
      s.windows.assign(words.rbegin(), words.rend());
      return s;
    }
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c(), xcb_query_tree(x.c(), x.root()), nullptr));
  if (!tree) return fail("couldn't read the window tree");
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  Stack s;
  s.windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  std::reverse(s.windows.begin(), s.windows.end());
  return s;
}

// One monitor as a rectangle in root window coordinates. `output` is set when RandR names a
// physical output, and is what monitor_name reads the EDID from.
struct Monitor {
  std::uint64_t handle = 0;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  bool primary = false;
  std::optional<xcb_randr_output_t> output;
};

Result<std::vector<Monitor>> read_monitors(const XConnection& x) {
  std::vector<Monitor> out;
  if (!x.has_monitors()) {
    // Without RandR 1.5 the screen is the one monitor.
    Monitor m;
    // The root window's id serves as the handle here, since there is no output or name atom to
    // take one from.
    m.handle = x.root();
    m.width = x.screen()->width_in_pixels;
    m.height = x.screen()->height_in_pixels;
    m.primary = true;
    out.push_back(m);
    return out;
  }
  // The last argument asks for active monitors only.
  Reply<xcb_randr_get_monitors_reply_t> r(
      xcb_randr_get_monitors_reply(x.c(), xcb_randr_get_monitors(x.c(), x.root(), 1), nullptr));
  if (!r) return fail("couldn't read the monitors");
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    Monitor m;
    if (xcb_randr_monitor_info_outputs_length(info) > 0) {
      // The first output stands for the whole monitor, even when several show the same picture.
      // Otherwise the name atom is used: atom 0x1A5 becomes 0x800001A5.
      m.output = xcb_randr_monitor_info_outputs(info)[0];
      m.handle = *m.output;
    } else {
      m.handle = kNameAtomHandle | info->name;
    }
    m.x = info->x;
    m.y = info->y;
    m.width = info->width;
    m.height = info->height;
    m.primary = info->primary != 0;
    out.push_back(m);
  }
  return out;
}

// Reads the list afresh on each call, so a monitor that was moved or resized is captured at its
// present place. An unplugged one ends in the failure below.
Result<Monitor> find_monitor(const XConnection& x, std::uint64_t handle) {
  auto monitors = read_monitors(x);
  if (!monitors) return fail(monitors.error());
  for (const auto& m : *monitors)
    if (m.handle == handle) return m;
  return fail("the monitor is gone");
}

// A System V shared-memory segment attached to the X server, for grabs
// that the server writes straight into our memory.
class ShmSegment {
 public:
  // Makes the segment, maps it here, then attaches the server. Null at any step makes capture_area
  // fall back to a plain read. The segment keeps `c` without owning it, so the connection must
  // outlive it.
  static std::unique_ptr<ShmSegment> create(xcb_connection_t* c, std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      // Nothing is attached yet, so the id must be removed by hand or the segment would outlast
      // the process.
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    auto seg = std::unique_ptr<ShmSegment>(new ShmSegment(c, addr, size));
    seg->seg_ = xcb_generate_id(c);
    // Waits for the server's answer, so that the removal below comes after the server has
    // attached. The final 0 means not read-only, since the server must write the pixels.
    Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg->seg_, id, 0)));
    // Marked for removal now, so that it goes away with both attachments
    // whatever happens to either process.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      // The server never attached, so the destructor must only unmap our side.
      seg->attached_ = false;
      return nullptr;
    }
    return seg;
  }
  ~ShmSegment() {
    if (attached_) {
      // The checked request waits until the server has let go before the memory is unmapped here.
      Reply<xcb_generic_error_t> err(xcb_request_check(c_, xcb_shm_detach_checked(c_, seg_)));
    }
    shmdt(addr_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t id() const { return seg_; }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }
  std::size_t size() const { return size_; }

 private:
  ShmSegment(xcb_connection_t* c, void* addr, std::size_t size) : c_(c), addr_(addr), size_(size) {}
  xcb_connection_t* c_;
  void* addr_;
  std::size_t size_;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = true;
};

// A rectangle relative to `drawable`, which is the root for a monitor and a pixmap or the window
// itself for a window. Depth and visual describe that drawable's pixels.
struct Area {
  xcb_drawable_t drawable = 0;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::uint8_t depth = 0;
  xcb_visualid_t visual = 0;
};

// Reads an area as RGBA, through `shm` when it is given (grown as needed)
// and with a plain GetImage otherwise.
Result<RgbaImage> capture_area(const XConnection& x, const Area& a, std::unique_ptr<ShmSegment>* shm) {
  if (a.width == 0 || a.height == 0) return fail("the area is empty");
  if (!x.bgrx_layout(a.depth, a.visual)) return fail("the pixel format isn't 32-bit BGRX");
  // Widened before multiplying, because two 16-bit sizes multiply as int and 65535 x 65535 doesn't
  // fit. A 1920 x 1080 area gives 2073600 pixels and so 8294400 bytes.
  const std::size_t pixels = std::size_t{a.width} * a.height;
  RgbaImage image;
  image.width = a.width;
  image.height = a.height;
  if (shm && x.has_shm()) {
    // The segment only grows, so a stream of steady size reuses it for each grab. A failed create
    // leaves the pointer null, and the code drops to the plain read below.
    if (!*shm || (*shm)->size() < pixels * 4) *shm = ShmSegment::create(x.c(), pixels * 4);
    if (*shm) {
      Reply<xcb_shm_get_image_reply_t> r(
          xcb_shm_get_image_reply(x.c(),
                                  xcb_shm_get_image(x.c(), a.drawable, a.x, a.y, a.width, a.height, ~0u,
                                                    XCB_IMAGE_FORMAT_Z_PIXMAP, (*shm)->id(), 0),
                                  nullptr));
      if (!r) return fail("the server didn't hand out the pixels");
      image.rgba.resize(pixels * 4);
      // Rows are exactly width * 4 bytes apart, as 32-bit pixels need no padding. The copy is
      // needed because the next grab overwrites the segment.
      bgrx_to_rgba((*shm)->data(), std::size_t{a.width} * 4, a.width, a.height, image.rgba.data());
      return image;
    }
  }
  Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
      x.c(), xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, a.drawable, a.x, a.y, a.width, a.height, ~0u), nullptr));
  if (!r) return fail("the server didn't hand out the pixels");
  if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < pixels * 4) return fail("short image");
  image.rgba.resize(pixels * 4);
  bgrx_to_rgba(xcb_get_image_data(r.get()), std::size_t{a.width} * 4, a.width, a.height, image.rgba.data());
  return image;
}

Result<RgbaImage> capture_monitor(const XConnection& x, const Monitor& m, std::unique_ptr<ShmSegment>* shm) {
  Area a;
  a.drawable = x.root();
  a.x = m.x;
  a.y = m.y;
  a.width = m.width;
  a.height = m.height;
  a.depth = x.screen()->root_depth;
  a.visual = x.screen()->root_visual;
  return capture_area(x, a, shm);
}

// Checks the older WM_STATE first and then the hidden flag in _NET_WM_STATE, since window managers
// differ in which they set. A window that is gone answers false.
bool minimised(const XConnection& x, xcb_window_t w) {
  if (auto state = get_property(x, w, x.atom(kWmState), x.atom(kWmState)); state) {
    auto words = state->words();
    if (!words.empty() && words[0] == kIconicState) return true;
  }
  auto net = get_property(x, w, x.atom(kNetWmState), XCB_ATOM_ATOM);
  return net && has_atom(*net, x.atom(kNetWmStateHidden));
}

// The client area of a window, read from its Composite pixmap (so covered
// parts come out right); a plain read of the window without Composite.
Result<RgbaImage> capture_window(XConnection& x, xcb_window_t w, std::unique_ptr<ShmSegment>* shm) {
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(x.c(), xcb_get_window_attributes(x.c(), w), nullptr));
  if (!attrs) return fail("the window is gone");
  if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return fail("the window isn't shown");
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), w), nullptr));
  if (!geo) return fail("the window is gone");
  Area a;
  a.width = geo->width;
  a.height = geo->height;
  a.depth = geo->depth;
  a.visual = attrs->visual;
  if (!x.has_composite() || !x.redirect(w)) {
    a.drawable = w;
    return capture_area(x, a, shm);
  }
  const xcb_pixmap_t pixmap = xcb_generate_id(x.c());
  Reply<xcb_generic_error_t> err(xcb_request_check(x.c(), xcb_composite_name_window_pixmap_checked(x.c(), w, pixmap)));
  // On failure the id was never tied to a pixmap, so there is nothing to free.
  if (err) return fail("the window has no pixmap");
  // The named pixmap includes the border.
  a.drawable = pixmap;
  // Geometry width and height leave the border out, so shifting by the border width lands on the
  // client area: with a 2-pixel border the read starts at (2, 2).
  a.x = static_cast<std::int16_t>(geo->border_width);
  a.y = static_cast<std::int16_t>(geo->border_width);
  auto image = capture_area(x, a, shm);
  // Runs whether or not the read worked, as the result is kept in `image`; an earlier return would
  // leak a pixmap on each failed grab. The reply is read only to consume a possible error.
  Reply<xcb_generic_error_t> ignored(xcb_request_check(x.c(), xcb_free_pixmap_checked(x.c(), pixmap)));
  return image;
}

// Answers the listing's queries over one shared connection. Nearly every method asks the server
// anew, so two calls may see different states; the only thing cached is the application names,
// under mutex_.
class X11Facility final : public CaptureFacility {
 public:
  explicit X11Facility(std::shared_ptr<XConnection> x) : x_(std::move(x)), dirs_(desktop_entry_dirs()) {}

  Result<std::vector<std::uint64_t>> list_monitors() override {
    auto monitors = read_monitors(*x_);
    if (!monitors) return fail(monitors.error());
    std::vector<std::uint64_t> out;
    for (const auto& m : *monitors) out.push_back(m.handle);
    return out;
  }

  Result<PixelSize> monitor_display_mode(std::uint64_t monitor) override {
    auto m = find_monitor(*x_, monitor);
    if (!m) return fail(m.error());
    if (m->width == 0 || m->height == 0) return fail("the monitor has no mode");
    return PixelSize{m->width, m->height};
  }

  // Needs the whole list and not just one monitor, to tell "this one isn't primary" from "none is
  // marked".
  Result<bool> monitor_is_primary(std::uint64_t monitor) override {
    auto monitors = read_monitors(*x_);
    if (!monitors) return fail(monitors.error());
    // X11 may mark no output primary; then the first monitor counts as the
    // primary one, as when the flag can't be read.
    if (std::none_of(monitors->begin(), monitors->end(), [](const Monitor& m) { return m.primary; }))
      return fail("no monitor is marked primary");
    for (const auto& m : *monitors)
      if (m.handle == monitor) return m.primary;
    return fail("the monitor is gone");
  }

  Result<std::string> monitor_name(std::uint64_t monitor) override {
    auto m = find_monitor(*x_, monitor);
    if (!m) return fail(m.error());
    // Only a monitor with an output has an EDID to read. The length argument counts 4-byte units,
    // so 128 asks for up to 512 bytes.
    if (m->output && x_->atom(kEdid) != XCB_ATOM_NONE) {
      Reply<xcb_randr_get_output_property_reply_t> r(xcb_randr_get_output_property_reply(
          x_->c(), xcb_randr_get_output_property(x_->c(), *m->output, x_->atom(kEdid), XCB_ATOM_ANY, 0, 128, 0, 0),
          nullptr));
      if (r && r->format == 8) {
        const std::span<const std::uint8_t> edid(xcb_randr_get_output_property_data(r.get()),
                                                 xcb_randr_get_output_property_data_length(r.get()));
        if (auto name = edid_product_name(edid)) return *name;
      }
    }
    return "Unknown Monitor " + std::to_string(static_cast<std::uint32_t>(monitor));
  }

  Result<std::vector<std::uint64_t>> list_windows() override {
    auto stack = top_down_windows(*x_);
    if (!stack) return fail(stack.error());
    // Read once for the whole pass, so that every window is judged against the same workspace.
    // When it is absent, the workspace check is skipped.
    const std::optional<std::uint32_t> current_desktop = first_cardinal(*x_, x_->root(), x_->atom(kCurrentDesktop));
    std::vector<std::uint64_t> out;
    for (xcb_window_t w : stack->windows)
      if (can_be_seen(w, stack->managed, current_desktop)) out.push_back(w);
    return out;
  }

  bool window_minimised(std::uint64_t window) override { return minimised(*x_, static_cast<xcb_window_t>(window)); }

  Result<std::string> window_title(std::uint64_t window) override {
    return window_title_of(*x_, static_cast<xcb_window_t>(window));
  }

  Result<PixelSize> window_client_size(std::uint64_t window) override {
    Reply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(x_->c(), xcb_get_geometry(x_->c(), static_cast<xcb_window_t>(window)), nullptr));
    if (!geo) return fail("the window is gone");
    return PixelSize{geo->width, geo->height};
  }

  std::optional<std::uint32_t> window_process_id(std::uint64_t window) override {
    return window_pid_of(*x_, static_cast<xcb_window_t>(window));
  }

  // Prefers the desktop entry found through WM_CLASS, which carries a readable name, and then the
  // executable's name from the process id.
  Result<std::string> window_app_name(std::uint64_t window) override {
    const auto w = static_cast<xcb_window_t>(window);
    if (auto cls = wm_class(*x_, w)) {
      if (auto name = entry_name(*cls)) return *name;
    }
    if (auto pid = window_pid_of(*x_, w)) {
      if (auto exe = process_exe_name(*pid)) return *exe;
    }
    return fail("the window's program is unknown");
  }

  // Counts in the full stack, including windows that list_windows leaves out. With 5 windows the
  // topmost gets 5 - 0 - 1 = 4 and the lowest 0. A window no longer in the stack also gets 0 and
  // so ranks with the lowest.
  Result<std::int32_t> window_z_order(std::uint64_t window) override {
    auto stack = top_down_windows(*x_);
    if (!stack) return fail(stack.error());
    const auto& ws = stack->windows;
    auto it = std::find(ws.begin(), ws.end(), static_cast<xcb_window_t>(window));
    if (it == ws.end()) return 0;
    return static_cast<std::int32_t>(ws.size()) - static_cast<std::int32_t>(it - ws.begin()) - 1;
  }

  Result<RgbaImage> monitor_capture_image(std::uint64_t monitor) override {
    auto m = find_monitor(*x_, monitor);
    if (!m) return fail(m.error());
    // No shared segment is passed, because several workers may call this at once and would
    // overwrite each other's pixels in a common one.
    return capture_monitor(*x_, *m, nullptr);
  }

  Result<RgbaImage> window_capture_image(std::uint64_t window) override {
    return capture_window(*x_, static_cast<xcb_window_t>(window), nullptr);
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  // Decides whether a window belongs in the listing; a query that fails because the window has
  // just closed mostly ends in false. `managed` says where the list came from: a window manager's
  // list may hold unmapped windows, and these are kept since they are minimised ones.
  bool can_be_seen(xcb_window_t w, bool managed, std::optional<std::uint32_t> current_desktop) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(x_->c(), xcb_get_window_attributes(x_->c(), w), nullptr));
    if (!attrs || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return false;
    // A window manager unmaps minimised windows; without one, unmapped and
    // override-redirect (menus, tooltips) windows are not for sharing.
    if (!managed && (attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->override_redirect)) return false;
    // Windows without a usable WM_CLASS are left out.
    if (!wm_class(*x_, w)) return false;
    if (auto type = get_property(*x_, w, x_->atom(kWindowType), XCB_ATOM_ATOM); type && type->type == XCB_ATOM_ATOM) {
      if (has_atom(*type, x_->atom(kTypeDesktop))) return false;
      static constexpr AtomIndex kToolTypes[] = {kTypeToolbar,      kTypeMenu,      kTypeUtility, kTypeSplash,
                                                 kTypeDropdownMenu, kTypePopupMenu, kTypeTooltip, kTypeNotification,
                                                 kTypeCombo,        kTypeDnd};
      const bool tool = std::any_of(std::begin(kToolTypes), std::end(kToolTypes),
                                    [&](AtomIndex t) { return has_atom(*type, x_->atom(t)); });
      // Tool-like windows are kept only when they have a title that isn't blank, so a named
      // utility window can be shared while a bare tooltip can't.
      if (tool) {
        auto title = window_title_of(*x_, w);
        if (!title || utf8::trim_white_space(*title).empty()) return false;
      }
    }
    // Keeps this program's own windows out of the list.
    if (auto pid = window_pid_of(*x_, w); pid && *pid == own_process_id()) return false;
    // A window on another workspace can't be seen (or captured) now.
    if (auto desktop = first_cardinal(*x_, w, x_->atom(kWmDesktop));
        desktop && current_desktop && *desktop != kAllDesktops && *desktop != *current_desktop)
      return false;
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(x_->c(), xcb_get_geometry(x_->c(), w), nullptr));
    return geo && geo->width > 0 && geo->height > 0;
  }

  std::optional<std::string> entry_name(const WmClass& cls) {
    // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would share a
    // key. The instance can't contain one, as wm_class cuts it there.
    const std::string key = cls.instance + '\0' + cls.window_class;
    {
      MutexLock lock(mutex_);
      if (auto it = names_.find(key); it != names_.end()) return it->second;
    }
    // The lookup runs without the lock so that other workers aren't held up. Two threads may both
    // look up the same key; emplace then keeps the first entry. A missing name is stored too, so
    // it isn't searched for again.
    auto name = desktop_entry_name(dirs_, cls.instance, cls.window_class);
    MutexLock lock(mutex_);
    names_.emplace(key, name);
    return name;
  }

  std::shared_ptr<XConnection> x_;
  // Filled by the constructor and const from then on, so it is read without the mutex.
  const std::vector<fs::path> dirs_;
  Mutex mutex_;
  std::map<std::string, std::optional<std::string>> names_ TESSARON_GUARDED_BY(mutex_);
};

class ScreenSource final : public FrameSource {
 public:
  ScreenSource(std::shared_ptr<XConnection> x, std::uint64_t handle) : x_(std::move(x)), handle_(handle) {}
  // A monitor that can't be found ends the source with gone(), while a failed read of its pixels
  // only skips this frame and leaves the next grab free to succeed.
  FrameGrab grab() override {
    auto m = find_monitor(*x_, handle_);
    if (!m) return FrameGrab::gone();
    auto image = capture_monitor(*x_, *m, &shm_);
    if (!image) return FrameGrab::skip();
    return FrameGrab::frame(std::move(*image));
  }
  std::optional<std::uint32_t> owner_pid() override { return std::nullopt; }

 private:
  std::shared_ptr<XConnection> x_;
  std::uint64_t handle_;
  // Declared after x_ and therefore destroyed first, which its destructor needs to detach over a
  // live connection.
  std::unique_ptr<ShmSegment> shm_;
};

class WindowSource final : public FrameSource {
 public:
  WindowSource(std::shared_ptr<XConnection> x, xcb_window_t w) : x_(std::move(x)), window_(w) {}
  // Missing attributes mean that the window is closed, so the answer is gone(). A minimised window
  // or a failed capture gives skip(), and the stream can go on once the window is shown again.
  FrameGrab grab() override {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(x_->c(), xcb_get_window_attributes(x_->c(), window_), nullptr));
    if (!attrs) return FrameGrab::gone();
    if (minimised(*x_, window_)) return FrameGrab::skip();
    auto image = capture_window(*x_, window_, &shm_);
    if (!image) return FrameGrab::skip();
    return FrameGrab::frame(std::move(*image));
  }
  std::optional<std::uint32_t> owner_pid() override { return window_pid_of(*x_, window_); }

 private:
  std::shared_ptr<XConnection> x_;
  xcb_window_t window_;
  // Must stay below x_: members are destroyed in reverse order, and the segment still uses the
  // connection.
  std::unique_ptr<ShmSegment> shm_;
};

class X11Backend final : public CaptureBackend {
 public:
  // Each call opens its own connection, shared by the short-lived facility and the returned
  // source, which keeps it alive. The id is matched against a fresh listing, so a window that
  // can_be_seen refuses can't be opened by its number either. Null covers both a failed connection
  // and an unknown id.
  std::unique_ptr<FrameSource> open(const SourceId& id) override {
    auto x = XConnection::open();
    if (!x) return nullptr;
    X11Facility facility(*x);
    if (id.kind == SourceKind::Screen) {
      auto monitors = facility.list_monitors();
      if (!monitors) return nullptr;
      for (std::uint64_t m : *monitors)
        if (static_cast<std::uint32_t>(m) == id.number) return std::make_unique<ScreenSource>(*x, m);
      return nullptr;
    }
    auto windows = facility.list_windows();
    if (!windows) return nullptr;
    for (std::uint64_t w : *windows)
      if (static_cast<std::uint32_t>(w) == id.number)
        return std::make_unique<WindowSource>(*x, static_cast<xcb_window_t>(w));
    return nullptr;
  }
};

}  // namespace

// The connection made here is shared by all threads that use the returned facility, and closes
// when the last owner lets go.
Result<std::shared_ptr<CaptureFacility>> open_capture_facility() {
  auto x = XConnection::open();
  if (!x) return fail(x.error());
  return std::shared_ptr<CaptureFacility>(std::make_shared<X11Facility>(std::move(*x)));
}

std::shared_ptr<CaptureBackend> make_capture_backend() { return std::make_shared<X11Backend>(); }

}  // namespace tessaron::capture
