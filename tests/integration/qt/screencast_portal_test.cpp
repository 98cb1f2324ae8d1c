/*
 * Runs DbusScreenCastPortal against a fake desktop portal on a private session bus. TestPortal
 * answers the D-Bus calls from a second connection, and results come back as events through
 * channel_, which events_once collects while the Qt event loop runs. The capture side is either
 * RecordingSink, which notes the descriptor and node it is given, or the real registry with a
 * PipeWire producer behind it. A case sets TestPortal's fields first and then calls detect or
 * choose; the loop has to be pumped for the fake portal's answers to arrive.
 */
#include "shell/qt/screencast_portal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/pipewire_source.h"
#include "shell/event_proxy.h"
#include "tests/integration/qt/qt_test_app.h"
#include "tests/support/dbus_session.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/recording_logger.h"

namespace tessaron::qt {
namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";

// A stream of Start's answer, a(ua{sv}), with its size (ii).
struct PortalSize {
  int width = 0;
  int height = 0;
};
struct PortalStreamEntry {
  uint node = 0;
  QVariantMap props;
};

}  // namespace
}  // namespace tessaron::qt

Q_DECLARE_METATYPE(tessaron::qt::PortalSize)
Q_DECLARE_METATYPE(tessaron::qt::PortalStreamEntry)

namespace tessaron::qt {
namespace {

// Writes (ii). beginStructure and endStructure make the two ints one nested value; without them
// they would go out as two loose ints and no longer have the type a portal sends.
QDBusArgument& operator<<(QDBusArgument& arg, const PortalSize& s) {
  arg.beginStructure();
  arg << s.width << s.height;
  arg.endStructure();
  return arg;
}
// qDBusRegisterMetaType wants a reader as well as a writer for the type, and the reader must take
// the fields in the order the writer put them.
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalSize& s) {
  arg.beginStructure();
  arg >> s.width >> s.height;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const PortalStreamEntry& s) {
  arg.beginStructure();
  arg << s.node << s.props;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalStreamEntry& s) {
  arg.beginStructure();
  arg >> s.node >> s.props;
  arg.endStructure();
  return arg;
}

// How the test portal answers Start, and what it does after.
enum class StartAnswer { Streams, Cancelled, Never, StreamsThenClosed };

// A screen-cast portal that answers as the desktop's does: every call that
// makes a Request replies with its path and then sends its Response; the
// remote is one end of a socket pair, so the test can see it is the fd the
// caller got.
class TestPortal final : public QDBusVirtualObject {
 public:
  explicit TestPortal(QDBusConnection bus) : bus_(std::move(bus)) {
    // Without this registration QtDBus can't turn the streams list inside Start's answer into wire
    // data. The element types are registered before the list that holds them.
    qDBusRegisterMetaType<PortalSize>();
    qDBusRegisterMetaType<PortalStreamEntry>();
    qDBusRegisterMetaType<QList<PortalStreamEntry>>();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      remote_ = fds[0];
      test_end_ = fds[1];
    }
  }
  ~TestPortal() override {
    if (remote_ >= 0) ::close(remote_);
    if (test_end_ >= 0) ::close(test_end_);
  }

  bool screen_cast = true;
  uint node = 42;
  int remote = -1;  // OpenPipeWireRemote's answer in place of the socket pair's end
  StartAnswer start = StartAnswer::Streams;
  std::vector<QString> calls;   // methods, in order
  QVariantMap select_options;   // SelectSources' options
  std::vector<QString> closed;  // sessions closed by the caller
  // Path of the newest session, set by CreateSession; close_session sends from it, so it means
  // something only after that call.
  QString session;
  int test_end() const { return test_end_; }

  QString introspect(const QString&) const override { return {}; }

