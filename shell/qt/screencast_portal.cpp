/*
 * Asks the desktop portal over D-Bus for a screen or window to share and hands the resulting
 * PipeWire stream to a sink. detect() reports what the portal offers; choose() makes one
 * PortalDialog, which goes through CreateSession, SelectSources, Start and OpenPipeWireRemote,
 * each begun only after the one before has succeeded. The current step decides which late replies,
 * signals and timeouts still count. Results go out as events through the proxy, and a dialog stays
 * in the portal's map until it fails or its source ends.
 */
#include "shell/qt/screencast_portal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include "capture/pipewire_source.h"
#include "core/env.h"
#include "core/log.h"

namespace tessaron::qt {
namespace {

constexpr const char* kTarget = "tessaron_native";
constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
// The portal's bits: source types and cursor modes.
constexpr uint kMonitor = 1;
constexpr uint kWindow = 2;
constexpr uint kCursorEmbedded = 2;

// Some D-Bus errors carry no message; their name is then all there is to log.
QString error_text(const QDBusError& error) { return error.message().isEmpty() ? error.name() : error.message(); }

// "(ii)" as the portal writes a stream's size.
bool read_size(const QVariant& value, std::uint32_t& width, std::uint32_t& height) {
  if (!value.canConvert<QDBusArgument>()) return false;
  // Must stay const: QDBusArgument's const beginStructure() and endStructure() read, while the
  // non-const ones write.
  const QDBusArgument arg = value.value<QDBusArgument>();
  int w = 0, h = 0;
  arg.beginStructure();
  arg >> w >> h;
  arg.endStructure();
  // Checked before the cast, since a negative number would become a huge unsigned one. On false
  // the caller's width and height are left untouched.
  if (w <= 0 || h <= 0) return false;
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(h);
  return true;
}

// The first stream of Start's "streams" (a(ua{sv})): its node and size.
bool read_first_stream(const QVariant& value, std::uint32_t& node, std::uint32_t& width, std::uint32_t& height) {
  if (!value.canConvert<QDBusArgument>()) return false;
  const QDBusArgument arg = value.value<QDBusArgument>();
  bool found = false;
  arg.beginArray();
  while (!arg.atEnd()) {
    uint id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    arg.endStructure();
    // Later streams are still read, so that the array is used up before endArray(), but they don't
    // replace the first.
    if (found) continue;
    found = true;
    node = id;
    // A stream without a usable size still counts as found; 0 by 0 then means that the size is
    // unknown.
    if (!read_size(props.value(QStringLiteral("size")), width, height)) width = height = 0;
  }
  arg.endArray();
  return found;
}

}  // namespace

bool wayland_session() {
  return env_text("XDG_SESSION_TYPE").value_or("") == "wayland" || env_nonempty("WAYLAND_DISPLAY").has_value();
}

PortalSink capture_portal_sink() {
  return {[](int fd, std::uint32_t node, PortalSourceKind kind, std::function<void()> on_end) {
            return capture::register_portal_source(capture::PortalStream{
                fd, node, kind == PortalSourceKind::Screen ? capture::SourceKind::Screen : capture::SourceKind::Window,
                std::move(on_end)});
          },
          [](const std::string& id) { capture::end_portal_source(id); }};
}

DbusScreenCastPortal::DbusScreenCastPortal(QDBusConnection bus, PortalSink sink, PortalTimeouts timeouts,
                                           QObject* parent)
    : QObject(parent), bus_(std::move(bus)), sink_(std::move(sink)), timeouts_(timeouts) {}

// The dialogs are deleted here, while the bus is still alive, because their destructors use it to
// disconnect their signals.
DbusScreenCastPortal::~DbusScreenCastPortal() {
  for (auto& [id, dialog] : dialogs_) delete dialog;
}

// Asks for all properties of the screen-cast interface without blocking. An offer is posted only
// when the answer has a version; in every other case a warning is logged and nothing is posted.
void DbusScreenCastPortal::detect(EventProxy proxy) {
  if (!bus_.isConnected()) {
    LOG_WARN(kTarget, "screen share: no session bus ({}); the picker lists X11's windows",
             error_text(bus_.lastError()).toStdString());
    return;
  }
  QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("GetAll"));
  ask << QString::fromLatin1(kScreenCast);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask, static_cast<int>(timeouts_.step.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [proxy = std::move(proxy)](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<QVariantMap> reply = *done;
    const QDBusError::ErrorType error = reply.isError() ? reply.error().type() : QDBusError::NoError;
    // Here a portal did answer, but without the interface. Other errors are logged below as no
    // portal at all.
    const bool no_interface = error == QDBusError::UnknownInterface || error == QDBusError::InvalidArgs ||
                              (!reply.isError() && !reply.value().contains(QStringLiteral("version")));
    if (no_interface) {
      LOG_WARN(kTarget,
               "screen share: the desktop portal has no screen-cast interface ({}); the picker lists X11's "
               "windows",
               reply.isError() ? error_text(reply.error()).toStdString() : std::string("no properties"));
      return;
    }
    if (reply.isError()) {
      LOG_WARN(kTarget, "screen share: no desktop portal ({}); the picker lists X11's windows",
               error_text(reply.error()).toStdString());
      return;
    }
    const QVariantMap props = reply.value();
    // A property that is missing reads as 0, so its features count as not offered. A value of 3
    // has both the monitor bit (1) and the window bit (2).
    const uint types = props.value(QStringLiteral("AvailableSourceTypes")).toUInt();
    const uint cursors = props.value(QStringLiteral("AvailableCursorModes")).toUInt();
    (void)proxy.post(ev::PortalOffer{(types & kMonitor) != 0, (types & kWindow) != 0, (cursors & kCursorEmbedded) != 0,
                                     props.value(QStringLiteral("version")).toUInt()});
  });
}

