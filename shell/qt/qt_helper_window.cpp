#include "shell/qt/qt_helper_window.h"

#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "shell/qt/page_ipc.h"
#include "shell/qt/qt_support.h"

namespace tessaron::qt {

QtHelperWindow::QtHelperWindow(ShellWidget* widget, std::unique_ptr<QtWebView> view)
    : WidgetWindow<HelperWindow>(widget), view_(std::move(view)) {}

// Starts the move at once, without the held-button check and drag distance that SystemMoveResize
// adds for the main window.
void QtHelperWindow::start_drag() {
  if (QWindow* w = widget_->windowHandle()) w->startSystemMove();
}

QtWindowFactory::QtWindowFactory(QWebEngineProfile* profile, QWidget* main, ShellLoop* loop)
    : profile_(profile), main_(main), loop_(loop) {}

Result<std::unique_ptr<HelperWindow>> QtWindowFactory::open_helper_window(const HelperWindowSpec& spec,
                                                                          EventProxy proxy) {
  // A frameless window has no system frame to move or resize it by; one
  // over its owner is a tool window without a taskbar button, while one of
  // its own (the updater) keeps its button.
  const Qt::WindowFlags flags = !spec.frameless      ? (Qt::Window | Qt::Dialog)
                                : spec.owned_by_main ? (Qt::Tool | Qt::FramelessWindowHint)
                                                     : (Qt::Window | Qt::FramelessWindowHint);
  auto* widget = new ShellWidget(spec.owned_by_main ? main_ : nullptr, flags);
  widget->setWindowTitle(QString::fromStdString(spec.title));
  if (auto icon = window_icon()) widget->setWindowIcon(*icon);
  auto* view = new ShellWebView(widget, false);
  auto* page = new HelperPage(profile_, view);
  const QColor background(static_cast<int>((spec.background >> 16) & 0xFF),
                          static_cast<int>((spec.background >> 8) & 0xFF), static_cast<int>(spec.background & 0xFF));
  page->setBackgroundColor(background);
  const WindowKind kind = spec.kind;
  PageIpc::install(page, [proxy, kind](const QString& text, const QString&) {
    if (kind == WindowKind::Updater) (void)proxy.post(ShellEvent{ev::UpdaterMessage{text.toStdString()}});
    else (void)proxy.post(ShellEvent{ev::PickerMessage{text.toStdString()}});
  });
  if (!spec.init_script.empty())
    add_document_script(page, QStringLiteral("helper-init"), QString::fromStdString(spec.init_script), false);
  view->setPage(page);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);

  auto window = std::make_unique<QtHelperWindow>(widget, std::make_unique<QtWebView>(view, false));
  // The rect is in the pixels of the monitor it was worked out for; until
  // the window is on it, its scale would be that of the monitor under the
  // pointer.
  if (QScreen* screen =
          spec.on_primary_monitor || main_ == nullptr ? QGuiApplication::primaryScreen() : main_->screen())
    widget->setScreen(screen);
  window->set_inner_rect(spec.rect);
  if (!spec.resizable) widget->setFixedSize(widget->size());
  // The picker follows the main window; a window of its own is kept on
  // the monitors by itself.
  if (!spec.owned_by_main) keep_on_monitors(widget, 0, 0);
  const WindowId id = window->id();
  ShellLoop* loop = loop_;
  widget->set_listener([loop, id](WindowEventKind event) { loop->window_event(WindowEvent{id, event}); });
  window->web_view().load_html(spec.html, spec.base_url);
  widget->show();
  view->setFocus();
  return std::unique_ptr<HelperWindow>(std::move(window));
}

}  // namespace tessaron::qt