  // Calls to kPath and to the paths below it land here. Property reads and the session's Close are
  // dealt with first, then ScreenCast's methods. True tells QtDBus that the call was answered;
  // false makes it send an error reply.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == "org.freedesktop.DBus.Properties" && member == "GetAll") {
      // A missing argument reads as an empty string and is refused as well. With screen_cast off
      // the caller gets the error of a portal that lacks the interface.
      if (!screen_cast || message.arguments().value(0).toString() != "org.freedesktop.portal.ScreenCast") {
        connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownInterface", "no such interface"));
        return true;
      }
      // The values are wrapped in uint because an int would travel as i instead of u. Both masks
      // are 3 = 1 | 2, which covers the source types 1 and 2 and the cursor mode 2 that the dialog
      // test expects to be requested.
      connection.send(message.createReply(QVariant(
          QVariantMap{{"AvailableSourceTypes", uint(3)}, {"AvailableCursorModes", uint(3)}, {"version", uint(4)}})));
      return true;
    }
    if (message.interface() == "org.freedesktop.portal.Session" && member == "Close") {
      closed.push_back(message.path());
      connection.send(message.createReply());
      return true;
    }
    if (message.interface() != "org.freedesktop.portal.ScreenCast") return false;
    calls.push_back(member);
    // Request and session paths use the caller's unique name without its colon and with the dots
    // replaced: ":1.42" becomes "1_42".
    const QString sender = message.service().mid(1).replace('.', '_');
    if (member == "OpenPipeWireRemote") {
      // QDBusUnixFileDescriptor duplicates what it is given, so remote_ stays open here for the
      // destructor to close. This method makes no Request, hence the early return.
      connection.send(
          message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(remote >= 0 ? remote : remote_))));
      return true;
    }
    const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().last());
    // A caller can work this path out from its own bus name and the token it chose, and so listen
    // for the Response before it makes the call.
    const QString request =
        QString("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, options.value("handle_token").toString());
    // The reply goes out before the Response and on the same connection, so the caller gets them
    // in that order.
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    if (member == "CreateSession") {
      session = QString("/org/freedesktop/portal/desktop/session/%1/%2")
                    .arg(sender, options.value("session_handle_token").toString());
      respond(request, 0, {{"session_handle", session}});
    } else if (member == "SelectSources") {
      select_options = options;
      respond(request, 0, {});
    } else if (member == "Start") {
      switch (start) {
        // The caller has its request path but no Response follows, so only its own time limit can
        // end the dialog.
        case StartAnswer::Never: break;
        case StartAnswer::Cancelled: respond(request, 1, {}); break;
        case StartAnswer::Streams:
        case StartAnswer::StreamsThenClosed: respond(request, 0, {{"streams", streams()}}); break;
      }
    }
    return true;
  }

  // The compositor ends the share.
  void close_session() {
    QDBusMessage signal = QDBusMessage::createSignal(session, "org.freedesktop.portal.Session", "Closed");
    signal << QVariantMap();
    bus_.send(signal);
  }

 private:
  // Ends a request: code 0 means success, 1 that the person cancelled.
  void respond(const QString& request, uint code, const QVariantMap& results) {
    QDBusMessage signal = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
    signal << code << results;
    bus_.send(signal);
  }

  QVariant streams() const {
    return QVariant::fromValue(QList<PortalStreamEntry>{
        {node, {{"size", QVariant::fromValue(PortalSize{640, 480})}, {"source_type", uint(1)}}}});
  }

  QDBusConnection bus_;
  int remote_ = -1;
  int test_end_ = -1;
};

struct NoWake final : Waker {
  void wake() override {}
};

// Stands in for the capture side's registry: keeps what it was given.
struct RecordingSink {
  struct Added {
    int fd;
    std::uint32_t node;
    PortalSourceKind kind;
    std::function<void()> on_end;
  };
  std::mutex mutex;
  std::vector<Added> added;
  std::vector<std::string> ended;

  PortalSink sink() {
    return PortalSink{[this](int fd, std::uint32_t node, PortalSourceKind kind, std::function<void()> on_end) {
                        std::lock_guard lock(mutex);
                        added.push_back({fd, node, kind, std::move(on_end)});
                        return "portal:" + std::to_string(added.size());
                      },
                      [this](const std::string& id) {
                        // The callback is copied out under the lock and run after its release, so
                        // it could call into the sink again without a deadlock.
                        std::function<void()> on_end;
                        {
                          std::lock_guard lock(mutex);
                          ended.push_back(id);
                          // "portal:" is 7 characters long, so "portal:1" leaves "1", which is
                          // index 0. A number past the end makes at() throw.
                          on_end = added.at(std::stoul(id.substr(7)) - 1).on_end;
                        }
                        // As the capture side does: its stream thread runs the end.
                        std::thread([on_end] { on_end(); }).join();
                      }};
  }
  ~RecordingSink() {
    for (const Added& a : added) ::close(a.fd);
  }
};

