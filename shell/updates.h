#pragma once
// The shell's side of updates: the update states in the tray, the updater
// page's state and the banner in the main page, the user-asked check, and
// installing a staged update from the tray or the page. UI thread only,
// except spawn_update_thread, which start-up calls.
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/update/update_state.h"
#include "shell/event_proxy.h"
#include "shell/interfaces.h"
#include "shell/shell_state.h"

namespace tessaron {

// Start-up, when `check_updates` is set and the origin is the built-in one:
// the detached "updates" thread, posting ShellEvent::Update through
// `proxy`. `show_window`: the main window was shown at start. Ends the
// process through the panic path when the thread can't start.
void spawn_update_thread(std::string origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy, bool show_window);

// Starts the detached "updates-manual" thread posting through `proxy`; a
// failure to start it is ignored (the page keeps "checking").
void spawn_manual_update_check(const std::string& origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy);

// The updater page's state for `update`. `countdown_allowed`: an updater
// window is open (a Ready that asked for the window then counts down).
UpdatePageState update_page_state(const UpdateState& update, bool countdown_allowed);
// Its JSON for the page ("state" and its keys; {} before the first state).
Json update_page_json(const UpdatePageState& page);

// The banner script with its holes filled; `message` is posted as its
// compact JSON text.
std::string update_banner_script(std::string_view label, std::string_view button, const Json& message);
// Evaluates it in the main page; the result is ignored.
void show_update_banner(WebView& view, std::string_view label, std::string_view button, const Json& message);

// The main page's app document has loaded (the bridge's "titlebar:ready"):
// shows the current update banner in it.
void show_pending_update_banner(ShellState& state);

// ShellEvent::Update: stores the page state, follows it in the tray, the
// banner and the updater window.
void handle_update_event(ShellState& state, const UpdateState& update);

// Hands `update_state` to the open updater window's page (none: nothing).
void push_updater_state(ShellState& state);
// Makes `error` the updater page's state (a failed install) and pushes it.
void show_update_failure(ShellState& state, std::string error);

// The tray's "update" without a staged update and the updater page's
// "retry": opens the updater window and shows the current state again or
// starts a "updates-manual" check.
void start_manual_update_check(ShellState& state);

// Installs the staged update for this copy, then saves the window geometry
// and the settings. On success the caller ends the loop at once; on error
// nothing was saved and the text says why.
Status install_and_restart(ShellState& state);

// The tray action "update".
void on_tray_update(ShellState& state, LoopControl& control);

// The main page's "update:install".
void on_page_update_install(ShellState& state, LoopControl& control);

// Loop end: starts the installed update, when there is one.
void start_installed_update(ShellState& state);

}  // namespace tessaron
