#include "shell/handler.h"

#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "core/version.h"
#include "shell/activity_store.h"
#include "shell/bridge.h"
#include "shell/page_messages.h"
#include "shell/picker.h"
#include "shell/updater_window.h"
#include "shell/updates.h"
#include "shell/window_state.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";

void on_loop_started(ShellState& state) {
  LOG_INFO(kTarget, "window open, loading {}", state.start_url);
  bool autostart = state.services.autostart_enabled();
  auto tray =
      state.services.build_tray(state.proxy, std::string(kProductVersion), state.settings.minimize_to_tray, autostart);
  if (tray) {
    state.tray = std::move(*tray);
    return;
  }
  LOG_WARN(kTarget, "no tray icon: {}", tray.error());
  // Nothing else could bring a hidden window up.
  if (state.started_hidden) show_main_window(*state.window);
}

void on_loop_ended(ShellState& state) {
  state.tray.reset();
  state.services.clear_running_marker();
  // After the marker is gone, so the new process sees a clean exit.
  start_installed_update(state);
}

void on_window_event(ShellState& state, const WindowEvent& event, LoopControl& control) {
  if (state.picker && state.picker->window && event.window == state.picker->window->id()) {
    if (event.kind == WindowEventKind::CloseRequested) handle_picker_close_request(state);
    return;
  }
  if (state.updater && event.window == state.updater->id()) {
    if (event.kind == WindowEventKind::CloseRequested) dismiss_updater_window(state);
    return;
  }
  if (event.window != state.window_id) return;
  switch (event.kind) {
    case WindowEventKind::Resized:
    case WindowEventKind::Moved:
    case WindowEventKind::FocusChanged:
      after_main_window_change(state);
      follow_main_window(state);
      place_updater_window(state);
      break;
    case WindowEventKind::CloseRequested:
      if (close_main_window(*state.window, state.settings, may_hide_to_tray(state), state.services.save_settings))
        control.exit(0);
      break;
    case WindowEventKind::Other: break;
  }
}

void on_tray(ShellState& state, TrayAction action, LoopControl& control) {
  switch (action) {
    case TrayAction::Open: show_main_window(*state.window); break;
    case TrayAction::Autostart: {
      bool enabled = state.services.autostart_enabled();
      Status changed = state.services.set_autostart(!enabled);
      if (!changed) LOG_WARN(kTarget, "start with the system: {}", changed.error());
      // The mark shows the state read back, also when the change failed.
      if (state.tray) state.tray->set_optional_check_item(state.services.autostart_enabled());
      break;
    }
    case TrayAction::KeepInTray:
      state.settings.minimize_to_tray = !state.settings.minimize_to_tray;
      state.services.save_settings(state.settings);
      if (state.tray) state.tray->set_check_item(state.settings.minimize_to_tray);
      break;
    case TrayAction::Update: on_tray_update(state, control); break;
    case TrayAction::Quit:
      save_window_geometry(*state.window, state.settings);
      state.services.save_settings(state.settings);
      control.exit(0);
      break;
  }
}

void show_offline_page(ShellState& state, OfflineReason reason, std::string back) {
  state.offline = true;
  state.offline_back = std::move(back);
  state.webview->load_html(state.services.offline_page(state.titlebar == TitleBarMode::Overlay, reason),
                           std::string(kOfflineOrigin) + "/");
}

void on_connectivity(ShellState& state, bool reachable) {
  std::optional<std::string> failed = std::exchange(state.failed_load_back, std::nullopt);
  if (reachable && state.offline) {
    state.offline = false;
    const std::string back = std::exchange(state.offline_back, std::string());
    (void)state.webview->load_url(back.empty() ? state.start_url : back);
  } else if (!reachable && !state.offline) {
    show_offline_page(state, OfflineReason::Unreachable, std::string());
  } else if (reachable && failed) {
    // The service is up, yet the engine failed the page and shows its own
    // error page, which has no window buttons.
    show_offline_page(state, OfflineReason::PageFailed, std::move(*failed));
  }
}

