#pragma once
// The updater window: a small frameless window of its own whose built-in
// page shows the last update state (pushed by push_updater_state in
// shell/updates.h), and what the handler does with that page's messages.
// Everything here runs on the UI thread, inside the event handler.
#include <cstdint>
#include <string_view>

#include "shell/interfaces.h"
#include "shell/shell_event.h"
#include "shell/shell_state.h"

namespace tessaron {

// The open updater window (ShellState::updater, at most one): the native
// window, its web view and the view's callbacks, released together by
// close_helper_window.
using UpdaterWindow = HelperWindow;

inline constexpr std::string_view kUpdaterTitle = "Tessaron Updater";
inline constexpr std::string_view kUpdaterBase = "app://updater/";
inline constexpr std::uint32_t kUpdaterBackground = 0x1e1f22;

// The window's client area in physical pixels: 380 x 470 logical at the
// main window's scale, centred on the main window, or at the primary
// monitor's scale centred on it while the main window is hidden or
// minimised (updater_on_primary_monitor).
PhysicalRect updater_window_rect(const Window& main);
bool updater_on_primary_monitor(const Window& main);

// Opens the window unless one is open (that one stays as it is). A window
// that can't be made is logged and leaves the slot empty; the caller sees
// no error either way.
void open_updater_window(ShellState& state);

// The main window moved or changed size: an updater window opened before
// the main window was placed is centred on it again.
void place_updater_window(ShellState& state);

// Closes the window and remembers that the user put the update aside.
void dismiss_updater_window(ShellState& state);

// One message of the updater page. A body that is not JSON or whose type is
// not one of the page's is ignored.
void handle_updater_message(ShellState& state, const ev::UpdaterMessage& message, LoopControl& control);

}  // namespace tessaron
