#pragma once
// Hooks the tray, the desktop notifications and the offline page into the
// handler's services. Called once by the start-up on the UI thread, after
// the QApplication exists and before the loop runs.
#include "shell/shell_state.h"

namespace tessaron {

// Sets `state.services.build_tray`, `state.services.offline_page` and
// `state.notifier` (on the session bus).
void install_desktop_services(ShellState& state);

}  // namespace tessaron
