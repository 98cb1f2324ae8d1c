/*
 * Runs the D-Bus notifier on a private bus against an object that plays the desktop's notification
 * server. A notification goes out over the client connection, and the server object records it and
 * answers with an id. Signals that carry this id come back over the bus and end up as click events
 * in the channel. Messages travel through the Qt event loop, so the tests pump it until a
 * condition holds. A test sets the capabilities and starts the server itself, which leaves room
 * for the case without one.
 */
#include "shell/qt/notifier_dbus.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>

#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "shell/event_proxy.h"
#include "tests/integration/qt/qt_test_app.h"
#include "tests/support/dbus_session.h"
#include "tests/support/recording_logger.h"

namespace tessaron::qt {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// A notification server that answers like a real one and keeps every call.
class RecordingServer final : public QDBusVirtualObject {
 public:
  // Holds the arguments of one Notify call except the hints, argument 6, which are not kept.
  struct Notify {
    QString app_name;
    uint replaces_id = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    int expire_timeout = 0;
  };

  // Leaves out "body-markup", so a test that wants an escaped body has to add it.
  QStringList capabilities{"body", "actions"};
  std::vector<Notify> calls;

  QString introspect(const QString&) const override { return {}; }

  // Answers the three methods below. Returning false tells Qt that the message was not handled.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String(kInterface)) return false;
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(capabilities)));
      return true;
    }
    if (message.member() == "GetServerInformation") {
      connection.send(message.createReply(QVariantList{"recorder", "tessaron-test", "1", "1.2"}));
      return true;
    }
    if (message.member() == "Notify") {
      const QVariantList a = message.arguments();
      // Checked before the arguments are read by index, up to a[7].
      if (a.size() != 8) return false;
      calls.push_back({a[0].toString(), a[1].toUInt(), a[2].toString(), a[3].toString(), a[4].toString(),
                       a[5].toStringList(), a[7].toInt()});
      // The id is the number of calls so far, this one included: the first notification gets 1,
      // the second 2. The tests send their signals with these numbers.
      connection.send(message.createReply(QVariant::fromValue(uint(calls.size()))));
      return true;
    }
    return false;
  }
};

// The channel needs a waker, but the tests fetch the events themselves, so there is no loop to
// wake.
struct NoWake final : Waker {
  void wake() override {}
};

using test::recording_logger;
using test::RecordingLogger;

// Server and client are two separate connections to one bus, so calls and signals really pass
// through the daemon as they would between two programs.
class DbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the connections, as their messages are delivered through the application's
    // event loop.
    test::qt_app();
    ASSERT_FALSE(bus_.address().empty()) << bus_.error();
    const QString address = QString::fromStdString(bus_.address());
    // Qt keeps connections by name for the whole process, and connecting under a known name
    // returns the old connection. Each test has its own bus, so each needs new names.
    static int n = 0;
    ++n;
    server_name_ = QString("server-%1").arg(n);
    client_name_ = QString("client-%1").arg(n);
    server_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, server_name_));
    client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, client_name_));
    ASSERT_TRUE(server_->isConnected() && client_->isConnected());
    notifier_ = std::make_unique<DbusNotifier>(*client_);
  }

  void TearDown() override {
    // The notifier goes first, while the connection it was built with is still open.
    notifier_.reset();
    // The pointer is null if SetUp stopped early. The object is taken off the bus here because Qt
    // must not call it once the fixture is destroyed.
    if (server_) server_->unregisterObject(kPath);
    server_.reset();
    client_.reset();
    QDBusConnection::disconnectFromBus(server_name_);
    QDBusConnection::disconnectFromBus(client_name_);
  }

  void start_server() {
    // The object is registered before the name, so whoever sees the name taken also finds
    // something that answers.
    ASSERT_TRUE(server_->registerVirtualObject(kPath, &server_object_));
    ASSERT_TRUE(server_->registerService(kService));
  }

  // The sender is a parameter so that a test can send the same signal from a stranger. The second
  // argument is the action key or the reason for closing, depending on the signal.
  void emit_from(const QDBusConnection& from, const char* member, uint id, const QVariant& second) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, member);
    signal << id << second;
    ASSERT_TRUE(from.send(signal));
  }

  std::vector<ShellEvent> take_events() {
    std::vector<ShellEvent> out;
    for (ShellEvent& e : channel_.take_all()) out.push_back(std::move(e));
    return out;
  }

  // The events posted once at least `n` have come (fewer if they never do).
  std::vector<ShellEvent> events_once(std::size_t n) {
    // Gathers over several rounds, since take_events() empties the channel each time. More than n
    // events may come back, and comparing the whole vector then fails as it should.
    std::vector<ShellEvent> events;
    EXPECT_TRUE(test::pump_until([&] {
      for (ShellEvent& e : take_events()) events.push_back(std::move(e));
      return events.size() >= n;
    }));
    return events;
  }

  // Shows one notification and waits until the server has it.
  void show(const std::string& id, const std::string& title, const std::string& body) {
    const std::size_t before = server_object_.calls.size();
    notifier_->spawn_notification(id, title, body, channel_.proxy());
    // Waiting here fixes the order of calls, so the n-th show() of a test gets the id n from the
    // server.
    ASSERT_TRUE(test::pump_until([&] { return server_object_.calls.size() > before; }));
  }

  // Declared first and so destroyed last: the bus outlives the members that are connected to it.
  test::DbusSession bus_;
  QString server_name_, client_name_;
  std::unique_ptr<QDBusConnection> server_, client_;
  RecordingServer server_object_;
  EventChannel channel_{std::make_shared<NoWake>()};
  std::unique_ptr<DbusNotifier> notifier_;
};

