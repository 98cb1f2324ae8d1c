#include "shell/qt/qt_web_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QShortcut>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include "core/links.h"
#include "core/log.h"
#include "shell/webview_rules.h"

namespace tessaron::qt {
namespace {

constexpr const char* kTarget = "tessaron_native";

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

void post(const EventProxy& proxy, std::optional<ShellEvent> event) {
  if (event) (void)proxy.post(std::move(*event));  // after the loop ended: dropped
}

// Maps Qt's feature to one kind for the rules. Combined audio and video capture returns Microphone
// with `both` set, and the caller must then check Camera as well. Features not listed fall through
// to Unknown.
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

QtWebView::QtWebView(QWebEngineView* view, bool devtools)
    : view_(view), devtools_(devtools), context_(std::make_unique<QObject>()) {
  QObject::connect(view->page(), &QWebEnginePage::renderProcessTerminated, context_.get(),
                   [this](QWebEnginePage::RenderProcessTerminationStatus, int) { render_gone_ = true; });
  QObject::connect(view->page(), &QWebEnginePage::loadStarted, context_.get(), [this] { render_gone_ = false; });
}

Status QtWebView::load_url(const std::string& url) {
  // Strict mode rejects malformed text instead of repairing it. The relative check is needed too:
  // "example.com/a" parses as a valid URL but has no scheme.
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return fail("the address isn't valid");
  view_->load(parsed);
  return {};
}

void QtWebView::load_html(const std::string& html, const std::string& base_url) {
  view_->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(base_url)));
}

// Success means only that the script was handed over: its result and its exceptions aren't
// reported back.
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
  if (auto* shell = qobject_cast<ShellWebView*>(view_.data()); shell != nullptr && devtools_) shell->open_devtools();
}

MainPage::MainPage(QWebEngineProfile* profile, QObject* parent, std::string origin, EventProxy proxy)
    : QWebEnginePage(profile, parent), origin_(std::move(origin)), proxy_(std::move(proxy)) {
  // Without it the engine refuses every screen capture before asking; the
  // permission rule decides who gets one.
  settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Never opened: the request is left unanswered, which refuses it. The
    // engine tells whether a press or key led to it (its popup rule).
    const std::string url = url_text(request.requestedUrl());
    const bool pressed = request.isUserInitiated();
    if (!pressed)
      LOG_WARN(kTarget, "new window: {} refused: no press or key started it", url_origin_text(url).value_or("null"));
    post(proxy_, main_new_window(url, origin_, pressed));
  });
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& security_origin, QWebEnginePage::Feature feature) {
            bool both = false;
            const PermissionKind kind = permission_kind(feature, both);
            const std::string requester = url_origin_text(url_text(security_origin)).value_or("null");
            if (kind == PermissionKind::DesktopCapture) {
              // The engine holds the request until it is answered, so a
              // held one is answered later.
              const std::string top = url_origin_text(url_text(url())).value_or("null");
              const auto held = answer_desktop_capture(
                  requester, top, origin_, *capture_fallback_, CaptureFallback::Clock::now(),
                  [page = QPointer<MainPage>(this), security_origin, feature](bool granted) {
                    if (page)
                      page->setFeaturePermission(security_origin, feature,
                                                 granted ? PermissionGrantedByUser : PermissionDeniedByUser);
                  });
              if (held)
                QTimer::singleShot(CaptureFallback::kEarlyRequestWait, this,
                                   [fallback = capture_fallback_, number = *held] { fallback->give_up(number); });
              return;
            }
            bool allowed = permission_allowed(kind, requester, origin_);
            if (both) allowed = allowed && permission_allowed(PermissionKind::Camera, requester, origin_);
            setFeaturePermission(security_origin, feature, allowed ? PermissionGrantedByUser : PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
    // For a blank title the engine reports the address; the window then
    // shows "Tessaron" as for any blank title.
    const std::string text = title.toStdString();
    const bool address =
        title_is_address(text, url_text(url())) || title_is_address(text, url().toString().toStdString());
    post(proxy_, ShellEvent{ev::PageTitle{address ? std::string() : text}});
  });
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    // The engine commits blank documents without asking (a frame's click
    // on a target=_top link to about:blank, for one): the app comes back.
    const std::string text = url_text(url);
    if (is_app_page(text, origin_)) last_app_url_ = text;
    post(proxy_, restore_after_blank(text, origin_, last_app_url_));
  });
  connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    // The engine's error page has no window buttons: the offline page's
    // layout (which has them) takes over, whether the service is gone or
    // not. Aborted and refused loads show no error page.
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) back_url_ = last_app_url_;
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
    if (info.errorDomain() == QWebEngineLoadingInfo::NoErrorDomain ||
        info.errorDomain() == QWebEngineLoadingInfo::InternalErrorDomain)
      return;
    post(proxy_, ShellEvent{ev::LoadFailed{back_url_}});
  });
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame) return true;
  // Our own loads come as typed ones; links, scripts and redirects of the
  // documents come as any other kind.
  const NavigationStart start =
      type == NavigationTypeTyped || type == NavigationTypeReload ? NavigationStart::Native : NavigationStart::Page;
  NavigationDecision decision = main_navigation(url_text(url), origin_, start);
  post(proxy_, std::move(decision.post));
  return decision.allow;
}

