#include "shell/qt/page_ipc.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "assets/assets.h"
#include "core/log.h"
#include "core/panic.h"
#include "shell/qt/qt_support.h"

namespace tessaron::qt {
namespace {

QString asset_text(const char* name) { return qt_text(required_asset(name)); }

// Qt's own client of the channel, pasted into our isolated script so that
// it stays private to that closure.
QString qwebchannel_js() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  TESSARON_INVARIANT(file.open(QIODevice::ReadOnly), "qwebchannel.js is not in Qt's resources");
  return QString::fromUtf8(file.readAll());
}

}  // namespace

void add_document_script(QWebEnginePage* page, const QString& name, const QString& source, bool isolated) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(isolated ? QWebEngineScript::ApplicationWorld : QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

PageIpc::PageIpc(QObject* parent, Receiver receiver) : QObject(parent), receiver_(std::move(receiver)) {}

PageIpc* PageIpc::install(QWebEnginePage* page, Receiver receiver) {
  auto* ipc = new PageIpc(page, std::move(receiver));
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("ipc"), ipc);
  // World ids above 255 get no transport; the page's own world must not.
  page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
  // Insertion order is run order: the isolated side must be listening for
  // the port before the page's side hands it over.
  const QString max_message = QString::number(kMaxPageMessageBytes);
  QString isolated = asset_text("ipc-isolated.js");
  isolated.replace(QStringLiteral("/*__QWEBCHANNEL__*/"), qwebchannel_js());
  isolated.replace(QStringLiteral("__TESSARON_MAX_MESSAGE__"), max_message);
  QString main = asset_text("ipc-main.js");
  main.replace(QStringLiteral("__TESSARON_MAX_MESSAGE__"), max_message);
  add_document_script(page, QStringLiteral("tessaron-ipc-isolated"), isolated, true);
  add_document_script(page, QStringLiteral("tessaron-ipc-main"), main, false);
  return ipc;
}

void PageIpc::post(const QJsonValue& text, const QJsonValue& origin) {
  if (!text.isString() || !origin.isString()) return;
  const QString message = text.toString();
  // UTF-16 units never outnumber UTF-8 bytes; count the bytes only when near.
  if (message.size() > static_cast<qsizetype>(kMaxPageMessageBytes)) return;
  if (message.size() * 3 > static_cast<qsizetype>(kMaxPageMessageBytes) &&
      message.toUtf8().size() > static_cast<qsizetype>(kMaxPageMessageBytes))
    return;
  receiver_(message, origin.toString());
}

}  // namespace tessaron::qt