void DbusScreenCastPortal::choose(std::uint64_t request, PortalSourceKind kind, bool cursor_embedded,
                                  EventProxy proxy) {
  // The map uses the portal's own running number, not the caller's request, so two calls with the
  // same request still get separate dialogs.
  const std::uint64_t id = ++dialogs_made_;
  auto* dialog = new PortalDialog(*this, id, request, kind, cursor_embedded, std::move(proxy));
  // Entered before begin(), which can fail at once: fail() ends in forget(), and that deletes only
  // a dialog it finds in the map.
  dialogs_[id] = dialog;
  dialog->begin();
}

// Ends the stream at the sink only. The dialog and its session go when the end of the source is
// reported to source_ended().
void DbusScreenCastPortal::discard(const std::string& source_id) {
  if (sink_.end) sink_.end(source_id);
}

// The report is queued and may arrive after the dialog has gone, so an unknown number is ignored.
void DbusScreenCastPortal::source_ended(std::uint64_t dialog) {
  if (auto it = dialogs_.find(dialog); it != dialogs_.end()) it->second->source_ended();
}

void DbusScreenCastPortal::forget(std::uint64_t dialog) {
  auto it = dialogs_.find(dialog);
  if (it == dialogs_.end()) return;
  // forget() is called from the dialog's own methods, so the object must live until they have
  // returned.
  it->second->deleteLater();
  dialogs_.erase(it);
}

PortalDialog::PortalDialog(DbusScreenCastPortal& portal, std::uint64_t id, std::uint64_t request, PortalSourceKind kind,
                           bool cursor_embedded, EventProxy proxy)
    : portal_(portal),
      id_(id),
      request_(request),
      kind_(kind),
      cursor_embedded_(cursor_embedded),
      proxy_(std::move(proxy)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Indexed by the step's value, so the order must match that of Step. The two empty names
    // belong to Streaming and Done, in which fail() returns at once.
    static constexpr const char* names[] = {"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote", "", ""};
    fail(QStringLiteral("%1 didn't answer in time").arg(QString::fromLatin1(names[static_cast<int>(step_)])));
  });
}

PortalDialog::~PortalDialog() {
  unsubscribe_response();
  // closed_path_ is kept apart from session_path_, which is emptied as soon as the session is
  // over, while the subscription still has to be removed by its path.
  if (!closed_path_.isEmpty())
    portal_.bus_.disconnect(QString::fromLatin1(kService), closed_path_, QString::fromLatin1(kSession),
                            QStringLiteral("Closed"), this, SLOT(on_closed(QVariantMap)));
}

