#pragma once
// Desktop notifications through the freedesktop notification server on the
// session bus. Calls are asynchronous, so showing one never blocks the UI
// thread; the server's "default" action (a click on the notification) comes
// back as ShellEvent NotificationClicked with the page's id.
#include <QDBusConnection>
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shell/interfaces.h"

class QWebEngineNotification;

namespace tessaron::qt {

class DbusNotifier final : public QObject, public Notifier {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(DbusNotifier)

 public:
  // Talks to the server on `bus` (the session bus in the program). UI
  // thread only; the object lives as long as clicks should be reported.
  explicit DbusNotifier(QDBusConnection bus, QObject* parent = nullptr);
  ~DbusNotifier() override;

  // Returns at once. A failure (no bus, no server, a refused call) is
  // logged as "notification: {}" and nothing else happens.
  void spawn_notification(const std::string& id, const std::string& title, const std::string& body,
                          EventProxy proxy) override;

  // Shows a notification that the engine made for a page that went round
  // the bridge (a frame's own Notification, a service worker's): through
  // the same server, never the engine's own tray balloon. A click reaches
  // that notification's page object and raises the window like any other.
  void show_engine_notification(std::unique_ptr<QWebEngineNotification> notification, EventProxy proxy);

 private slots:
  void on_action_invoked(uint server_id, const QString& action);
  void on_notification_closed(uint server_id, uint reason);

 private:
  struct Shown {
    std::string id;
    EventProxy proxy;
    std::uint64_t order;                             // when it was shown, for eviction by age
    std::shared_ptr<QWebEngineNotification> engine;  // none for the bridge's
  };
  void show(Shown shown, const QString& title, const QString& body);
  void send_notify(Shown shown, const QString& title, const QString& body, bool markup);

  QDBusConnection bus_;
  // By the server's notification id; the ids are the current server's
  // only, so a new owner of the name starts from an empty table.
  std::map<uint, Shown> shown_;
  std::uint64_t shown_count_ = 0;
};

}  // namespace tessaron::qt
