#pragma once
// ShellState: the event handler's application state, owned by the handler on
// the UI thread for the life of the process. Only the atomic update flag and
// the picker's open flag are shared with other threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/service.h"
#include "core/json.h"
#include "core/reports.h"
#include "core/settings.h"
#include "core/update/update_state.h"
#include "shell/activity_store.h"
#include "shell/event_proxy.h"
#include "shell/interfaces.h"
#include "shell/update_hooks.h"
#include "shell/webview_rules.h"

namespace tessaron {

// The open screen-share picker. Dropping it clears `open` first, so that the
// source lister and queued picker messages see it closed.
struct PickerWindow {
  std::unique_ptr<HelperWindow> window;
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t generation = 0;
  bool requested_audio = false;
  // Its tiles for the system's dialog (Wayland, as the portal offers).
  bool portal_screen = false;
  bool portal_window = false;

  PickerWindow() = default;
  PickerWindow(PickerWindow&&) = default;
  PickerWindow& operator=(PickerWindow&&) = default;
  ~PickerWindow() {
    if (open) open->store(false);
  }
};

// A share waiting for the system's dialog: what the picker chose for it.
struct PortalPick {
  std::uint64_t request = 0;
  std::string kind;  // "screen" or "window"
  std::string name;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  bool audio = false;
  bool operator==(const PortalPick&) const = default;
};

// How the main window's title bar is drawn: by the window manager, or by
// the page over a frameless window.
enum class TitleBarMode : std::uint8_t { Native, Overlay };

// What the updater page shows: nothing before the first update state, else
// the last one; a ready update counts down to its install when `countdown`.
struct UpdatePageState {
  std::optional<UpdateState> update;
  bool countdown = false;
  bool operator==(const UpdatePageState&) const = default;
};

struct ShellState {
  EventProxy proxy;
  std::string start_url;
  Settings settings;
  std::unique_ptr<WebView> webview;
  std::vector<std::string> streaming_programs;
  std::string origin;
  std::unique_ptr<Tray> tray;
  std::optional<PickerWindow> picker;
  std::unique_ptr<HelperWindow> updater;
  // The updater opened before the window manager had placed the main
  // window: it is centred again on the main window until that is placed.
  bool updater_follows_main = false;
  std::optional<std::filesystem::path> staged_update;
  // The installed update to start once the loop has ended.
  std::optional<std::filesystem::path> restart_program;
  std::optional<std::string> update_download_url;
  // The banner script of the current update state ("ready", "out"), shown
  // again in every app page that loads while the state lasts.
  std::optional<std::string> update_banner;
  UpdatePageState update_state;
  std::shared_ptr<UpdateBusyFlag> update_busy = std::make_shared<UpdateBusyFlag>(false);
  bool update_dismissed = false;
  std::unique_ptr<MainWindow> window;
  WindowId window_id = 0;
  std::shared_ptr<ErrorReporter> reports;
  TitleBarMode titlebar = TitleBarMode::Overlay;
  // The stream service, started on the first screen-share pick and kept.
  std::optional<capture::CaptureService> capture_service;
  // Shared with the main page's permission hook: a fallback to the web
  // view's picker lets its capture request through once.
  std::shared_ptr<CaptureFallback> capture_fallback = std::make_shared<CaptureFallback>();
  ActivityStore activities;
  std::uint64_t picker_generation = 0;
  // The desktop's screen-cast portal: none on X11 sessions; its offer once
  // it answered; the one share waiting for its dialog.
  std::shared_ptr<ScreenCastPortal> portal;
  std::optional<ev::PortalOffer> portal_offer;
  std::optional<PortalPick> portal_pick;
  std::uint64_t portal_requests = 0;
  bool started_hidden = false;
  // Started by an update install (TESSARON_RESTARTED): a ready update waits
  // for the user instead of counting down to another install.
  bool restarted = false;
  bool media_active = false;
  bool memory_low = false;
  bool offline = false;
  // A main-frame load failed and its check hasn't answered yet: the app
  // page to go back to (empty: the start URL).
  std::optional<std::string> failed_load_back;
  // Where the offline page's retry leads once the service answers (empty:
  // the start URL).
  std::string offline_back;

  // What the handler drives besides its own windows.
  ShellServices services;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<WindowFactory> windows;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  UpdateHooks update_hooks;

  explicit ShellState(EventProxy p) : proxy(std::move(p)) {}
};

}  // namespace tessaron