void PortalDialog::begin() {
  QDBusConnection& bus = portal_.bus_;
  if (!bus.isConnected()) {
    fail(QStringLiteral("no session bus"));
    return;
  }
  // The portal names its objects after our unique name (":1.42" → "1_42").
  sender_ = bus.baseService().mid(1).replace(u'.', u'_');
  const QString session_token = QStringLiteral("tessaron_s%1").arg(id_);
  // The path is worked out before the portal names it: sender 1_42 and dialog 3 give a path ending
  // in session/1_42/tessaron_s3. on_response() later checks it against the portal's answer.
  session_path_ = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2").arg(sender_, session_token);
  // Before the call: a session may close at once.
  if (bus.connect(QString::fromLatin1(kService), session_path_, QString::fromLatin1(kSession), QStringLiteral("Closed"),
                  this, SLOT(on_closed(QVariantMap))))
    closed_path_ = session_path_;
  call("CreateSession", {}, {{QStringLiteral("session_handle_token"), session_token}});
}

// A dialog listens to one request at a time; the previous subscription is dropped first.
void PortalDialog::subscribe_response(const QString& path) {
  unsubscribe_response();
  response_path_ = path;
  portal_.bus_.connect(QString::fromLatin1(kService), response_path_, QString::fromLatin1(kRequest),
                       QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
}

void PortalDialog::unsubscribe_response() {
  if (response_path_.isEmpty()) return;
  portal_.bus_.disconnect(QString::fromLatin1(kService), response_path_, QString::fromLatin1(kRequest),
                          QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
  response_path_.clear();
}

// Sends one portal method whose real result comes later as a Response signal, not in the reply.
// Each call needs a fresh token, as the request's path is made from it: the second call of dialog
// 3 uses tessaron_3_2. step_ must already be set, because it picks the time limit and marks the
// reply.
void PortalDialog::call(const char* method, QVariantList args, QVariantMap options) {
  const QString token = QStringLiteral("tessaron_%1_%2").arg(id_).arg(++tokens_);
  options.insert(QStringLiteral("handle_token"), token);
  // Subscribed before the call, so a fast Response isn't missed.
  subscribe_response(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender_, token));
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QString::fromLatin1(method));
  args.append(options);
  message.setArguments(args);
  // Two limits apply: the D-Bus call itself has the short one, while the timer covers the wait for
  // the Response. Start has its own, since a person has to choose in the system's dialog
  // meanwhile.
  const auto limit = step_ == Step::Start ? portal_.timeouts_.start : portal_.timeouts_.step;
  timer_.start(limit);
  auto* watcher = new QDBusPendingCallWatcher(
      portal_.bus_.asyncCall(message, static_cast<int>(portal_.timeouts_.step.count())), this);
  const Step step = step_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, step](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    // The Response can overtake this reply and move the dialog on. Following the old reply's path
    // would then replace the subscription of the next request.
    if (step_ != step) return;
    const QDBusPendingReply<QDBusObjectPath> reply = *done;
    if (reply.isError()) {
      fail(error_text(reply.error()));
      return;
    }
    // An older portal may name the request otherwise: follow its name.
    if (reply.value().path() != response_path_) subscribe_response(reply.value().path());
  });
}

void PortalDialog::on_response(uint code, const QVariantMap& results) {
  // In these steps no Response is awaited, so a late one must not stop the timer or start a step
  // again.
  if (step_ == Step::Streaming || step_ == Step::Done || step_ == Step::OpenRemote) return;
  timer_.stop();
  unsubscribe_response();
  // 1: the person cancelled the system's dialog; 2: it ended otherwise.
  if (code == 1) {
    // An empty error text marks a cancel in the posted event; real failures carry a text.
    fail(QString());
    return;
  }
  if (code != 0) {
    fail(QStringLiteral("the portal refused (response %1)").arg(code));
    return;
  }
  switch (step_) {
    case Step::CreateSession: {
      const QString session = results.value(QStringLiteral("session_handle")).toString();
      // A missing handle is accepted, but a different one is not: the Closed subscription and all
      // later calls use the path worked out in begin().
      if (!session.isEmpty() && session != session_path_) {
        fail(QStringLiteral("the portal named another session"));
        return;
      }
      step_ = Step::SelectSources;
      // Only the bit of the wanted kind is sent, so the person can't pick the other kind. One
      // source at most fits read_first_stream(), which keeps a single stream.
      QVariantMap options{{QStringLiteral("types"), kind_ == PortalSourceKind::Screen ? kMonitor : kWindow},
                          {QStringLiteral("multiple"), false}};
      // Left out when embedding isn't wanted, which leaves the cursor to the portal's default.
      if (cursor_embedded_) options.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
      call("SelectSources", {QVariant::fromValue(QDBusObjectPath(session_path_))}, options);
      break;
    }
    case Step::SelectSources:
      step_ = Step::Start;
      call("Start", {QVariant::fromValue(QDBusObjectPath(session_path_)), QString()}, {});
      break;
    case Step::Start:
      // For the first-picture figure, beside the page's own clock.
      LOG_DEBUG(
          kTarget, "screen-cast portal: Start answered at {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      if (!read_first_stream(results.value(QStringLiteral("streams")), node_, width_, height_)) {
        fail(QStringLiteral("Start gave no stream"));
        return;
      }
      open_remote();
      break;
    default: break;
  }
}

