/*
 * Turns a saved window rectangle into a size and position that fit the screens present now, and
 * keeps the main window's settings, page and memory use in step with its state. Placement picks a
 * target screen, bounds the size by it, and only then moves the position inside, since the move
 * depends on the final size. Saving goes the other way, from physical pixels to the
 * scale-independent floats that placement reads back. Hiding to the tray is decided from the
 * shared shell state, and the web view's memory level follows from the visibility that results.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "shell/bridge.h"

namespace tessaron {
namespace {

// Without any screen to measure, no side may pass this.
constexpr double kLargestSideWithoutScreens = 4096;

// The part of a window's top that must lie on a screen for its saved
// position to count: where the title and the window buttons are.
constexpr double kTitleWidth = 200, kTitleHeight = 40, kTitleMinWidth = 50, kTitleMinHeight = 20;

double overlap(double a, double a_len, double b, double b_len) {
  return std::max(0.0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

// Measures a strip at most 200 wide, not the whole window. On a screen spanning 0 to 1920, a wide
// window at x = 1850 shows 70 of its strip and counts; at x = 1880 it shows 40, under the 50
// needed, and doesn't. On equal areas the earlier screen wins. The result points into `screens`.
const ScreenArea* screen_under_title(double x, double y, double width, const std::vector<ScreenArea>& screens) {
  const double title_width = std::clamp(width, 1.0, kTitleWidth);
  const ScreenArea* best = nullptr;
  double best_area = 0;
  for (const ScreenArea& screen : screens) {
    const double ow = overlap(x, title_width, screen.x, screen.width);
    const double oh = overlap(y, kTitleHeight, screen.y, screen.height);
    if (ow < std::min(kTitleMinWidth, title_width) || oh < kTitleMinHeight) continue;
    if (ow * oh > best_area) {
      best = &screen;
      best_area = ow * oh;
    }
  }
  return best;
}

// Inside [low, high - length], or at `low` when the length doesn't fit.
double keep_inside(double value, double length, double low, double span) {
  // The outer max makes `low` win when the length doesn't fit: 1000 in a span of 800 from 0 gives
  // min(value, -200), then 0, so the top left corner stays on the screen.
  return std::max(low, std::min(value, low + span - length));
}

int whole(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

namespace {

// The saved rectangle raised to the smallest size and kept inside the
// screen that holds most of its title area; one whose title area lies on
// no screen is left to the window manager, or with `centre_when_off`
// centred on the primary screen.
WindowPlacement place_on_screens(const std::optional<std::array<float, 4>>& saved,
                                 const std::vector<ScreenArea>& screens, int min_width, int min_height,
                                 bool centre_when_off) {
  // The first screen, unless a later one is primary; null only when the list is empty.
  const ScreenArea* target = nullptr;
  for (const ScreenArea& screen : screens)
    if (target == nullptr || (screen.primary && !target->primary)) target = &screen;
  double width = kMainWindowWidth, height = kMainWindowHeight;
  std::optional<std::pair<double, double>> position;
  if (saved) {
    const auto& [x, y, w, h] = *saved;
    // NaN fails every comparison and so takes the minimum.
    width = w >= min_width ? w : min_width;
    height = h >= min_height ? h : min_height;
    if (std::isfinite(x) && std::isfinite(y)) {
      if (const ScreenArea* under = screen_under_title(x, y, width, screens)) {
        target = under;
        position.emplace(x, y);
      }
    }
  }
  // The minimum wins over a screen smaller than it, so the window may then overhang. An infinite
  // saved size passes the minimum test above and is cut here.
  const double max_width = target ? std::max<double>(target->width, min_width) : kLargestSideWithoutScreens;
  const double max_height = target ? std::max<double>(target->height, min_height) : kLargestSideWithoutScreens;
  width = std::min(width, max_width);
  height = std::min(height, max_height);
  WindowPlacement placement{whole(width), whole(height), std::nullopt};
  if (!position && centre_when_off && target)
    position.emplace(target->x + (target->width - width) / 2, target->y + (target->height - height) / 2);
  // With a 1000 wide window on a 1920 wide screen at 0, a saved x of 1850 becomes 920.
  if (position && target) {
    placement.position.emplace(whole(keep_inside(position->first, width, target->x, target->width)),
                               whole(keep_inside(position->second, height, target->y, target->height)));
  }
  return placement;
}

}  // namespace

WindowPlacement refit_window(const std::array<float, 4>& now, const std::vector<ScreenArea>& screens, int min_width,
                             int min_height) {
  return place_on_screens(now, screens, min_width, min_height, true);
}

WindowPlacement place_main_window(const std::optional<std::array<float, 4>>& saved,
                                  const std::vector<ScreenArea>& screens) {
  return place_on_screens(saved, screens, kMainWindowMinWidth, kMainWindowMinHeight, false);
}

void save_window_geometry(const Window& window, Settings& settings) {
  if (window.is_minimized() || window.is_fullscreen()) return;
  settings.maximized = window.is_maximized();
  // The last normal rectangle stays in the settings, as the maximized one would replace the size
  // to go back to.
  if (settings.maximized) return;
  double s = window.scale_factor();
  // Written as a negation so that NaN is caught as well as zero and negative factors.
  if (!(s > 0)) s = 1.0;
  PhysicalPosition outer = window.outer_rect().position;
  PhysicalSize inner = window.inner_rect().size;
  settings.window = std::array<float, 4>{static_cast<float>(outer.x / s), static_cast<float>(outer.y / s),
                                         static_cast<float>(inner.width / s), static_cast<float>(inner.height / s)};
}

// Returns false when the window was only hidden. The geometry is read and saved before hiding, on
// both paths.
bool close_main_window(Window& window, Settings& settings, bool may_hide, const SettingsSaver& save) {
  save_window_geometry(window, settings);
  save(settings);
  if (may_hide) {
    window.set_visible(false);
    return false;
  }
  return true;
}

void show_main_window(Window& window) {
  window.set_visible(true);
  if (window.is_minimized()) window.set_minimized(false);
  window.set_focus();
}

void focus_main_window(Window& window) {
  if (window.is_minimized()) window.set_minimized(false);
  window.set_focus();
}

Json titlebar_state(const Window& window) {
  return Json{
      {"fullscreen", window.is_fullscreen()}, {"maximized", window.is_maximized()}, {"focused", window.is_focused()}};
}

std::optional<ResizeEdge> resize_edge_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
      {"North", ResizeEdge::North},         {"South", ResizeEdge::South},         {"East", ResizeEdge::East},
      {"West", ResizeEdge::West},           {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
      {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest},
  };
  for (const auto& [text, edge] : kEdges)
    if (text == name) return edge;
  return std::nullopt;
}

// The null test must come first, as the last test calls through `tray`.
bool may_hide_to_tray(const ShellState& state) {
  return state.tray != nullptr && state.settings.minimize_to_tray && state.tray->host_present();
}

void update_memory_target(ShellState& state, bool low) {
  if (low == state.memory_low) return;
  state.memory_low = low;
  state.webview->set_memory_low(low);
}

void after_main_window_change(ShellState& state) {
  MainWindow& window = *state.window;
  send_to_page(*state.webview, PageChannel::Titlebar, titlebar_state(window));
  // A minimised window goes to the tray; it stays minimised while hidden,
  // so "Open" restores it.
  if (may_hide_to_tray(state) && window.is_minimized() && window.is_visible()) window.set_visible(false);
  // Read after the possible hide above, so a window just sent to the tray counts as hidden; active
  // media keeps the level normal even then.
  bool low = (window.is_minimized() || !window.is_visible()) && !state.media_active;
  update_memory_target(state, low);
}

}  // namespace tessaron
