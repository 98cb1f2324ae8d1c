/*
 * Fills in the service hooks that the handler calls through ShellState, and routes both the
 * bridge's and the engine's own notifications to one shared notifier.
 */
#include "shell/qt/desktop_services.h"

#include <QDBusConnection>
#include <QWebEngineNotification>
#include <QWebEngineProfile>

#include "shell/connectivity.h"
#include "shell/offline_page.h"
#include "shell/qt/notifier_dbus.h"
#include "shell/qt/tray_qt.h"

namespace tessaron::qt {

void install_desktop_services(ShellState& state) {
  state.services.build_tray = [](EventProxy proxy, const std::string& version, bool keep_checked,
                                 bool autostart_checked) {
    return build_tray(std::move(proxy), version, keep_checked, autostart_checked);
  };
  state.services.offline_page = [](bool window_buttons, OfflineReason reason) {
    // Without window buttons an empty view goes in their place.
    return offline_page(window_buttons ? kOfflineWindowButtons : std::string_view(), reason);
  };
  state.services.spawn_connectivity_check = [](const std::string& origin, EventProxy proxy) {
    spawn_connectivity_check(origin, std::move(proxy));
  };
}

void connect_notifications(ShellState& state, QWebEngineProfile* profile) {
  auto notifier = std::make_shared<DbusNotifier>(QDBusConnection::sessionBus());
  // Else the engine shows them as a balloon of a second, blank tray icon.
  profile->setNotificationPresenter(
      [weak = std::weak_ptr<DbusNotifier>(notifier), proxy = state.proxy](std::unique_ptr<QWebEngineNotification> n) {
        // The profile holds only a weak reference, so it doesn't keep the notifier alive; once the
        // notifier is gone, engine notifications are dropped.
        if (auto shown = weak.lock()) shown->show_engine_notification(std::move(n), proxy);
      });
  // Moved last: the state takes over the owning reference that the weak one above depends on.
  state.notifier = std::move(notifier);
}

}  // namespace tessaron::qt
