#pragma once
// The notification-area icon and its menu, through QSystemTrayIcon: a
// status-notifier item on the session bus where a host watches for one,
// else the X11 system tray. Clicks only post ShellEvent Tray; the handler
// does the work and then sets the marks back to the real state.
#include <QIcon>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/event_proxy.h"
#include "shell/interfaces.h"

class QMenu;

namespace tessaron::qt {

// The icon from `png` (a 64x64 8-bit RGBA picture); "the tray icon isn't
// RGBA" for any other kind of PNG. Needs the GUI application.
Result<QIcon> tray_picture_from(std::string_view png);

// The embedded tray picture.
Result<QIcon> tray_picture();

// The tray's menu, items in order, each QAction named after its item id;
// a click on an item posts ShellEvent Tray with its action through `proxy`.
std::unique_ptr<QMenu> build_tray_menu(EventProxy proxy, const std::string& version, bool keep_checked,
                                       bool autostart_checked);

// Builds the menu and shows the icon. Fails with a sentence when there is
// no tray host or the picture can't be made. UI thread only.
Result<std::unique_ptr<Tray>> build_tray(EventProxy proxy, const std::string& version, bool keep_checked,
                                         bool autostart_checked);

}  // namespace tessaron::qt