HelperPage::HelperPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest&) {});
}

// Unlike MainPage, this applies the rule to frames inside the page as well, and a refusal posts
// nothing.
bool HelperPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return helper_may_navigate(url_text(url));
}

namespace {

class DownloadHandler final : public QObject {
 public:
  DownloadHandler(QWebEnginePage* page, QWidget* window, std::string origin)
      : QObject(page), page_(page), window_(window), origin_(std::move(origin)) {
    qApp->installEventFilter(this);
  }

  void take(QWebEngineDownloadRequest* download) {
    if (download->page() != page_) return download->cancel();
    const std::string name = download->downloadFileName().toStdString();
    if (url_origin_text(url_text(page_->url())) != origin_) {
      LOG_WARN(kTarget, "download: {} refused: the window doesn't show the app", name);
      return download->cancel();
    }
    if (!gate_.may_start(DownloadGate::Clock::now())) {
      LOG_WARN(kTarget, "download: {} refused: it didn't follow a press or key in the window", name);
      return download->cancel();
    }
    const fs::path suggested = fs::path(download->downloadDirectory().toStdString()) / name;
    const Result<fs::path> destination = download_destination(suggested);
    if (!destination) {
      LOG_WARN(kTarget, "download: {}", destination.error());
      return download->cancel();
    }
    download->setDownloadDirectory(QString::fromStdString(destination->parent_path().string()));
    download->setDownloadFileName(QString::fromStdString(destination->filename().string()));
    // The engine writes beside the name and renames over it at the end; a
    // download that doesn't get there gives the name back.
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [download, path = *destination] {
      if (download->isFinished() && download->state() != QWebEngineDownloadRequest::DownloadCompleted)
        release_download_path(path);
    });
    download->accept();
  }

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    const QEvent::Type type = event->type();
    // The second press of a double click comes as a double click alone.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick || type == QEvent::KeyPress ||
        type == QEvent::TouchBegin) {
      if (auto* widget = qobject_cast<QWidget*>(target);
          widget && window_ && (widget->window() == window_ || qobject_cast<QMenu*>(widget->window()) != nullptr))
        gate_.user_acted(DownloadGate::Clock::now());
    }
    return false;
  }

 private:
  QWebEnginePage* page_;
  QPointer<QWidget> window_;
  std::string origin_;
  DownloadGate gate_;
};

}  // namespace

void install_download_handler(QWebEngineProfile* profile, QWebEnginePage* page, QWidget* window, std::string origin) {
  auto* handler = new DownloadHandler(page, window, std::move(origin));
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, handler,
                   [handler](QWebEngineDownloadRequest* download) { handler->take(download); });
}

ShellWebView::ShellWebView(QWidget* parent, bool devtools) : QWebEngineView(parent), devtools_(devtools) {
  if (!devtools_) return;
  auto* f12 = new QShortcut(QKeySequence(Qt::Key_F12), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(f12, &QShortcut::activated, this, [this] { open_devtools(); });
}

void ShellWebView::attach_devtools() {
  if (devtools_view_ || page() == nullptr) return;
  devtools_view_ = new QWebEngineView();
  devtools_view_->setAttribute(Qt::WA_DeleteOnClose);
  devtools_view_->setWindowTitle(QStringLiteral("Tessaron developer tools"));
  devtools_view_->resize(1000, 700);
  auto* tools = new QWebEnginePage(page()->profile(), devtools_view_);
  devtools_view_->setPage(tools);
  page()->setDevToolsPage(tools);
}

void ShellWebView::open_devtools() {
  if (!devtools_) return;
  attach_devtools();
  if (!devtools_view_) return;
  devtools_view_->show();
  devtools_view_->raise();
  devtools_view_->activateWindow();
}

void ShellWebView::contextMenuEvent(QContextMenuEvent* event) {
  // The engine offers "Inspect" only with tools attached, and inspects
  // into them; they show when it is chosen.
  if (devtools_) attach_devtools();
  QMenu* menu = createStandardContextMenu();
  QAction* inspect = pageAction(QWebEnginePage::InspectElement);
  if (!devtools_) {
    menu->removeAction(inspect);
  } else if (menu->actions().contains(inspect)) {
    connect(inspect, &QAction::triggered, menu, [this] { open_devtools(); });
  }
  if (menu->actions().isEmpty()) {
    delete menu;
    return;
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

}  // namespace tessaron::qt
