/*
 * Fills the handler's service slots with thin lambdas over the tray, the offline page and the
 * connectivity check, and creates the D-Bus notifier. The lambdas capture nothing, so they hold no
 * reference to `state`.
 */
#include "shell/qt/desktop_services.h"

#include <QDBusConnection>

#include "shell/connectivity.h"
#include "shell/offline_page.h"
#include "shell/qt/notifier_dbus.h"
#include "shell/qt/tray_qt.h"

namespace tessaron {

void install_desktop_services(ShellState& state) {
  state.services.build_tray = [](EventProxy proxy, const std::string& version, bool keep_checked,
                                 bool autostart_checked) {
    return build_tray(std::move(proxy), version, keep_checked, autostart_checked);
  };
  state.services.offline_page = [](bool window_buttons) {
    // Without window buttons, an empty view is passed in their place.
    return offline_page(window_buttons ? kOfflineWindowButtons : std::string_view());
  };
  state.services.spawn_connectivity_check = [](const std::string& origin, EventProxy proxy) {
    spawn_connectivity_check(origin, std::move(proxy));
  };
  state.notifier = std::make_shared<DbusNotifier>(QDBusConnection::sessionBus());
}

}  // namespace tessaron
