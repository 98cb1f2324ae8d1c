#include "shell/window_state.h"

#include <array>
#include <utility>

#include "shell/bridge.h"

namespace tessaron {

void save_window_geometry(const Window& window, Settings& settings) {
  if (window.is_minimized() || window.is_fullscreen()) return;
  settings.maximized = window.is_maximized();
  if (settings.maximized) return;
  double s = window.scale_factor();
  if (!(s > 0)) s = 1.0;
  PhysicalPosition outer = window.outer_rect().position;
  PhysicalSize inner = window.inner_rect().size;
  settings.window = std::array<float, 4>{static_cast<float>(outer.x / s), static_cast<float>(outer.y / s),
                                         static_cast<float>(inner.width / s), static_cast<float>(inner.height / s)};
}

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
  return Json{{"fullscreen", window.is_fullscreen()},
              {"maximized", window.is_maximized()},
              {"focused", window.is_focused()}};
}

std::optional<ResizeEdge> resize_edge_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
      {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
      {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
      {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
      {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest},
  };
  for (const auto& [text, edge] : kEdges)
    if (text == name) return edge;
  return std::nullopt;
}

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
  bool low = (window.is_minimized() || !window.is_visible()) && !state.media_active;
  update_memory_target(state, low);
}

}  // namespace tessaron
