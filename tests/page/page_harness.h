#pragma once
// Loads fixture pages in the real engine with our page channel and
// records what the pages post.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QVariant>

class QWebEnginePage;
class QWebEngineProfile;

namespace tessaron::page_test {

// A tiny HTTP/1.0 server on 127.0.0.1 with a port chosen by the system.
class FixtureServer {
 public:
  FixtureServer();
  ~FixtureServer();
  void add(const std::string& path, const std::string& html, const std::string& extra_headers = "");
  QString origin() const;  // "http://127.0.0.1:<port>"
  QUrl url(const std::string& path) const;

 private:
  QTcpServer server_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
};

struct Posted {
  std::string text;
  std::string origin;
};

class PageHarness {
 public:
  PageHarness();
  ~PageHarness();

  // Scripts are run in the order of these calls, after the page channel.
  void add_main_world_script(const std::string& source);
  void add_bridge(const QString& origin, bool native_title_bar, bool noise_suppression);

  void load(const QUrl& url);
  // Loads `url` and waits until the engine says it finished.
  bool open(const QUrl& url);
  void set_html(const QString& html, const QUrl& base);

  // Spins the event loop until `done` holds; false when it never did (the
  // deadline only keeps a broken page from hanging the suite).
  bool wait_until(const std::function<bool()>& done);
  // Waits for a message whose text is exactly `text`.
  bool wait_for_text(const std::string& text);
  // Waits until every message the page posted before this call has arrived:
  // the page channel keeps the order of posts, so a marker ("marker-<n>")
  // posted now arrives after them. False when it never did.
  bool settle();
  // Runs `script` in the page's world and returns its value.
  QVariant run(const QString& script);

  const std::vector<Posted>& posted() const { return posted_; }
  std::vector<std::string> texts() const;
  QWebEnginePage* page() { return page_; }

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  QWebEnginePage* page_ = nullptr;
  std::vector<Posted> posted_;
  int loads_finished_ = 0;
};

}  // namespace tessaron::page_test