// The bus lives for a whole test, while the connections, fake portal, sink and portal object are
// rebuilt for each case. Nothing is registered on the bus until start_portal, so a case can also
// run without a portal.
class ScreenCastPortalTest : public ::testing::Test {
 protected:
  void SetUp() override { set_up(false); }
  // With `capture` the sources go to the capture side's real registry.
  void set_up(bool capture) {
    test::qt_app();
    ASSERT_FALSE(bus_.address().empty()) << bus_.error();
    // connectToBus returns the existing connection when a name is already in use, so each round
    // takes names of its own.
    static int n = 0;
    ++n;
    server_name_ = QString("portal-%1").arg(n);
    client_name_ = QString("app-%1").arg(n);
    const QString address = QString::fromStdString(bus_.address());
    server_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, server_name_));
    client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, client_name_));
    ASSERT_TRUE(server_->isConnected() && client_->isConnected());
    test_portal_ = std::make_unique<TestPortal>(*server_);
    sink_ = std::make_unique<RecordingSink>();
    // Both limits are far below pump_until's 20000 ms, so a dialog that Start never answers ends
    // by the portal object's own limit, not by the test's.
    portal_ = std::make_unique<DbusScreenCastPortal>(
        *client_, capture ? capture_portal_sink() : sink_->sink(),
        PortalTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  }

  void TearDown() override {
    // The portal object goes first because it holds callbacks that point into sink_. The check of
    // server_ below covers a set_up that stopped at its first assertion.
    portal_.reset();
    sink_.reset();
    if (server_) server_->unregisterObject(kPath, QDBusConnection::UnregisterTree);
    server_.reset();
    client_.reset();
    // Qt keeps a named connection on its own account, so dropping the two handles alone wouldn't
    // release it.
    QDBusConnection::disconnectFromBus(server_name_);
    QDBusConnection::disconnectFromBus(client_name_);
  }

  void start_portal() {
    // SubPath also routes the paths below kPath to the object, which Close needs, as it is called
    // on a session path. The object is registered before the name, so whoever sees the service can
    // already reach it.
    ASSERT_TRUE(server_->registerVirtualObject(kPath, test_portal_.get(), QDBusConnection::SubPath));
    ASSERT_TRUE(server_->registerService(kService));
  }

  // Gathers events until at least n have come. Others from the same batch are returned too, so
  // comparing the whole vector also catches a surplus. On a timeout the check fails and whatever
  // came is returned.
  std::vector<ShellEvent> events_once(std::size_t n) {
    std::vector<ShellEvent> events;
    EXPECT_TRUE(test::pump_until([&] {
      for (ShellEvent& e : channel_.take_all()) events.push_back(std::move(e));
      return events.size() >= n;
    }));
    return events;
  }

  test::DbusSession bus_;
  QString server_name_, client_name_;
  std::unique_ptr<QDBusConnection> server_, client_;
  std::unique_ptr<TestPortal> test_portal_;
  std::unique_ptr<RecordingSink> sink_;
  EventChannel channel_{std::make_shared<NoWake>()};
  std::unique_ptr<DbusScreenCastPortal> portal_;
};

