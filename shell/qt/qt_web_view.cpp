#include "shell/qt/qt_web_view.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include "core/links.h"
#include "core/log.h"
#include "shell/webview_rules.h"

namespace tessaron::qt {
namespace {

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

void post(const EventProxy& proxy, std::optional<ShellEvent> event) {
  if (event) (void)proxy.post(std::move(*event));  // after the loop ended: dropped
}

PermissionKind permission_kind(QWebEnginePage::Feature feature, bool& both) {
  both = false;
  switch (feature) {
    case QWebEnginePage::Notifications: return PermissionKind::Notifications;
    case QWebEnginePage::Geolocation: return PermissionKind::Geolocation;
    case QWebEnginePage::MediaAudioCapture: return PermissionKind::Microphone;
    case QWebEnginePage::MediaVideoCapture: return PermissionKind::Camera;
    case QWebEnginePage::MediaAudioVideoCapture: both = true; return PermissionKind::Microphone;
    case QWebEnginePage::MouseLock: return PermissionKind::MouseLock;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture: return PermissionKind::DesktopCapture;
  }
  return PermissionKind::Unknown;
}

}  // namespace

QtWebView::QtWebView(QWebEngineView* view, bool devtools) : view_(view), devtools_(devtools) {
  QObject::connect(view->page(), &QWebEnginePage::renderProcessTerminated, view,
                   [this](QWebEnginePage::RenderProcessTerminationStatus, int) { render_gone_ = true; });
  QObject::connect(view->page(), &QWebEnginePage::loadStarted, view, [this] { render_gone_ = false; });
}

Status QtWebView::load_url(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return fail("the address isn't valid");
  view_->load(parsed);
  return {};
}

void QtWebView::load_html(const std::string& html, const std::string& base_url) {
  view_->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(base_url)));
}

Status QtWebView::run_script(const std::string& script) {
  // Qt reports no refused evaluation; a page whose process is gone is the
  // one case we can tell.
  if (render_gone_) return fail("the page's process has ended");
  view_->page()->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
  return {};
}

void QtWebView::set_zoom(double factor) { view_->setZoomFactor(factor); }

void QtWebView::set_memory_low(bool) {
  // The engine has no memory target; the handler keeps its bookkeeping.
}

void QtWebView::open_devtools() {
  if (!devtools_) return;
  if (!devtools_view_) {
    devtools_view_ = new QWebEngineView();
    devtools_view_->setAttribute(Qt::WA_DeleteOnClose);
    devtools_view_->setWindowTitle(QStringLiteral("Tessaron developer tools"));
    devtools_view_->resize(1000, 700);
    auto* page = new QWebEnginePage(view_->page()->profile(), devtools_view_);
    devtools_view_->setPage(page);
    view_->page()->setDevToolsPage(page);
  }
  devtools_view_->show();
  devtools_view_->raise();
}

MainPage::MainPage(QWebEngineProfile* profile, QObject* parent, std::string origin, EventProxy proxy)
    : QWebEnginePage(profile, parent), origin_(std::move(origin)), proxy_(std::move(proxy)) {
  // Without it the engine refuses every screen capture before asking; the
  // permission rule decides who gets one.
  settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Never opened: the request is left unanswered, which refuses it.
    post(proxy_, main_new_window(url_text(request.requestedUrl()), origin_));
  });
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& security_origin, QWebEnginePage::Feature feature) {
            bool both = false;
            const PermissionKind kind = permission_kind(feature, both);
            const std::string requester = url_origin_text(url_text(security_origin)).value_or("null");
            bool allowed = permission_allowed(kind, requester, origin_);
            if (both) allowed = allowed && permission_allowed(PermissionKind::Camera, requester, origin_);
            setFeaturePermission(security_origin, feature,
                                 allowed ? PermissionGrantedByUser : PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::titleChanged, this,
          [this](const QString& title) { post(proxy_, ShellEvent{ev::PageTitle{title.toStdString()}}); });
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;
  NavigationDecision decision = main_navigation(url_text(url), origin_);
  post(proxy_, std::move(decision.post));
  return decision.allow;
}

HelperPage::HelperPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest&) {});
}

bool HelperPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return helper_may_navigate(url_text(url));
}

void handle_download(QWebEngineDownloadRequest* download, const QWebEnginePage* page) {
  if (download->page() != page) {
    download->cancel();
    return;
  }
  const fs::path suggested =
      fs::path(download->downloadDirectory().toStdString()) / download->downloadFileName().toStdString();
  const fs::path destination = download_destination(suggested);
  download->setDownloadDirectory(QString::fromStdString(destination.parent_path().string()));
  download->setDownloadFileName(QString::fromStdString(destination.filename().string()));
  download->accept();
}

ShellWebView::ShellWebView(QWidget* parent, bool devtools) : QWebEngineView(parent), devtools_(devtools) {}

void ShellWebView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  if (!devtools_) menu->removeAction(pageAction(QWebEnginePage::InspectElement));
  if (menu->actions().isEmpty()) {
    delete menu;
    return;
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

}  // namespace tessaron::qt
