#pragma once
// The desktop's screen-cast portal on the session bus (Wayland sessions):
// what it offers, and its dialog (CreateSession, SelectSources, Start,
// OpenPipeWireRemote). Every call is asynchronous and every step has a time
// limit, so a portal that never answers can't hold the UI thread. The frames
// are the capture side's: the dialog hands it the PipeWire descriptor and
// node, and closes the session once that source has ended.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "shell/interfaces.h"

namespace tessaron::qt {

// True on a Wayland session: XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set.
bool wayland_session();

// Where the dialog's sources go: the capture side's registry of portal sources.
struct PortalSink {
  // Takes `fd` and answers the source id ("portal:<n>"); `on_end` runs once,
  // on any thread, when the source has ended or was dropped unused.
  std::function<std::string(int fd, std::uint32_t node, PortalSourceKind kind, std::function<void()> on_end)> add;
  // Makes a live source end (its on_end follows).
  std::function<void(const std::string& source_id)> end;
};

// The capture side's registry (capture/pipewire_source.h), where the stream
// service finds the sources by id.
PortalSink capture_portal_sink();

struct PortalTimeouts {
  // Each call's reply, and each Response but Start's.
  std::chrono::milliseconds step{10000};
  // Start's Response comes once the person has chosen in the system's chooser.
  std::chrono::milliseconds start{180000};
};

class PortalDialog;

// UI thread only. Lives as long as the program: the sources' ends reach it
// from other threads.
class DbusScreenCastPortal final : public QObject, public ScreenCastPortal {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(DbusScreenCastPortal)

 public:
  DbusScreenCastPortal(QDBusConnection bus, PortalSink sink, PortalTimeouts timeouts = {}, QObject* parent = nullptr);
  ~DbusScreenCastPortal() override;

  // Asks the portal what it offers and posts PortalOffer; without a bus, a
  // portal or its screen-cast interface it logs one line and posts nothing.
  void detect(EventProxy proxy);

  void choose(std::uint64_t request, PortalSourceKind kind, bool cursor_embedded, EventProxy proxy) override;
  void discard(const std::string& source_id) override;

 private:
  friend class PortalDialog;
  // A dialog's source has ended (from any thread, queued to this one).
  void source_ended(std::uint64_t dialog);
  void forget(std::uint64_t dialog);

  QDBusConnection bus_;
  PortalSink sink_;
  PortalTimeouts timeouts_;
  std::uint64_t dialogs_made_ = 0;
  std::map<std::uint64_t, PortalDialog*> dialogs_;
};

// One dialog, from CreateSession to the session's end.
class PortalDialog final : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(PortalDialog)

 public:
  PortalDialog(DbusScreenCastPortal& portal, std::uint64_t id, std::uint64_t request, PortalSourceKind kind,
               bool cursor_embedded, EventProxy proxy);
  ~PortalDialog() override;
  void begin();
  // The capture side's source has ended: the session closes.
  void source_ended();

 private slots:
  void on_response(uint code, const QVariantMap& results);
  void on_closed(const QVariantMap& details);

 private:
  enum class Step : std::uint8_t { CreateSession, SelectSources, Start, OpenRemote, Streaming, Done };
  void call(const char* method, QVariantList args, QVariantMap options);
  void subscribe_response(const QString& path);
  void unsubscribe_response();
  void open_remote();
  // Ends the dialog without a source: the page hears `error` ("" = cancelled).
  void fail(const QString& error);
  void close_session();

  DbusScreenCastPortal& portal_;
  std::uint64_t id_;
  std::uint64_t request_;
  PortalSourceKind kind_;
  bool cursor_embedded_;
  EventProxy proxy_;
  Step step_ = Step::CreateSession;
  QString sender_;
  QString response_path_;
  QString session_path_;
  QString closed_path_;  // where Closed is subscribed
  std::uint64_t tokens_ = 0;
  QTimer timer_;
  std::uint32_t node_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::string source_id_;
};

}  // namespace tessaron::qt