void on_load_failed(ShellState& state, std::string back_url) {
  state.failed_load_back = std::move(back_url);
  state.services.spawn_connectivity_check(state.origin, state.proxy);
}

void on_streaming_programs(ShellState& state, std::vector<std::string> names) {
  if (!names.empty() && log::would_log(log::Level::Info)) {
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    LOG_INFO(kTarget, "streaming programs running: {}", joined);
  }
  state.streaming_programs = std::move(names);
  send_to_page(*state.webview, PageChannel::StreamerTools, streamer_tools_payload(state.streaming_programs));
}

// Every alternative has its own case and there is no catch-all, so a kind
// added to ShellEvent or LoopEvent without a case here does not compile.
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

void on_shell_event(ShellState& state, const ShellEvent& event, LoopControl& control) {
  std::visit(Overloaded{
                 [&](const ev::PageMessage& m) { handle_page_message(state, m, control); },
                 [&](const ev::PageTitle& t) {
                   bool blank = utf8::trim_white_space(t.title).empty();
                   state.window->set_title(blank ? std::string("Tessaron") : t.title);
                 },
                 [&](const ev::Connectivity& c) { on_connectivity(state, c.reachable); },
                 [&](const ev::LoadFailed& f) { on_load_failed(state, f.back_url); },
                 [&](const ev::Tray& a) { on_tray(state, a.action, control); },
                 [&](const ev::NotificationClicked& n) {
                   focus_main_window(*state.window);
                   send_to_page(*state.webview, PageChannel::Notification, Json{{"id", n.id}});
                 },
                 [&](const ev::Show& s) {
                   show_main_window(*state.window);
                   if (s.deep_link)
                     if (auto url = state.services.deep_link_url(state.origin, *s.deep_link))
                       (void)state.webview->load_url(*url);
                 },
                 [&](const ev::OpenExternal& o) { (void)state.services.open_external(o.url); },
                 [&](const ev::Navigate& nav) { (void)state.webview->load_url(nav.url); },
                 [&](const ev::GamesRunning& g) {
                   for (const Json& message : sync_game_activities(state.activities, g.games))
                     send_to_page(*state.webview, PageChannel::Activity, message);
                 },
                 [&](const ev::RichPresence& r) {
                   send_to_page(*state.webview, PageChannel::Activity, store_rpc_activity(state.activities, r.update));
                 },
                 [&](const ev::StreamingPrograms& p) { on_streaming_programs(state, p.names); },
                 [&](const ev::PickerMessage& pm) { handle_picker_message(state, pm.body); },
                 [&](const ev::Update& u) { handle_update_event(state, u.state); },
                 [&](const ev::UpdaterMessage& um) { handle_updater_message(state, um, control); },
                 [&](const ev::CaptureSources& cs) { handle_capture_sources(state, cs); },
                 [&](const ev::PortalOffer& o) { handle_portal_offer(state, o); },
                 [&](const ev::PortalShare& p) { handle_portal_share(state, p); },
             },
             event);
}

}  // namespace

Status check_shell_wiring(const ShellState& state) {
  std::vector<std::string_view> unset = unset_shell_services(state.services);
  for (std::string_view name : unset_update_hooks(state.update_hooks)) unset.push_back(name);
  if (unset.empty()) return {};
  std::string names;
  for (std::string_view name : unset) names += (names.empty() ? "" : ", ") + std::string(name);
  return fail("not wired: " + names);
}

void handle_event(ShellState& state, const LoopEvent& event, LoopControl& control) {
  std::visit(Overloaded{
                 [&](const LoopStarted&) { on_loop_started(state); },
                 [&](const WindowEvent& w) { on_window_event(state, w, control); },
                 [&](const ShellEvent& e) { on_shell_event(state, e, control); },
                 [&](const LoopEnded&) { on_loop_ended(state); },
             },
             event);
}

}  // namespace tessaron
