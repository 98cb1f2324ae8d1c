#include "shell/qt/notifier_dbus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "core/log.h"
#include "shell/qt/qt_support.h"

namespace tessaron {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kAppName[] = "Tessaron";
constexpr char kDefaultAction[] = "default";
constexpr std::size_t kMaxTracked = 256;

using qt::qt_text;

// A server that reads markup in bodies would turn a message's "<b>" into
// bold text (or drop it); these three make it show the text as written.
QString escape_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&')
      out += u"&amp;";
    else if (c == u'<')
      out += u"&lt;";
    else if (c == u'>')
      out += u"&gt;";
    else
      out += c;
  }
  return out;
}

void log_failure(const QDBusError& error) {
  const QString text = error.message().isEmpty() ? error.name() : error.message();
  LOG_WARN("tessaron_native", "notification: {}", text.toStdString());
}

}  // namespace

DbusNotifier::DbusNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // Naming the service makes QtDBus accept these signals only from the
  // name's current owner, so another peer can't fake a click.
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(on_action_invoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this,
               SLOT(on_notification_closed(uint, uint)));
}

DbusNotifier::~DbusNotifier() {
  bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(on_action_invoked(uint, QString)));
  bus_.disconnect(kService, kPath, kInterface, "NotificationClosed", this,
                  SLOT(on_notification_closed(uint, uint)));
}

void DbusNotifier::spawn_notification(const std::string& id, const std::string& title, const std::string& body,
                                      EventProxy proxy) {
  if (!bus_.isConnected()) {
    log_failure(bus_.lastError());
    return;
  }
  const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, id, title, body, proxy](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            const QDBusPendingReply<QStringList> reply = *done;
            if (reply.isError()) {
              log_failure(reply.error());
              return;
            }
            send_notify(id, title, body, reply.value().contains(QStringLiteral("body-markup")), proxy);
          });
}

void DbusNotifier::send_notify(const std::string& id, const std::string& title, const std::string& body,
                               bool markup, EventProxy proxy) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  const QString text = qt_text(body);
  call << QString::fromLatin1(kAppName) << uint(0) << QString() << qt_text(title)
       << (markup ? escape_markup(text) : text) << QStringList{QString::fromLatin1(kDefaultAction), QString()}
       << QVariantMap() << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, id, proxy](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<uint> reply = *done;
    if (reply.isError()) {
      log_failure(reply.error());
      return;
    }
    shown_.insert_or_assign(reply.value(), Shown{id, proxy});
    // A server that never reports closing would grow the table forever;
    // its ids rise, so the oldest go first.
    while (shown_.size() > kMaxTracked) shown_.erase(shown_.begin());
  });
}

void DbusNotifier::on_action_invoked(uint server_id, const QString& action) {
  const auto it = shown_.find(server_id);
  if (it == shown_.end() || action != QLatin1String(kDefaultAction)) return;
  // A failed post (the loop has ended) drops the click.
  (void)it->second.proxy.post(ev::NotificationClicked{it->second.id});
}

void DbusNotifier::on_notification_closed(uint server_id, uint /*reason*/) { shown_.erase(server_id); }

}  // namespace tessaron
