#pragma once
// The small interfaces through which the event handler drives the windows,
// web views, tray and notifications. shell/qt/ implements them one to one;
// unit tests use recording fakes. No Qt type appears here.
//
// Every call is made on the UI thread. Operations ask the window shell for
// something and report nothing back: the handler ignores their results and
// changes its own state regardless.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/service.h"
#include "core/json.h"
#include "core/result.h"
#include "core/settings.h"
#include "shell/event_proxy.h"
#include "shell/offline_page.h"
#include "shell/shell_event.h"

namespace tessaron {

using WindowId = std::uint64_t;

// Geometry. Physical values are device pixels; logical = physical / scale.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct Monitor {
  std::string name;
  PhysicalRect rect;
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// Where a system resize drag starts (the window shell's edges).
enum class ResizeEdge : std::uint8_t { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// What every window of the system offers.
class Window {
 public:
  virtual ~Window() = default;

  virtual WindowId id() const = 0;
  virtual void set_title(const std::string& title) = 0;

  virtual bool is_visible() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool is_minimized() const = 0;
  virtual void set_minimized(bool minimized) = 0;  // false restores
  virtual bool is_maximized() const = 0;
  virtual void set_maximized(bool maximized) = 0;  // false restores
  // Borderless or exclusive full screen.
  virtual bool is_fullscreen() const = 0;
  // true: borderless full screen on the monitor the window is on.
  virtual void set_fullscreen(bool fullscreen) = 0;
  // The focus as last reported by the window shell (false before any report).
  virtual bool is_focused() const = 0;
  // Brings the window to the foreground and gives it the keyboard focus.
  virtual void set_focus() = 0;
  // The window manager has placed the shown window (it is on the screen),
  // so its rectangles are where it really is.
  virtual bool is_placed() const = 0;

  virtual double scale_factor() const = 0;
  // The client area: its top-left corner on the screen and its size.
  virtual PhysicalRect inner_rect() const = 0;
  // The outer window, frame included.
  virtual PhysicalRect outer_rect() const = 0;
  // Moves the window and sets its client size without activating it or
  // changing its stacking order.
  virtual void set_inner_rect(const PhysicalRect& rect) = 0;

  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::vector<Monitor> monitors() const = 0;
};

// The main window: a Window that the page can move and resize by hand.
class MainWindow : public Window {
 public:
  // A system move drag from the cursor position.
  virtual void start_drag() = 0;
  // A system resize drag from `edge`.
  virtual void start_resize(ResizeEdge edge) = 0;
};

// A web view of one of the windows.
class WebView {
 public:
  virtual ~WebView() = default;

  // Starts loading `url`; fails only when the view refuses the address.
  virtual Status load_url(const std::string& url) = 0;
  // Shows `html` as a document whose base address is `base_url`
  // ("app://offline/", "app://picker/", "app://updater/").
  virtual void load_html(const std::string& html, const std::string& base_url) = 0;
  // Evaluates `script` in the page's main world without waiting for a
  // result. Fails when the page cannot be reached (its process is gone).
  virtual Status run_script(const std::string& script) = 0;
  virtual void set_zoom(double factor) = 0;
  // The engine's memory usage target: low or normal.
  virtual void set_memory_low(bool low) = 0;
  virtual void open_devtools() = 0;
};

// A built-in helper window (picker, updater) with its own web view.
class HelperWindow : public Window {
 public:
  virtual WebView& web_view() = 0;
  // A system move drag from the cursor position (the pages draw their own
  // top bar); a refusal is ignored.
  virtual void start_drag() = 0;
};

// What a helper window is opened with.
struct HelperWindowSpec {
  WindowKind kind = WindowKind::Picker;  // Picker or Updater
  std::string title;
  PhysicalRect rect;           // client area, physical pixels
  bool owned_by_main = false;  // stays over the main window, hides with it
  // `rect` is on the primary monitor and at its scale, not the main
  // window's: the window is put on that monitor before its rect is set.
  bool on_primary_monitor = false;
  std::string html;                     // the built-in page
  std::string base_url;                 // "app://picker/" or "app://updater/"
  std::string init_script;              // runs before the page's scripts ("" for none)
  bool frameless = false;               // no system frame (and, when owned, no taskbar button)
  bool resizable = true;                // false: the size stays `rect`'s
  std::uint32_t background = 0x313338;  // opaque RGB
};

// Creates helper windows (the loop target). Their page messages are posted
// as ShellEvent PickerMessage or UpdaterMessage, by kind, through `proxy`.
class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  // Fails with the window shell's or the web view's error text.
  virtual Result<std::unique_ptr<HelperWindow>> open_helper_window(const HelperWindowSpec& spec, EventProxy proxy) = 0;
};

// The notification-area icon and menu. Releasing it removes the icon.
class Tray {
 public:
  virtual ~Tray() = default;
  // The "update" item's text, then its enabled state.
  virtual void menu_item_set_text_enabled(const std::string& text, bool enabled) = 0;
  // The icon's tooltip; a failure is ignored.
  virtual void set_tooltip(const std::string& text) = 0;
  // The "keep" check mark (minimise and close to the tray).
  virtual void set_check_item(bool checked) = 0;
  // The "autostart" check mark (start at sign-in).
  virtual void set_optional_check_item(bool checked) = 0;
  // Whether a tray host shows the icon right now: the host can go away
  // after the icon was made, and a window hidden then has no way back.
  virtual bool host_present() const { return true; }
};

// Builds the tray: its clicks post ShellEvent Tray through `proxy`. Fails
// with a sentence when there is no tray host or the icon can't be made.
using TrayBuilder = std::function<Result<std::unique_ptr<Tray>>(EventProxy proxy, const std::string& version,
                                                                bool keep_checked, bool autostart_checked)>;

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification from a thread of its own and returns at once.
  // A click, where the facility reports one, posts NotificationClicked with
  // `id` through `proxy`.
  virtual void spawn_notification(const std::string& id, const std::string& title, const std::string& body,
                                  EventProxy proxy) = 0;
};