TEST_F(DbusNotifierTest, SendsTitleAndBodyUnderTheAppNameWithADefaultAction) {
  start_server();
  show("n1", "Ada <3 & co", "see <b>this</b> & \xF0\x9F\x98\x80");
  const auto& call = server_object_.calls.back();
  EXPECT_EQ(call.app_name, "Tessaron");
  EXPECT_EQ(call.replaces_id, 0u);
  EXPECT_EQ(call.icon, "");
  EXPECT_EQ(call.summary, "Ada <3 & co");
  // Without "body-markup" the server shows the body as plain text.
  EXPECT_EQ(call.body, QString::fromUtf8("see <b>this</b> & \xF0\x9F\x98\x80"));
  // Actions come in pairs of key and label. The "default" key stands for a click on the
  // notification itself, so its label may be empty.
  EXPECT_EQ(call.actions, (QStringList{"default", ""}));
  // -1 leaves the display time to the server.
  EXPECT_EQ(call.expire_timeout, -1);
}

TEST_F(DbusNotifierTest, EscapesTheBodyWhenTheServerReadsMarkup) {
  server_object_.capabilities = {"body", "body-markup", "actions"};
  start_server();
  show("n1", "<i>title</i>", "a<b>&amp;</b>>");
  // Each special character is escaped once, also in text that looks escaped already: the "&" of
  // "&amp;" becomes "&amp;", giving "&amp;amp;". The user then sees exactly what was sent.
  EXPECT_EQ(server_object_.calls.back().body, "a&lt;b&gt;&amp;amp;&lt;/b&gt;&gt;");
  EXPECT_EQ(server_object_.calls.back().summary, "<i>title</i>");  // the summary is never markup
}

TEST_F(DbusNotifierTest, DefaultActionPostsTheClickWithThePagesId) {
  start_server();
  show("page-a", "A", "");
  show("page-b", "B", "");
  ASSERT_EQ(server_object_.calls.size(), 2u);

  // Another peer can't fake a click: only the server's signals count.
  QDBusConnection intruder = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "intruder");
  // Uses an id and action that would count if the server had sent them, so the sender is the sole
  // difference.
  emit_from(intruder, "ActionInvoked", 1, QString("default"));
  intruder.interface()->serviceOwner("org.freedesktop.DBus");  // round trip: the daemon has routed it
  // Only the "default" action is a click on the notification.
  emit_from(*server_, "ActionInvoked", 1, QString("reply"));
  emit_from(*server_, "ActionInvoked", 2, QString("default"));
  emit_from(*server_, "ActionInvoked", 1, QString("default"));
  // page-b is clicked first, though shown second, so the ids are matched and not the order of
  // showing. A click taken from the intruder would put an extra page-a in front.
  EXPECT_EQ(events_once(2),
            (std::vector<ShellEvent>{ev::NotificationClicked{"page-b"}, ev::NotificationClicked{"page-a"}}));
  QDBusConnection::disconnectFromBus("intruder");
}

