#include "shell/qt/qt_support.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QImage>
#include <QSocketNotifier>
#include <QWebEngineUrlScheme>

#include "assets/assets.h"
#include "core/log.h"
#include "core/log_file.h"

namespace tessaron::qt {
namespace {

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
  if (log::would_log(level) || type == QtFatalMsg) {
    log::dispatch(level, qt_message_target(context.category), nullptr, 0, text.toStdString());
  }
  if (type == QtFatalMsg) {
    if (log::Logger* l = log::logger()) l->flush();
    std::abort();
  }
}

int g_signal_pipe[2] = {-1, -1};

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::string qt_message_target(const char* category) {
  const std::string_view name = category != nullptr && *category != '\0' ? category : "default";
  // The page console keeps its own target; everything else is Qt's.
  if (name == kWebViewBackEndTargetPrefix) return std::string(name);
  if (name.starts_with(kWindowShellTargetPrefix)) return std::string(name);
  return std::string(kWindowShellTargetPrefix) + std::string(name);
}

void route_qt_messages() { qInstallMessageHandler(on_qt_message); }

void quit_on_session_signals(QObject* owner, EventProxy proxy) {
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOG_WARN("tessaron_native", "session signals: {}", "no pipe");
    return;
  }
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [proxy] {
    unsigned char bytes[64];
    while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    (void)proxy.post(ShellEvent{ev::Tray{TrayAction::Quit}});
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

QString qt_text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::optional<QIcon> window_icon() {
  const std::string_view png = required_asset("icons/tessaron.png");
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"))
    return std::nullopt;
  if (!image.hasAlphaChannel() || image.width() != 256 || image.height() != 256) return std::nullopt;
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
