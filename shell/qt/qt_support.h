#pragma once
// Process-wide pieces of the window shell: Qt's messages in our log, the
// signals that end a session, the window icon and our own page scheme.
#include <optional>
#include <string>
#include <string_view>

#include <QIcon>
#include <QString>

#include "core/result.h"
#include "shell/event_proxy.h"

class QObject;

namespace tessaron::qt {

// Qt's own messages go to the logger with the target "qt.<category>" (a
// category that starts with "qt." as it is), page console lines with
// "js": the file logger drops both, so only our own records reach the log.
void route_qt_messages();
std::string qt_message_target(const char* category);

// A fatal message of the toolkit ends the process through the crash path
// (a report, a line on stderr, exit status 70) as "<what>: <message>";
// `what` names what start-up is making ("the window", "the web view") and
// must live until the process ends; null gives the message alone.
void set_fatal_context(const char* what);

// Whether the window system can be reached before the application object
// is made (which would end the process without a word): an X display when
// the platform is xcb; anything else is left to the toolkit.
Status check_display();

// SIGTERM, SIGINT and SIGHUP reach the loop through a self-pipe and act as
// the tray's "Quit"; SIGPIPE is ignored. Call once on the UI thread after
// the application object exists.
void quit_on_session_signals(QObject* owner, EventProxy proxy);

// UTF-8 bytes as a QString (invalid sequences become U+FFFD).
QString qt_text(std::string_view utf8);

// The embedded 256 x 256 application icon; none when it can't be made.
std::optional<QIcon> window_icon();

// Registers "app:" for the built-in pages (app://offline/, app://picker/,
// app://updater/): secure, local, not reachable from web pages. Must run
// before the application object is made.
void register_app_scheme();

}  // namespace tessaron::qt