TEST_F(DbusNotifierTest, ClosedNotificationsAndUnknownIdsPostNothing) {
  start_server();
  show("page-a", "A", "");
  show("page-b", "B", "");
  // Closing makes the notifier forget id 1, so the click on it that follows finds no page.
  emit_from(*server_, "NotificationClosed", 1, QVariant::fromValue(uint(2)));
  emit_from(*server_, "ActionInvoked", 1, QString("default"));
  emit_from(*server_, "ActionInvoked", 99, QString("default"));
  // Sent last on purpose. Signals of one sender arrive in order, so once page-b is there the three
  // before it have been dealt with.
  emit_from(*server_, "ActionInvoked", 2, QString("default"));
  EXPECT_EQ(events_once(1), (std::vector<ShellEvent>{ev::NotificationClicked{"page-b"}}));
}

TEST_F(DbusNotifierTest, ClicksStillArriveAfterTheServerRestarts) {
  start_server();
  // Enough notifications that the table is full when the old server goes.
  for (int i = 0; i < 257; ++i) show("old-" + std::to_string(i), "Old", "");
  // By now the old server has given the ids 1 to 257, for "old-0" to "old-256".
  ASSERT_TRUE(server_->unregisterService(kService));
  server_->unregisterObject(kPath);

  // The new server counts from 1 again.
  const QString name = server_name_ + "-again";
  {
    QDBusConnection again = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), name);
    RecordingServer fresh;
    ASSERT_TRUE(again.registerVirtualObject(kPath, &fresh));
    ASSERT_TRUE(again.registerService(kService));
    notifier_->spawn_notification("new-1", "New", "", channel_.proxy());
    ASSERT_TRUE(test::pump_until([&] { return !fresh.calls.empty(); }));
    // Id 200 belonged to "old-199". If the old entries outlived their server, this would post a
    // click on the wrong notification ahead of "new-1".
    emit_from(again, "ActionInvoked", 200, QString("default"));  // an id only the old server gave
    // Id 1 was given twice, first for "old-0" and now for "new-1"; the newer one has to win.
    emit_from(again, "ActionInvoked", 1, QString("default"));
    EXPECT_EQ(events_once(1), (std::vector<ShellEvent>{ev::NotificationClicked{"new-1"}}));
    // Taken off before the block ends, because the local server object is destroyed there.
    again.unregisterObject(kPath);
  }
  QDBusConnection::disconnectFromBus(name);
}

TEST_F(DbusNotifierTest, TheTestBusStartsNoInstalledService) {
  // Else a notification server installed on the machine would answer in
  // place of the test's own (or of none).
  const QDBusReply<QStringList> names = client_->interface()->activatableServiceNames();
  ASSERT_TRUE(names.isValid());
  // The one name left is that of the bus daemon itself.
  EXPECT_EQ(names.value(), QStringList{"org.freedesktop.DBus"});
}

// start_server() is not called, so nobody owns the service name. The call has to return normally
// and report the failure in the log.
TEST_F(DbusNotifierTest, MissingServerIsAWarning) {
  RecordingLogger* logger = recording_logger();
  ASSERT_NE(logger, nullptr) << "another logger was installed first";
  notifier_->spawn_notification("n1", "title", "body", channel_.proxy());
  std::string warning;
  ASSERT_TRUE(test::pump_until([&] {
    for (const std::string& line : logger->lines())
      if (line.rfind("WARN tessaron_native notification: ", 0) == 0) warning = line;
    return !warning.empty();
  }));
  // The message must name the service that was missing, not merely say that something failed.
  EXPECT_NE(warning.find(kService), std::string::npos) << warning;
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace tessaron::qt
