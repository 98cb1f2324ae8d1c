#pragma once
// The event handler: the one function through which the UI thread's event
// loop hands every loop event to the shell. It owns ShellState and is the
// only code that touches the windows, web views and tray.
#include <variant>

#include "shell/interfaces.h"
#include "shell/shell_event.h"
#include "shell/shell_state.h"

namespace tessaron {

// Loop events, as the window shell reports them.
struct LoopStarted {};
struct LoopEnded {};

enum class WindowEventKind : std::uint8_t { CloseRequested, Resized, Moved, FocusChanged, Other };

struct WindowEvent {
  WindowId window = 0;
  WindowEventKind kind = WindowEventKind::Other;
};

using LoopEvent = std::variant<LoopStarted, WindowEvent, ShellEvent, LoopEnded>;

// Handles one loop event on the UI thread, never re-entrantly. The loop
// calls it with LoopStarted once before anything else, then with window
// events and with every ShellEvent taken from the channel, in order, and
// with LoopEnded once after `control.exit()` was asked (the loop then closes
// the channel and ends the process).
void handle_event(ShellState& state, const LoopEvent& event, LoopControl& control);

// Whether every service and update hook of `state` is set; the failure
// names the ones that are not. The program checks this once before its
// loop starts.
Status check_shell_wiring(const ShellState& state);

}  // namespace tessaron