// The last call, and the only one whose result is in the reply itself. It therefore needs no token
// and no Response subscription, and doesn't go through call().
void PortalDialog::open_remote() {
  step_ = Step::OpenRemote;
  QDBusMessage message =
      QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
  message << QVariant::fromValue(QDBusObjectPath(session_path_)) << QVariantMap();
  timer_.start(portal_.timeouts_.step);
  auto* watcher = new QDBusPendingCallWatcher(
      portal_.bus_.asyncCall(message, static_cast<int>(portal_.timeouts_.step.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    if (step_ != Step::OpenRemote) return;
    timer_.stop();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
    if (reply.isError() || !reply.value().isValid()) {
      fail(reply.isError() ? error_text(reply.error()) : QStringLiteral("OpenPipeWireRemote gave no descriptor"));
      return;
    }
    // Ours to hand on: the reply's own copy closes with it.
    const int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    // The duplicate has no other owner yet, so it is closed here if there is no sink to take it.
    if (fd < 0 || !portal_.sink_.add) {
      if (fd >= 0) ::close(fd);
      fail(QStringLiteral("the PipeWire descriptor couldn't be kept"));
      return;
    }
    // From here on fail() does nothing: the share ends through on_closed() or source_ended().
    step_ = Step::Streaming;
    // The end may come on a capture thread: it reaches the UI thread queued,
    // through the portal, which outlives every dialog.
    DbusScreenCastPortal* target = &portal_;
    // The callback keeps the dialog's number, not its pointer, because the dialog may be gone when
    // the source ends.
    const std::uint64_t id = id_;
    source_id_ = portal_.sink_.add(fd, node_, kind_, [target, id] {
      QMetaObject::invokeMethod(
          target, [target, id] { target->source_ended(id); }, Qt::QueuedConnection);
    });
    (void)proxy_.post(ev::PortalShare{request_, source_id_, width_, height_, ""});
  });
}

void PortalDialog::on_closed(const QVariantMap&) {
  if (step_ == Step::Done) return;
  if (step_ == Step::Streaming) {
    // The compositor or the person ended the share: so does our stream.
    step_ = Step::Done;
    // The session no longer exists, so its path is emptied to keep close_session() from sending a
    // Close. The dialog itself waits for source_ended() to remove it.
    session_path_.clear();
    if (portal_.sink_.end) portal_.sink_.end(source_id_);
    return;
  }
  session_path_.clear();
  fail(QStringLiteral("the portal closed the session"));
}

// The stream stopped on our side or at its source, so the portal is told as well; otherwise its
// session would stay open.
void PortalDialog::source_ended() {
  close_session();
  portal_.forget(id_);
}

// The single way out for errors, cancels and timeouts before streaming. Setting Done first makes
// any later call return at once, so a request gets no second answer.
void PortalDialog::fail(const QString& error) {
  if (step_ == Step::Done || step_ == Step::Streaming) return;
  step_ = Step::Done;
  timer_.stop();
  unsubscribe_response();
  close_session();
  (void)proxy_.post(ev::PortalShare{request_, std::nullopt, 0, 0, error.toStdString()});
  portal_.forget(id_);
}

// The path is set before CreateSession is sent, so a session whose creation timed out gets a Close
// too. Emptying it afterwards makes a second call send nothing.
void PortalDialog::close_session() {
  step_ = Step::Done;
  if (session_path_.isEmpty()) return;
  QDBusMessage close = QDBusMessage::createMethodCall(kService, session_path_, kSession, QStringLiteral("Close"));
  // Nobody waits for its answer: the session is over for us either way.
  close.setAutoStartService(false);
  portal_.bus_.call(close, QDBus::NoBlock);
  session_path_.clear();
}

}  // namespace tessaron::qt
