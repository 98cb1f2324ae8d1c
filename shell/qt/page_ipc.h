#pragma once
// window.ipc.postMessage for every top-level document of one page: two
// document-creation scripts (an isolated world that owns the web channel
// and reads the sender's origin, then the page's world that defines
// window.ipc) and the one object on the channel. Subframes get nothing.
#include <cstddef>
#include <functional>

#include <QJsonValue>
#include <QObject>
#include <QString>

class QWebEnginePage;

namespace tessaron::qt {

// The largest message a page may post, in bytes of UTF-8; the largest any
// page of ours sends is a few kilobytes. Larger ones are dropped before
// they cross into the native side.
inline constexpr std::size_t kMaxPageMessageBytes = 1 << 20;

class PageIpc final : public QObject {
  Q_OBJECT
 public:
  // `text` is the posted string; `origin` the sending document's origin
  // ("null" for opaque documents). Called on the UI thread, in order.
  using Receiver = std::function<void(const QString& text, const QString& origin)>;

  // Installs the channel and its two scripts on `page`; call before any
  // other document-creation script (the bridge keeps window.ipc). The
  // object is owned by the page.
  static PageIpc* install(QWebEnginePage* page, Receiver receiver);

 public slots:
  // Only strings are taken; anything else reaching the channel is dropped.
  void post(const QJsonValue& text, const QJsonValue& origin);

 private:
  PageIpc(QObject* parent, Receiver receiver);
  Receiver receiver_;
};

// Adds one document-creation script for the top-level frame of `page`,
// after those already there.
void add_document_script(QWebEnginePage* page, const QString& name, const QString& source, bool isolated);

}  // namespace tessaron::qt
