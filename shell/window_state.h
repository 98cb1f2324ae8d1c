#pragma once
// The main window's state: saved geometry, showing and hiding, the title-bar
// state for the page, the web view's memory target and the resize edges the
// page may ask for. UI thread only.
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/settings.h"
#include "shell/interfaces.h"
#include "shell/shell_state.h"

namespace tessaron {

using SettingsSaver = std::function<void(const Settings&)>;

// The main window's inner size when nothing is saved, and its minimum.
inline constexpr int kMainWindowWidth = 1280;
inline constexpr int kMainWindowHeight = 800;
inline constexpr int kMainWindowMinWidth = 940;
inline constexpr int kMainWindowMinHeight = 560;

// A screen's area for windows (without panels), in logical pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// Where the main window opens, in logical pixels: its inner size, and its
// outer position, or none for the window manager's choice.
struct WindowPlacement {
  int width = kMainWindowWidth;
  int height = kMainWindowHeight;
  std::optional<std::pair<int, int>> position;
  bool operator==(const WindowPlacement&) const = default;
};

// The saved rectangle raised to the minimum size, then kept inside the
// screen it lands on: the screen that holds most of its title area, else
// the primary one (whose area also bounds the default size). A position
// whose title area lies on no screen is left to the window manager. The
// minimum wins over a screen smaller than it.
WindowPlacement place_main_window(const std::optional<std::array<float, 4>>& saved,
                                  const std::vector<ScreenArea>& screens);

// Where an open window goes once the monitors changed (one went away with
// it): `now` is its outer position and inner size in logical pixels. The
// rule of place_main_window, with the given smallest size, except that a
// window whose title area lies on no monitor is centred on the primary one
// rather than left where it is. No position without any monitor.
WindowPlacement refit_window(const std::array<float, 4>& now, const std::vector<ScreenArea>& screens, int min_width,
                             int min_height);

// Copies the window's geometry into `settings` (not to disk). Does nothing
// while the window is minimised or in full screen; while maximised only
// `maximized` changes, so `window` keeps the restore rectangle.
void save_window_geometry(const Window& window, Settings& settings);

// The main window's close: saves the geometry and the settings, then hides
// the window when `may_hide`. Answers true when the program must exit.
bool close_main_window(Window& window, Settings& settings, bool may_hide, const SettingsSaver& save);

// Shows the window, restores it when minimised and brings it forward.
void show_main_window(Window& window);

// Restores and focuses the window without showing a hidden one.
void focus_main_window(Window& window);

// {"focused", "fullscreen", "maximized"} of the window.
Json titlebar_state(const Window& window);

// The resize edge named by the page ("North", "SouthEast", ...), or none.
std::optional<ResizeEdge> resize_edge_from_name(std::string_view name);

// Whether the main window's close may hide it instead of ending the program.
bool may_hide_to_tray(const ShellState& state);

// Stores `low` and tells the web view when it differs from the last level.
void update_memory_target(ShellState& state, bool low);

// The steps after the main window was resized, moved or changed focus.
void after_main_window_change(ShellState& state);

}  // namespace tessaron
