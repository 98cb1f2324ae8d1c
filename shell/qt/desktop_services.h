#pragma once
// Hooks the tray, the desktop notifications and the offline page into the
// handler's services. Called once by the start-up on the UI thread, after
// the QApplication exists and before the loop runs.
#include "shell/shell_state.h"

class QWebEngineProfile;

namespace tessaron::qt {

// Sets `state.services.build_tray`, `state.services.offline_page`,
// `state.services.spawn_connectivity_check` and `state.notifier` (on the
// session bus). The start-up's own first check is spawn_connectivity_check
// (shell/connectivity.h), once the main web view exists. Notifications
// that pages of `profile` make without the bridge go to the same notifier.
void install_desktop_services(ShellState& state, QWebEngineProfile* profile);

}  // namespace tessaron::qt
