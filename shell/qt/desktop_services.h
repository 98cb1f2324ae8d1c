#pragma once
// Hooks the tray, the desktop notifications and the offline page into the
// handler's services. Called once each by the start-up on the UI thread,
// after the QApplication exists and before the loop runs.
#include "shell/shell_state.h"

class QWebEngineProfile;

namespace tessaron::qt {

// Sets `state.services.build_tray`, `state.services.offline_page` and
// `state.services.spawn_connectivity_check`. The start-up's own first
// check is spawn_connectivity_check (shell/connectivity.h), once the main
// web view exists.
void install_desktop_services(ShellState& state);

// Sets `state.notifier` (on the session bus). Notifications that pages of
// `profile` make without the bridge go to the same notifier.
void connect_notifications(ShellState& state, QWebEngineProfile* profile);

}  // namespace tessaron::qt
