#include "shell/qt/notifier_dbus.h"

#include <algorithm>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>
#include <QWebEngineNotification>

#include "core/log.h"
#include "shell/qt/qt_support.h"

namespace tessaron::qt {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kAppName[] = "Tessaron";
constexpr char kDefaultAction[] = "default";
constexpr std::size_t kMaxTracked = 256;

// A server that reads markup in bodies would turn a message's "<b>" into
// bold text (or drop it); these three make it show the text as written.
QString escape_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&') out += u"&amp;";
    else if (c == u'<') out += u"&lt;";
    else if (c == u'>') out += u"&gt;";
    else out += c;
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
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(on_notification_closed(uint, uint)));
  // A restarted server counts its ids afresh: the ones we keep would name
  // its new notifications.
  auto* watcher =
      new QDBusServiceWatcher(QString::fromLatin1(kService), bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { shown_.clear(); });
}

DbusNotifier::~DbusNotifier() {
  bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(on_action_invoked(uint, QString)));
  bus_.disconnect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(on_notification_closed(uint, uint)));
}

void DbusNotifier::spawn_notification(const std::string& id, const std::string& title, const std::string& body,
                                      EventProxy proxy) {
  show(Shown{id, std::move(proxy), 0, nullptr}, qt_text(title), qt_text(body));
}

void DbusNotifier::show_engine_notification(std::unique_ptr<QWebEngineNotification> notification, EventProxy proxy) {
  std::shared_ptr<QWebEngineNotification> engine(std::move(notification));
  const QString title = engine->title();
  const QString body = engine->message();
  // Its page knows no such id: the click raises the window and reaches the
  // page through the engine's own object.
  show(Shown{"", std::move(proxy), 0, std::move(engine)}, title, body);
}

void DbusNotifier::show(Shown shown, const QString& title, const QString& body) {
  if (!bus_.isConnected()) {
    log_failure(bus_.lastError());
    return;
  }
  const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, shown = std::move(shown), title, body](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            const QDBusPendingReply<QStringList> reply = *done;
            if (reply.isError()) {
              log_failure(reply.error());
              return;
            }
            send_notify(shown, title, body, reply.value().contains(QStringLiteral("body-markup")));
          });
}

void DbusNotifier::send_notify(Shown shown, const QString& title, const QString& body, bool markup) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  call << QString::fromLatin1(kAppName) << uint(0) << QString() << title << (markup ? escape_markup(body) : body)
       << QStringList{QString::fromLatin1(kDefaultAction), QString()} << QVariantMap() << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, shown = std::move(shown)](QDBusPendingCallWatcher* done) mutable {
            done->deleteLater();
            const QDBusPendingReply<uint> reply = *done;
            if (reply.isError()) {
              log_failure(reply.error());
              return;
            }
            if (shown.engine) shown.engine->show();
            shown.order = ++shown_count_;
            shown_.insert_or_assign(reply.value(), std::move(shown));
            // A server that never reports closing would grow the table forever;
            // the longest shown go first (ids need not rise).
            while (shown_.size() > kMaxTracked)
              shown_.erase(std::min_element(shown_.begin(), shown_.end(), [](const auto& a, const auto& b) {
                return a.second.order < b.second.order;
              }));
          });
}

void DbusNotifier::on_action_invoked(uint server_id, const QString& action) {
  const auto it = shown_.find(server_id);
  if (it == shown_.end() || action != QLatin1String(kDefaultAction)) return;
  if (it->second.engine) it->second.engine->click();
  // A failed post (the loop has ended) drops the click.
  (void)it->second.proxy.post(ev::NotificationClicked{it->second.id});
}

void DbusNotifier::on_notification_closed(uint server_id, uint /*reason*/) {
  const auto it = shown_.find(server_id);
  if (it == shown_.end()) return;
  if (it->second.engine) it->second.engine->close();
  shown_.erase(it);
}

}  // namespace tessaron::qt