TEST_F(ScreenCastPortalTest, DetectionPostsTheOfferOrLogsOneLine) {
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  struct Case {
    const char* name;
    bool portal;
    bool screen_cast;
    std::string warning;  // the start of the one line, or "" for an offer
  };
  const Case cases[] = {
      {"a screen-cast portal", true, true, ""},
      {"no portal on the bus", false, true, "WARN tessaron_native screen share: no desktop portal ("},
      {"a portal without screen-cast", true, false,
       "WARN tessaron_native screen share: the desktop portal has no screen-cast interface ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run SetUp once, so each case first undoes the round before it.
    TearDown();
    SetUp();
    test_portal_->screen_cast = c.screen_cast;
    if (c.portal) start_portal();
    const std::size_t mark = logger->mark();
    portal_->detect(channel_.proxy());
    if (c.warning.empty()) {
      EXPECT_EQ(events_once(1), (std::vector<ShellEvent>{ev::PortalOffer{true, true, true, 4}}));
      EXPECT_TRUE(logger->since(mark, "tessaron_native").empty());
      continue;
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(test::pump_until([&] {
      lines = logger->since(mark, "tessaron_native");
      return !lines.empty();
    }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    // The suffix is 32 characters long, so finding it at size() - 32 means the line ends with it.
    EXPECT_EQ(lines[0].find("; the picker lists X11's windows"), lines[0].size() - 32) << lines[0];
    EXPECT_TRUE(channel_.take_all().empty());
  }
}

TEST_F(ScreenCastPortalTest, TheDialogEndsInASourceOrACancelledPick) {
  struct Case {
    const char* name;
    PortalSourceKind kind;
    bool cursor;
    StartAnswer start;
    ev::PortalShare end;
  };
  // 7 is the id passed to choose, which the event must carry back; 640 and 480 come from
  // TestPortal::streams. The source is "portal:1" in each successful case because every case has a
  // new sink. A cancelled pick has no error text, a timeout has one.
  const Case cases[] = {
      {"a screen", PortalSourceKind::Screen, true, StartAnswer::Streams, {7, "portal:1", 640, 480, ""}},
      {"a window", PortalSourceKind::Window, false, StartAnswer::Streams, {7, "portal:1", 640, 480, ""}},
      {"the person cancels", PortalSourceKind::Screen, true, StartAnswer::Cancelled, {7, std::nullopt, 0, 0, ""}},
      {"Start never answers",
       PortalSourceKind::Screen,
       true,
       StartAnswer::Never,
       {7, std::nullopt, 0, 0, "Start didn't answer in time"}},
      {"the compositor closes the session",
       PortalSourceKind::Screen,
       true,
       StartAnswer::StreamsThenClosed,
       {7, "portal:1", 640, 480, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_portal();
    test_portal_->start = c.start;
    portal_->choose(7, c.kind, c.cursor, channel_.proxy());
    // It returns before the portal has answered anything.
    EXPECT_TRUE(channel_.take_all().empty());
    EXPECT_EQ(events_once(1), (std::vector<ShellEvent>{c.end}));
    // The PipeWire remote is asked for only after Start gave a stream, so a cancelled or
    // unanswered dialog stops at three calls.
    EXPECT_EQ(test_portal_->calls,
              (c.end.source_id ? std::vector<QString>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}
                               : std::vector<QString>{"CreateSession", "SelectSources", "Start"}));
    const QVariantMap& select = test_portal_->select_options;
    EXPECT_EQ(select.value("types").toUInt(), c.kind == PortalSourceKind::Screen ? 1u : 2u);
    EXPECT_EQ(select.value("multiple"), QVariant(false));
    EXPECT_EQ(select.contains("cursor_mode"), c.cursor);
    if (c.cursor) {
      EXPECT_EQ(select.value("cursor_mode").toUInt(), 2u);  // embedded in the frames
    }

    if (!c.end.source_id) {
      // A session that gave nothing is closed at once.
      ASSERT_TRUE(test::pump_until([&] { return !test_portal_->closed.empty(); }));
      EXPECT_EQ(test_portal_->closed, std::vector<QString>{test_portal_->session});
      EXPECT_TRUE(sink_->added.empty());
      continue;
    }
    // The capture side got the portal's own PipeWire descriptor and node.
    ASSERT_EQ(sink_->added.size(), 1u);
    EXPECT_EQ(sink_->added[0].node, 42u);
    EXPECT_EQ(sink_->added[0].kind, c.kind);
    // A byte written to the far end of the pair must come out of the sink's descriptor. Comparing
    // descriptor numbers wouldn't do, since the descriptor was duplicated on its way.
    ASSERT_EQ(::write(test_portal_->test_end(), "p", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(sink_->added[0].fd, &byte, 1), 1);
    EXPECT_EQ(byte, 'p');
    EXPECT_TRUE(test_portal_->closed.empty());

    if (c.start == StartAnswer::StreamsThenClosed) {
      // The portal's Closed ends our stream; the session needs no Close.
      test_portal_->close_session();
      ASSERT_TRUE(test::pump_until([&] {
        std::lock_guard lock(sink_->mutex);
        return !sink_->ended.empty();
      }));
      EXPECT_EQ(sink_->ended, std::vector<std::string>{"portal:1"});
      // An unwanted Close can't be waited for, so the loop runs 20 more rounds to let one show up
      // before the list is checked.
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      EXPECT_TRUE(test_portal_->closed.empty());
      continue;
    }
    // The stream ended (on another thread): the session closes.
    sink_->sink().end("portal:1");
    ASSERT_TRUE(test::pump_until([&] { return !test_portal_->closed.empty(); }));
    EXPECT_EQ(test_portal_->closed, std::vector<QString>{test_portal_->session});
  }
}

TEST_F(ScreenCastPortalTest, ItsSourceReadsThePipeWireNodeUntilEitherSideEnds) {
  test::RecordingLogger* logger = test::recording_logger();
  test::PipeWireDaemon daemon;
  ASSERT_EQ(daemon.error(), "") << "the PipeWire daemon didn't start";
  const test::ProducerPicture picture{"BGRx", 64, 48, 8, 0, "102030ff", "c0b0a0ff"};
  struct Case {
    const char* name;
    bool portal_closes;
  };
  for (const Case& c : {Case{"our stream ends", false}, Case{"the portal closes the session", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    set_up(true);
    start_portal();
    test::PipeWireProducer producer(daemon, picture);
    ASSERT_TRUE(producer.node_id()) << "no producer node (see " << daemon.dir() << ")";
    test_portal_->node = *producer.node_id();
    // This descriptor is the test's own: it is closed right after the wait for the dialog's end,
    // before the assertions that may leave the test early.
    test_portal_->remote = daemon.connect();
    ASSERT_GE(test_portal_->remote, 0);
    portal_->choose(3, PortalSourceKind::Screen, true, channel_.proxy());
    const std::vector<ShellEvent> events = events_once(1);
    ::close(test_portal_->remote);
    ASSERT_EQ(events.size(), 1u);
    const auto& share = std::get<ev::PortalShare>(events[0]);
    ASSERT_TRUE(share.source_id) << share.error;
    EXPECT_EQ(capture::portal_source_kind(*share.source_id), capture::SourceKind::Screen);

    // The stream service's way in: the id gives the producer's pictures.
    std::unique_ptr<capture::FrameSource> source = capture::open_portal_source(*share.source_id);
    ASSERT_TRUE(source);
    capture::FrameGrab grab;
    // Skip means there is no new picture yet, so the grab is repeated. Any other kind ends the
    // wait, including Gone, which the next assertion rejects.
    ASSERT_TRUE(test::pump_until([&] {
      grab = source->grab();
      return grab.kind != capture::FrameGrab::Kind::Skip;
    }));
    ASSERT_EQ(grab.kind, capture::FrameGrab::Kind::Frame) << testing::PrintToString(logger->lines());
    ASSERT_EQ(grab.image.width, 64u);
    ASSERT_EQ(grab.image.height, 48u);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      // Rows hold 64 pixels of 4 bytes without padding: pixel (3, 40) starts at (40 * 64 + 3) * 4
      // = 10252.
      const std::uint8_t* p = &grab.image.rgba[(std::size_t{y} * 64 + x) * 4];
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // The producer sends BGRx but the grab must be RGBA, so "102030ff" is expected with 0x10
    // first; a missed swap would give 0x30 there.
    EXPECT_EQ(pixel(3, 40), (std::vector<int>{0x10, 0x20, 0x30, 0xff}));
    EXPECT_EQ(pixel(60, 5), (std::vector<int>{0xc0, 0xb0, 0xa0, 0xff}));

    if (c.portal_closes) {
      // The compositor's end reaches the stream as a closed window's does.
      test_portal_->close_session();
      ASSERT_TRUE(test::pump_until([&] { return source->grab().kind == capture::FrameGrab::Kind::Gone; }));
      // Dropping the source after the portal closed the session must not send a Close. In the
      // other case, dropping it is what closes the session.
      source.reset();
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      EXPECT_TRUE(test_portal_->closed.empty());
      continue;
    }
    // The share ends: its session closes.
    source.reset();
    ASSERT_TRUE(test::pump_until([&] { return !test_portal_->closed.empty(); }));
    EXPECT_EQ(test_portal_->closed, std::vector<QString>{test_portal_->session});
  }
}

TEST_F(ScreenCastPortalTest, WithoutABusItLogsOneLineAndEveryDialogFails) {
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  QDBusConnection none = QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "no-bus");
  ASSERT_FALSE(none.isConnected());
  {
    DbusScreenCastPortal portal(none, sink_->sink());
    const std::size_t mark = logger->mark();
    portal.detect(channel_.proxy());
    // The log is read without running the event loop, so detect has to report the missing bus
    // before it returns.
    const std::vector<std::string> lines = logger->since(mark, "tessaron_native");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN tessaron_native screen share: no session bus (", 0), 0u) << lines[0];
    portal.choose(5, PortalSourceKind::Window, false, channel_.proxy());
    // The failure still arrives as an event with the caller's id, 5, so the dialog gets an end
    // even without a bus.
    EXPECT_EQ(events_once(1), (std::vector<ShellEvent>{ev::PortalShare{5, std::nullopt, 0, 0, "no session bus"}}));
  }
  QDBusConnection::disconnectFromBus("no-bus");
}

}  // namespace
}  // namespace tessaron::qt