// What the system's screen-cast dialog is asked for.
enum class PortalSourceKind : std::uint8_t { Screen, Window };

// The desktop's screen-cast portal (Wayland sessions): its own dialog picks
// the screen or window.
class ScreenCastPortal {
 public:
  virtual ~ScreenCastPortal() = default;
  // Starts the system's dialog for one source of `kind` and returns at once;
  // its end, also a timeout, comes as PortalShare of `request` through `proxy`.
  virtual void choose(std::uint64_t request, PortalSourceKind kind, bool cursor_embedded, EventProxy proxy) = 0;
  // Ends a source that the dialog registered and nobody took (its session
  // closes with it).
  virtual void discard(const std::string& source_id) = 0;
};

// Time, injected so that tests control it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The system clock.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The event loop's control. Each handler call leaves the loop waiting unless
// it asks for exit; after exit the loop runs the handler's loop-end step
// once and no further event is handled.
class LoopControl {
 public:
  virtual ~LoopControl() = default;
  virtual void exit(int code) = 0;
};

// Operations of other modules, injected so that the handler can be tested
// alone. Nothing has a default: every member must be set, and start-up
// checks that (unset_shell_services).
struct ShellServices {
  // Start at sign-in: the current state (an error counts as off) and the change.
  std::function<bool()> autostart_enabled;
  std::function<Status(bool enabled)> set_autostart;
  // Hands a URL that the external-link rule accepts to the default program;
  // does nothing for any other URL. Logs its own failures.
  std::function<Status(const std::string& url)> open_external;
  // The page URL that a deep link leads to under `origin`, or none.
  std::function<std::optional<std::string>(std::string_view origin, std::string_view link)> deep_link_url;
  // Writes the whole settings record; failures are the saver's business.
  std::function<void(const Settings& settings)> save_settings;
  // Removes the running marker, so the next start sees a clean exit.
  std::function<void()> clear_running_marker;
  // Starts one connectivity check that posts Connectivity.
  std::function<void(const std::string& origin, EventProxy proxy)> spawn_connectivity_check;
  // The offline page's HTML, with window buttons or without.
  std::function<std::string(bool window_buttons, OfflineReason reason)> offline_page;
  TrayBuilder build_tray;
  // Screen sharing: starts the stream service that admits only
  // `allowed_origin`, registers one share with it, and starts a picker's
  // "capture-sources" thread, which posts CaptureSources of `generation`
  // while `open` holds.
  std::function<Result<capture::CaptureService>(const std::string& allowed_origin)> start_capture_service;
  std::function<capture::StreamTicket(const capture::CaptureService& service, const capture::ShareRequest& request)>
      register_share;
  // With `screens` false the list leaves the screens out (the portal offers
  // them instead).
  std::function<void(EventProxy proxy, std::shared_ptr<std::atomic<bool>> open, std::uint64_t generation, bool screens)>
      spawn_source_lister;
};

// The names of the members of `services` that are not set; empty when all are.
std::vector<std::string_view> unset_shell_services(const ShellServices& services);

}  // namespace tessaron
