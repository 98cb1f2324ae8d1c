#pragma once
// The system's web views on Qt WebEngine: the WebView interface over a
// QWebEngineView, the main page with its navigation, new-window,
// permission, title and download rules, and the helper pages (picker,
// updater) that show built-in pages only.
#include <memory>
#include <string>

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/event_proxy.h"
#include "shell/interfaces.h"
#include "shell/webview_rules.h"

class QWebEngineProfile;
class QMenu;
class QWebEngineDownloadRequest;

namespace tessaron::qt {

class QtWebView final : public WebView {
 public:
  QtWebView(QWebEngineView* view, bool devtools);
  Status load_url(const std::string& url) override;
  void load_html(const std::string& html, const std::string& base_url) override;
  Status run_script(const std::string& script) override;
  void set_zoom(double factor) override;
  void set_memory_low(bool low) override;
  void open_devtools() override;

  QWebEngineView* view() const { return view_; }

 private:
  QPointer<QWebEngineView> view_;
  bool devtools_;
  bool render_gone_ = false;
  // The context of the page's connections to this wrapper: it goes with the
  // wrapper, while the view may outlive it until a deferred delete.
  std::unique_ptr<QObject> context_;
};

// The main web view's page: every callback decides from what it captured
// and posts a ShellEvent; none touches a window.
class MainPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  MainPage(QWebEngineProfile* profile, QObject* parent, std::string origin, EventProxy proxy);

  // For the handler (ShellState.capture_fallback): its fallbacks let this
  // page's next desktop capture through.
  std::shared_ptr<CaptureFallback> capture_fallback() const { return capture_fallback_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  std::string origin_;
  EventProxy proxy_;
  std::shared_ptr<CaptureFallback> capture_fallback_ = std::make_shared<CaptureFallback>();
  std::string last_app_url_;  // the last page of the app shown
  std::string back_url_;      // the app page shown when the current load began
};

// The picker's and updater's pages: no web addresses, no new windows.
class HelperPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  HelperPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

// Routes the profile's downloads of `page` to a name reserved for each in
// the download folder. A download is taken only from a top document of
// `origin` and only right after a person's press or key in `window` (or one
// of its menus); everything else is cancelled and logged. UI thread; the
// handler belongs to `page`.
void install_download_handler(QWebEngineProfile* profile, QWebEnginePage* page, QWidget* window, std::string origin);

// The view with developer tools only when asked: then F12 and "Inspect"
// in the context menu open them in a window of their own; otherwise the
// menu has no "Inspect".
class ShellWebView final : public QWebEngineView {
  Q_OBJECT
 public:
  ShellWebView(QWidget* parent, bool devtools);

  // Shows (or raises) the developer tools window; nothing without them.
  void open_devtools();
  QWebEngineView* devtools_view() const { return devtools_view_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // Makes the tools' window and attaches it, hidden.
  void attach_devtools();
  bool devtools_;
  QPointer<QWebEngineView> devtools_view_;
};

}  // namespace tessaron::qt
