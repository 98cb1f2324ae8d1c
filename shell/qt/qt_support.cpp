/*
 * Connects the toolkit to the surrounding process. Qt's messages pass through one handler into the
 * logger, and a fatal one goes on to the crash path, prefixed with the context start-up last
 * stored. Termination signals travel from a signal handler through a global pipe to a notifier on
 * the UI thread, which posts an ordinary quit event. The display check and the scheme registration
 * come before the application object; the signal hook and the icon need it to exist.
 */
#include "shell/qt/qt_support.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <QImage>
#include <QSocketNotifier>
#include <QWebEngineUrlScheme>

#include "assets/assets.h"
#include "core/backtrace.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/log_file.h"

namespace tessaron::qt {
namespace {

// What start-up is making when the toolkit gives up; read on any thread.
std::atomic<const char*> g_fatal_context{"the window"};

// A fatal message on one line, for the report's message and stderr.
std::string one_line(const QString& text) {
  // Trims the ends and folds each run of whitespace, newlines included, into one space: "a\n  b"
  // becomes "a b".
  const QString simplified = text.simplified();
  return simplified.isEmpty() ? std::string("no reason given") : simplified.toStdString();
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  using log::Level;
  Level level = Level::Debug;
  switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = Level::Error; break;
  }
  // A fatal message is dispatched even when the logger's level would filter it out.
  if (log::would_log(level) || type == QtFatalMsg) {
    log::dispatch(level, qt_message_target(context.category), nullptr, 0, text.toStdString());
  }
  if (type == QtFatalMsg) {
    // The toolkit ends the process after this call: go through the crash
    // path instead, so that the reason reaches the report and stderr.
    PanicInfo info;
    const char* what = g_fatal_context.load();
    info.text = what != nullptr ? fmt::format("{}: {}", what, one_line(text)) : one_line(text);
    info.file = context.file != nullptr ? context.file : "";
    info.line = context.line > 0 ? static_cast<unsigned>(context.line) : 0;
    info.frames = capture_stack_frames();
    end_with_panic(info);
  }
}

// Read end, then write end; global because a signal handler receives only the signal number.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than an async-signal-safe write. errno is put back
// because the interrupted code may be about to read it. If the pipe is full the byte is dropped,
// but the unread ones already wake the reader.
void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::string qt_message_target(const char* category) {
  // A null or empty category counts as "default" and so ends up as "qt.default".
  const std::string_view name = category != nullptr && *category != '\0' ? category : "default";
  // The page console keeps its own target; everything else is Qt's.
  if (name == kWebViewBackEndTargetPrefix) return std::string(name);
  if (name.starts_with(kWindowShellTargetPrefix)) return std::string(name);
  return std::string(kWindowShellTargetPrefix) + std::string(name);
}

void route_qt_messages() { qInstallMessageHandler(on_qt_message); }

void set_fatal_context(const char* what) { g_fatal_context.store(what); }

Status check_display() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // An unset variable or any value other than exactly "xcb" passes unchecked.
  if (platform == nullptr || std::string_view(platform) != "xcb") return {};
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return fail("no display is set (DISPLAY is empty)");
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  // xcb_connect returns an object even on failure, so it is released on both paths, after the
  // error has been read.
  xcb_disconnect(connection);
  if (failed) return fail(fmt::format("couldn't connect to the display {}", display));
  return {};
}

void quit_on_session_signals(QObject* owner, EventProxy proxy) {
  std::signal(SIGPIPE, SIG_IGN);
  // Without a pipe the handlers below are not installed, so the three signals keep the disposition
  // they had.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOG_WARN("tessaron_native", "session signals: {}", "no pipe");
    return;
  }
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [proxy] {
    unsigned char bytes[64];
    // Empties the pipe so that the notifier doesn't fire again for old bytes; the non-blocking
    // read end stops the loop instead of hanging the UI thread. Several signals drained together
    // post one Quit.
    while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    (void)proxy.post(ShellEvent{ev::Tray{TrayAction::Quit}});
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // System calls that a signal interrupts are resumed where possible rather than failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

// The length is passed explicitly because a string_view need not end in a null byte.
QString qt_text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::optional<QIcon> window_icon() {
  const std::string_view png = required_asset("icons/tessaron.png");
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"))
    return std::nullopt;
  if (!image.hasAlphaChannel() || image.width() != 256 || image.height() != 256) return std::nullopt;
  // QPixmap needs the GUI application object, so this can't run before it is made.
  QIcon icon(QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
  if (icon.isNull()) return std::nullopt;
  return icon;
}

void register_app_scheme() {
  QWebEngineUrlScheme scheme("app");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace tessaron::qt
