/*
 * Serves fixed HTML over a local socket and drives one engine page, collecting its posts in order
 * of arrival. Connections, engine callbacks and page messages come in through the Qt event loop,
 * so the waiting methods keep processing events until their condition holds or the limit is
 * reached. run() hands a script to the page and waits for its answer; settle() and wait_for_text()
 * look through the collected posts. Scripts must be added before the load they are meant for.
 */
#include "tests/page/page_harness.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/qt/page_ipc.h"
#include "tests/support/wait.h"

namespace tessaron::page_test {

FixtureServer::FixtureServer() {
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        // The head may come in pieces; peeking leaves the bytes in place, so the next signal sees
        // it from its start.
        const QByteArray head = socket->peek(64 * 1024);
        if (!head.contains("\r\n\r\n")) return;
        socket->readAll();
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        // "GET /app?x=1 HTTP/1.1" gives "/app?x=1", which the next line cuts to "/app".
        std::string path = words.size() > 1 ? words[1].toStdString() : "/";
        if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
        const auto found = routes_.find(path);
        std::string reply;
        if (found == routes_.end()) {
          reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
          // Extra headers go in unchanged just before Content-Length, so each must end with its
          // own CR LF.
          const std::string& body = found->second.first;
          reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" +
                  found->second.second + "Content-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        }
        socket->write(reply.data(), static_cast<qint64>(reply.size()));
        // Closes only after the pending bytes are written.
        socket->disconnectFromHost();
      });
    }
  });
  server_.listen(QHostAddress::LocalHost, 0);
}

FixtureServer::~FixtureServer() = default;

void FixtureServer::add(const std::string& path, const std::string& html, const std::string& extra_headers) {
  routes_[path] = {html, extra_headers};
}

QString FixtureServer::origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

QUrl FixtureServer::url(const std::string& path) const { return QUrl(origin() + QString::fromStdString(path)); }

PageHarness::PageHarness() : profile_(std::make_unique<QWebEngineProfile>()) {
  page_ = new QWebEnginePage(profile_.get(), profile_.get());
  qt::PageIpc::install(page_, [this](const QString& text, const QString& origin) {
    posted_.push_back({text.toStdString(), origin.toStdString()});
  });
  // Failed loads count too, so true from open() means finished, not successful.
  QObject::connect(page_, &QWebEnginePage::loadFinished, [this](bool) { ++loads_finished_; });
}

PageHarness::~PageHarness() {
  // The page must go before its profile; deleting it also takes it off the profile's child list,
  // so it isn't deleted twice.
  delete page_;
  profile_.reset();
}

void PageHarness::add_main_world_script(const std::string& source) {
  qt::add_document_script(page_, QStringLiteral("test-%1").arg(page_->scripts().count()),
                          QString::fromStdString(source), false);
}

void PageHarness::add_bridge(const QString& origin, bool native_title_bar, bool noise_suppression) {
  const std::string script = bridge_script(origin.toStdString(), native_title_bar, noise_suppression);
  qt::add_document_script(page_, QStringLiteral("bridge-%1").arg(page_->scripts().count()),
                          QString::fromStdString(script), false);
}

void PageHarness::load(const QUrl& url) { page_->load(url); }

bool PageHarness::open(const QUrl& url) {
  // The wait compares with this count, so an earlier load can't satisfy it.
  const int before = loads_finished_;
  page_->load(url);
  return wait_until([&] { return loads_finished_ > before; });
}

void PageHarness::set_html(const QString& html, const QUrl& base) { page_->setHtml(html, base); }

bool PageHarness::wait_until(const std::function<bool()>& done) {
  return test::wait_until(done, test::kWaitLimit, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  });
}

// Searches all posts since construction, so a text that has come before matches at once.
bool PageHarness::wait_for_text(const std::string& text) {
  return wait_until([&] {
    for (const Posted& p : posted_)
      if (p.text == text) return true;
    return false;
  });
}

bool PageHarness::settle() {
  // Shared by all harnesses, so no marker repeats and an old one can't match.
  static int n = 0;
  const std::string marker = "marker-" + std::to_string(++n);
  run(QString::fromStdString("window.ipc.postMessage('" + marker + "')"));
  return wait_for_text(marker);
}

QVariant PageHarness::run(const QString& script) {
  // Shared, so that an answer that comes after the wait gave up writes
  // into something that still exists.
  struct Answer {
    QVariant value;
    bool finished = false;
  };
  auto answer = std::make_shared<Answer>();
  page_->runJavaScript(script, QWebEngineScript::MainWorld, [answer](const QVariant& v) {
    answer->value = v;
    answer->finished = true;
  });
  // A failed wait is recorded but the test goes on, with an invalid QVariant that converts to
  // false, 0 or an empty string.
  EXPECT_TRUE(wait_until([&] { return answer->finished; })) << "no answer to: " << script.toStdString();
  return answer->value;
}

std::vector<std::string> PageHarness::texts() const {
  std::vector<std::string> out;
  for (const Posted& p : posted_) out.push_back(p.text);
  return out;
}

}  // namespace tessaron::page_test
