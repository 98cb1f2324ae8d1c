#pragma once
// The screen-share picker and the page's share requests: the switch that
// turns our own picker on, the picker page's configuration, the picker
// window and its placement, the "capture-sources" thread that feeds it, and
// the handler's steps for "capture:pick", "capture:cancel", "capture:failed",
// the picker page's messages and its source lists. Everything here runs on
// the UI thread except the source lister.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/settings.h"
#include "shell/event_proxy.h"
#include "shell/interfaces.h"
#include "shell/shell_state.h"

namespace tessaron {

// True unless TESSARON_SYSTEM_PICKER is exactly "1" (then the web view's own
// picker serves). Read at each call.
bool own_picker_enabled();

// One camera for the picker's Devices tab.
struct CaptureDevice {
  std::string id;     // at most 200 characters
  std::string label;  // at most 120 characters
  bool operator==(const CaptureDevice&) const = default;
};

// The picker's starting values.
struct SharePrefs {
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  bool audio = false;
  bool operator==(const SharePrefs&) const = default;
};

// The picker's tiles that open the system's dialog (a Wayland session's
// portal): one for its screens, one for its windows.
struct PortalTiles {
  bool screen = false;
  bool window = false;
  bool operator==(const PortalTiles&) const = default;
};

// What the picker page receives as window.__TESSARON_PICKER.
struct PickerConfig {
  bool audio_supported = true;
  std::vector<CaptureDevice> devices;  // at most 32
  std::string platform = "linux";
  std::optional<PortalTiles> portal;  // none: no such tiles (X11)
  SharePrefs prefs;
  bool requested_audio = false;
  bool operator==(const PickerConfig&) const = default;
};

// The configuration for the page's "capture:pick" body and the saved
// settings: the saved share values once the person chose them, else the
// request's quality where it has one.
PickerConfig picker_config(const Json& pick, const Settings& settings);
// The compact object with its keys in byte order.
Json picker_config_json(const PickerConfig& config);
// "window.__TESSARON_PICKER = {...};"
std::string picker_init_script(const PickerConfig& config);

// The picker's place: centred on the main window's client area (its
// top-left corner and size, physical) 24 logical pixels inside each edge,
// between 360 x 320 and 732 x 592 logical pixels at `scale`.
PhysicalRect picker_window_rect(const PhysicalRect& main_client, double scale);

// Opens the picker over `main` with the built-in page. Fails with the window
// shell's or the web view's error text.
Result<PickerWindow> open_picker_window(WindowFactory& windows, const Window& main, const PickerConfig& config,
                                        std::uint64_t generation, bool requested_audio, EventProxy proxy);

// The picker page's source list as JSON text, with thumbnails of the given
// width or without any. Blocks while it lists.
using SourceListJson = std::function<std::string(std::optional<std::uint32_t> thumbnail_width)>;

// The body of "capture-sources": while `open` holds, lists the sources
// (without thumbnails first, then with thumbnails 320 wide) and posts each
// list as CaptureSources of `generation`; after each list with thumbnails it
// calls `pause` (about 100 ms) 40 times, checking `open` before each.
void source_lister_loop(const EventProxy& proxy, const std::atomic<bool>& open, std::uint64_t generation,
                        const SourceListJson& list, const std::function<void()>& pause);
// Starts that loop on a detached thread "capture-sources"; when that thread
// can't start, no list comes and the page keeps its loading tiles.
void spawn_source_lister(EventProxy proxy, std::shared_ptr<std::atomic<bool>> open, std::uint64_t generation,
                         SourceListJson list);

// The payload of the main page's channel "capture".
namespace capture_answer {
// Use the web view's own picker.
struct Fallback {
  bool operator==(const Fallback&) const = default;
};
// "busy", "cancelled" or "unknown".
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct Camera {
  std::string device;
  std::uint32_t fps = 30;
  std::uint32_t height = 720;
  bool operator==(const Camera&) const = default;
};
struct Stream {
  bool audio = false;
  std::uint32_t fps = 30;
  std::uint32_t height = 0;  // the output size
  std::string kind;          // "window" or "screen"
  std::string name;
  std::uint16_t port = 0;
  std::string ticket;
  std::uint32_t width = 0;
  bool operator==(const Stream&) const = default;
};
}  // namespace capture_answer

using CaptureAnswer =
    std::variant<capture_answer::Fallback, capture_answer::Refused, capture_answer::Camera, capture_answer::Stream>;

// The compact object with its keys in byte order.
Json capture_answer_json(const CaptureAnswer& answer);

// Handler steps (UI thread).

// The main page's "capture:pick": answers "busy" while a picker or the
// system's dialog is open and the fallback when our picker is off or can't
// be had; else starts the stream service on first use and opens the picker,
// whose end answers later.
void handle_capture_pick(ShellState& state, const Json& body);
// The main page's "capture:cancel": closes an open picker or gives up the
// system's open dialog, and answers "cancelled"; nothing without either.
void handle_capture_cancel(ShellState& state);
// The main page's "capture:failed": logs its reason and lets the web view's
// capture that the page asks for next through.
void handle_capture_failed(ShellState& state, const Json& body);
// A message of the picker page; ignored while no picker is open.
void handle_picker_message(ShellState& state, const std::string& text);
// A source list: into the picker of its opening, else dropped.
void handle_capture_sources(ShellState& state, const ev::CaptureSources& sources);
// The portal's offer: kept for the pickers opened from now on.
void handle_portal_offer(ShellState& state, const ev::PortalOffer& offer);
// The end of the system's dialog: the waiting share's answer (a stream, or
// "cancelled" when the person cancelled or the dialog failed); a source that
// no share waits for any more is discarded.
void handle_portal_share(ShellState& state, const ev::PortalShare& share);
// The picker window's close request (Alt+F4): closes it and answers
// "cancelled"; the main window stays where it is.
void handle_picker_close_request(ShellState& state);
// After the main window moved, resized or changed focus: the open picker
// follows it, without being activated.
void follow_main_window(ShellState& state);

}  // namespace tessaron
