/*
 * Opens, places and closes the updater window and carries out what its page asks for. The window
 * lives in state.updater, and its rectangle is worked out from the main window, which must exist
 * by then. Page messages arrive as JSON text, and their type picks either a window action here or
 * one of the update steps in shell/updates.h.
 */
#include "shell/updater_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "assets/assets.h"
#include "core/log.h"
#include "shell/geometry.h"
#include "shell/helper_window.h"
#include "shell/updates.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";
constexpr double kLogicalWidth = 380;
constexpr double kLogicalHeight = 470;

// start + (extent - size) / 2, the half rounded toward zero.
std::int32_t centred(std::int32_t start, std::uint32_t extent, std::uint32_t size) {
  // Signed 64-bit arithmetic keeps a window larger than its reference from wrapping: start 100,
  // extent 300 and size 380 give 100 + (-80) / 2 = 60.
  const std::int64_t v = std::int64_t{start} + (std::int64_t{extent} - std::int64_t{size}) / 2;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string updater_page() { return std::string(required_asset("updater.html")); }

}  // namespace

// Decides both the rectangle and the spec's on_primary_monitor flag, so the two agree.
bool updater_on_primary_monitor(const Window& main) { return !main.is_visible() || main.is_minimized(); }

PhysicalRect updater_window_rect(const Window& main) {
  double scale = main.scale_factor();
  PhysicalRect reference;
  if (updater_on_primary_monitor(main)) {
    // The window opens there, so it takes that monitor's scale.
    if (auto monitor = main.primary_monitor()) {
      // With no primary monitor reported, the main window's scale stays in use.
      reference = monitor->rect;
      scale = monitor->scale_factor;
    }
  } else {
    reference = main.outer_rect();
  }
  // Sized only now, since the branch above may have replaced the scale.
  const PhysicalSize size{physical_extent(kLogicalWidth, scale), physical_extent(kLogicalHeight, scale)};
  return PhysicalRect{{centred(reference.position.x, reference.size.width, size.width),
                       centred(reference.position.y, reference.size.height, size.height)},
                      size};
}

void open_updater_window(ShellState& state) {
  if (state.updater) return;
  HelperWindowSpec spec;
  spec.kind = WindowKind::Updater;
  spec.title = std::string(kUpdaterTitle);
  spec.rect = updater_window_rect(*state.window);
  spec.on_primary_monitor = updater_on_primary_monitor(*state.window);
  spec.owned_by_main = false;
  spec.frameless = true;
  spec.resizable = false;
  spec.html = updater_page();
  spec.base_url = std::string(kUpdaterBase);
  spec.background = kUpdaterBackground;
  auto window = state.windows->open_helper_window(spec, state.proxy);
  if (!window) {
    LOG_WARN(kTarget, "the updater window didn't open: {}", window.error());
    return;
  }
  // The slot is filled only on success, so a failed opening can be tried again.
  state.updater = std::move(*window);
  // Before the window manager has placed a shown main window its rectangle
  // is not where it will be (the top-left corner of the screen).
  const Window& main = *state.window;
  state.updater_follows_main = main.is_visible() && !main.is_minimized() && !main.is_placed();
  state.updater->set_focus();
}

void place_updater_window(ShellState& state) {
  // The flag is cleared after the move, so the call that first finds the main window placed still
  // centres the updater on its final rectangle.
  if (!state.updater || !state.updater_follows_main) return;
  state.updater->set_inner_rect(updater_window_rect(*state.window));
  if (state.window->is_placed()) state.updater_follows_main = false;
}

// The mark keeps a later Downloading state from opening the window again; a manual check clears
// it.
void dismiss_updater_window(ShellState& state) {
  close_helper_window(state.updater);
  state.update_dismissed = true;
}

void handle_updater_message(ShellState& state, const ev::UpdaterMessage& message, LoopControl& control) {
  const std::optional<Json> body = json_parse(message.body);
  if (!body || !body->is_object()) return;
  const auto type_it = body->find("type");
  if (type_it == body->end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "drag") {
    if (state.updater) state.updater->start_drag();
  } else if (type == "ready") {
    // The page asks for the state once it can show it; a push made before it defined
    // window.__updater did nothing.
    push_updater_state(state);
  } else if (type == "close" || type == "later") {
    dismiss_updater_window(state);
  } else if (type == "retry") {
    start_manual_update_check(state);
  } else if (type == "install") {
    if (!state.staged_update) return;
    const Status installed = install_and_restart(state);
    if (installed) {
      // On success the window isn't updated any more: the loop ends, and start_installed_update
      // takes over from there.
      control.exit(0);
      return;
    }
    show_update_failure(state, installed.error());
  } else if (type == "download") {
    // The window closes even when no download address is known.
    if (state.update_download_url) (void)state.services.open_external(*state.update_download_url);
    dismiss_updater_window(state);
  }
}

}  // namespace tessaron
