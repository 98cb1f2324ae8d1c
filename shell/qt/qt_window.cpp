/*
 * Carries out window operations on a top-level Qt widget and turns the widget's Qt events into
 * reports for one listener. Commands go through WidgetWindow to the ShellWidget, while close,
 * move, resize and focus events come back through report(). Work that needs a mapped window, such
 * as maximising or fitting the frame, waits as a flag until the event filter on the native window
 * sees an exposure. Qt's logical pixels become physical ones on the way out and are divided back
 * on the way in. System moves and resizes depend on a second, application-wide filter that tracks
 * whether the left button is down.
 */
#include "shell/qt/qt_window.h"

#include <atomic>
#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "shell/geometry.h"

namespace tessaron::qt {
namespace {

PhysicalRect physical(const QRect& r, double scale) {
  return PhysicalRect{{physical_coordinate(r.x(), scale), physical_coordinate(r.y(), scale)},
                      {physical_extent(r.width(), scale), physical_extent(r.height(), scale)}};
}

Monitor monitor_of(const QScreen* screen) {
  const double scale = screen->devicePixelRatio();
  return Monitor{screen->name().toStdString(), physical(screen->geometry(), scale), scale,
                 screen == QGuiApplication::primaryScreen()};
}

// Changes one state bit only, so leaving full screen returns to the
// maximised or normal window it came from.
void set_state_flag(QWidget& widget, Qt::WindowState flag, bool on) {
  const Qt::WindowStates state = widget.windowState();
  widget.setWindowState(on ? (state | flag) : (state & ~flag));
}

}  // namespace

std::vector<ScreenArea> screen_areas() {
  std::vector<ScreenArea> screens;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    screens.push_back({area.x(), area.y(), area.width(), area.height(), screen == QGuiApplication::primaryScreen()});
  }
  return screens;
}

namespace {

// Hidden, minimised and full-screen windows are left as they are. For the others refit_window gets
// the frame's corner with the size of the content, and both results are applied only when
// something would change.
void refit_onto_monitors(QWidget* widget, int min_width, int min_height) {
  if (!widget->isVisible() || widget->isMinimized() || widget->isFullScreen()) return;
  const bool maximised = widget->isMaximized();
  const QRect frame = widget->frameGeometry();
  // While maximised, size() is the maximised size; normalGeometry() holds the size the window goes
  // back to, which is the one that has to fit.
  const QSize size = maximised ? widget->normalGeometry().size() : widget->size();
  const WindowPlacement placement = refit_window({static_cast<float>(frame.x()), static_cast<float>(frame.y()),
                                                  static_cast<float>(size.width()), static_cast<float>(size.height())},
                                                 screen_areas(), min_width, min_height);
  if (!placement.position) return;
  const QPoint to(placement.position->first, placement.position->second);
  // For a maximised window the corner alone decides, because its size on screen isn't the normal
  // size that was refitted.
  if (to == frame.topLeft() && (maximised || QSize(placement.width, placement.height) == size)) return;
  // A maximised window is moved in its normal state, so that the window
  // manager maximises it on the monitor it is on now.
  if (maximised) widget->setWindowState(widget->windowState() & ~Qt::WindowMaximized);
  widget->resize(placement.width, placement.height);
  widget->move(to);
  if (maximised) widget->setWindowState(widget->windowState() | Qt::WindowMaximized);
}

}  // namespace

// The widget is the context of both the connection and the timer, so neither callback runs once it
// has been destroyed, even if that happens during the delay.
void keep_on_monitors(QWidget* widget, int min_width, int min_height) {
  QObject::connect(qApp, &QGuiApplication::screenRemoved, widget, [widget, min_width, min_height](QScreen*) {
    // Once the window system has told the other windows too.
    QTimer::singleShot(500, widget,
                       [widget, min_width, min_height] { refit_onto_monitors(widget, min_width, min_height); });
  });
}

// Ids start at 1: fetch_add returns the value before the increment, so the first call gives 1 and
// the next 2.
WindowId next_window_id() {
  static std::atomic<WindowId> next{1};
  return next.fetch_add(1);
}

ShellWidget::ShellWidget(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {}

// Only sets the request; the next exposure acts on it in eventFilter. Resetting the count gives a
// repeated request its full number of tries.
void ShellWidget::maximize_when_mapped() {
  maximize_pending_ = true;
  maximize_checks_ = 0;
}

// Shrinks and shifts a normal window whose frame sticks out of the available area. With an area of
// 1920x1040 at 0,0, a content of 1920x1050 and a frame of 1936x1080, the borders take 16 and 30,
// so the content becomes 1904x1010 and the frame fills the area exactly.
void ShellWidget::fit_frame() {
  if (windowState() != Qt::WindowNoState || screen() == nullptr) return;
  const QRect area = screen()->availableGeometry();
  const QRect frame = frameGeometry();
  if (area.contains(frame)) return;
  const int extra_w = frame.width() - width(), extra_h = frame.height() - height();
  // The minimum size wins over the area, so on a very small screen the frame can still be larger
  // than the area.
  const int w = std::max(minimumWidth(), std::min(width(), area.width() - extra_w));
  const int h = std::max(minimumHeight(), std::min(height(), area.height() - extra_h));
  resize(w, h);
  // The outer max() comes last, so a frame that is too large keeps its left and top edges on the
  // area and runs over at the right and bottom. left() + width() is used because QRect::right() is
  // one pixel less.
  const int x = std::max(area.left(), std::min(frame.left(), area.left() + area.width() - (w + extra_w)));
  const int y = std::max(area.top(), std::min(frame.top(), area.top() + area.height() - (h + extra_h)));
  move(x, y);
}

// Sets the maximised state, then calls itself by timer until the state has held or the tries run
// out. The first call sets it without looking at isMaximized(); calls two to five look first, and
// a sixth gives up and drops the request.
void ShellWidget::apply_pending_maximize() {
  // Checked again a moment later: the window manager may still drop a
  // state that came in with the map.
  constexpr int kChecks = 5;
  constexpr int kCheckMs = 300;
  // A restore in the meantime clears the flag, and this is where a timer that is still running
  // stops.
  if (!maximize_pending_) return;
  if (maximize_checks_ > 0 && isMaximized()) {
    maximize_pending_ = false;
    return;
  }
  if (maximize_checks_++ >= kChecks) {
    maximize_pending_ = false;
    return;
  }
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
  QTimer::singleShot(kCheckMs, this, [this] { apply_pending_maximize(); });
}

// An ignored close event leaves the widget open, so the window goes away only if the listener acts
// on the report. Without a listener the request has no effect.
void ShellWidget::closeEvent(QCloseEvent* event) {
  event->ignore();
  report(WindowEventKind::CloseRequested);
}

void ShellWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  report(WindowEventKind::Resized);
}

void ShellWidget::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  report(WindowEventKind::Moved);
}

void ShellWidget::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) {
    // Stored before the report, so a listener that asks is_focused() gets the new value.
    focused_ = isActiveWindow();
    report(WindowEventKind::FocusChanged);
  } else if (event->type() == QEvent::WindowStateChange) {
    // Minimising, maximising and full screen change the size as the
    // handler sees it, even when the window manager sends no resize.
    report(WindowEventKind::Resized);
  }
}

void ShellWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The native window exists only once the widget has been created, hence the filter is installed
  // here and not in the constructor. Installing it again on a later show doesn't make it run
  // twice.
  if (QWindow* w = windowHandle()) w->installEventFilter(this);
}

void ShellWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The next show may place the window elsewhere, so its first exposure has to be reported again.
  exposed_reported_ = false;
}

// The window manager sends the placed geometry before it maps the window,
// so the first exposure is the moment the geometry is known to be real;
// it is reported as a move.
bool ShellWidget::eventFilter(QObject* watched, QEvent* event) {
  // Expose events also arrive when a window becomes covered or hidden, so isExposed() is checked
  // as well. The flag is set before the report, which keeps it to one report for each show.
  if (event->type() == QEvent::Expose && watched == windowHandle() && !exposed_reported_ &&
      windowHandle()->isExposed()) {
    exposed_reported_ = true;
    report(WindowEventKind::Moved);
  }
  // Not tied to the first exposure: each one that arrives while the request is pending counts as
  // another try.
  if (event->type() == QEvent::Expose && maximize_pending_ && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    apply_pending_maximize();
  }
  if (event->type() == QEvent::Expose && fit_frame_pending_ && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    fit_frame_pending_ = false;
    // The frame's extents arrive just after the map.
    QTimer::singleShot(300, this, [this] { fit_frame(); });
  }
  return QWidget::eventFilter(watched, event);
}

void ShellWidget::report(WindowEventKind kind) {
  if (listener_) listener_(kind);
}

template <typename Base>
WidgetWindow<Base>::WidgetWindow(ShellWidget* widget) : widget_(widget), id_(next_window_id()) {}

template <typename Base>
WidgetWindow<Base>::~WidgetWindow() {
  // deleteLater() keeps the widget alive until the event loop runs again. Events in that time must
  // not reach a listener whose window object is already gone.
  widget_->set_listener(nullptr);
  widget_->deleteLater();
}

template <typename Base>
void WidgetWindow<Base>::set_title(const std::string& title) {
  widget_->setWindowTitle(QString::fromStdString(title));
}

template <typename Base>
bool WidgetWindow<Base>::is_visible() const {
  return widget_->isVisible();
}

template <typename Base>
void WidgetWindow<Base>::set_visible(bool visible) {
  widget_->setVisible(visible);
}

template <typename Base>
bool WidgetWindow<Base>::is_minimized() const {
  return widget_->isMinimized();
}

template <typename Base>
void WidgetWindow<Base>::set_minimized(bool minimized) {
  set_state_flag(*widget_, Qt::WindowMinimized, minimized);
}

template <typename Base>
bool WidgetWindow<Base>::is_maximized() const {
  return widget_->isMaximized() || widget_->maximize_pending();
}

template <typename Base>
void WidgetWindow<Base>::set_maximized(bool maximized) {
  // Cancelled first, or a timer still running would maximise the window again just after a
  // restore.
  widget_->cancel_pending_maximize();
  set_state_flag(*widget_, Qt::WindowMaximized, maximized);
}

template <typename Base>
bool WidgetWindow<Base>::is_fullscreen() const {
  return widget_->isFullScreen();
}

template <typename Base>
void WidgetWindow<Base>::set_fullscreen(bool fullscreen) {
  set_state_flag(*widget_, Qt::WindowFullScreen, fullscreen);
}

template <typename Base>
bool WidgetWindow<Base>::is_focused() const {
  return widget_->focused();
}

template <typename Base>
void WidgetWindow<Base>::set_focus() {
  widget_->raise();
  widget_->activateWindow();
  // raise() changes only the stacking order, so activation is asked for separately. Before the
  // widget has a native window there is nothing to ask.
  if (QWindow* w = widget_->windowHandle()) w->requestActivate();
}

template <typename Base>
bool WidgetWindow<Base>::is_placed() const {
  const QWindow* w = widget_->windowHandle();
  return w != nullptr && w->isExposed();
}

template <typename Base>
double WidgetWindow<Base>::scale_factor() const {
  return widget_->devicePixelRatioF();
}

template <typename Base>
PhysicalRect WidgetWindow<Base>::inner_rect() const {
  return physical(widget_->geometry(), scale_factor());
}

template <typename Base>
PhysicalRect WidgetWindow<Base>::outer_rect() const {
  return physical(widget_->frameGeometry(), scale_factor());
}

// The reverse of inner_rect(): physical pixels are divided by the current scale and rounded to the
// nearest logical pixel, so a width of 1200 at scale 1.5 becomes 800. The rectangle is that of the
// content, without the frame.
template <typename Base>
void WidgetWindow<Base>::set_inner_rect(const PhysicalRect& rect) {
  const double s = scale_factor();
  widget_->setGeometry(
      static_cast<int>(std::lround(rect.position.x / s)), static_cast<int>(std::lround(rect.position.y / s)),
      static_cast<int>(std::lround(rect.size.width / s)), static_cast<int>(std::lround(rect.size.height / s)));
}

template <typename Base>
std::optional<Monitor> WidgetWindow<Base>::current_monitor() const {
  if (const QScreen* screen = widget_->screen()) return monitor_of(screen);
  return std::nullopt;
}

template <typename Base>
std::optional<Monitor> WidgetWindow<Base>::primary_monitor() const {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return monitor_of(screen);
  return std::nullopt;
}

template <typename Base>
std::vector<Monitor> WidgetWindow<Base>::monitors() const {
  std::vector<Monitor> out;
  for (const QScreen* screen : QGuiApplication::screens()) out.push_back(monitor_of(screen));
  return out;
}

// The member templates are defined in this file, so other files can link only against the bases
// instantiated here. A new base needs its own line.
template class WidgetWindow<MainWindow>;
template class WidgetWindow<HelperWindow>;

SystemMoveResize::SystemMoveResize(QWidget* window) : QObject(window), window_(window) {
  // Presses land on the web view's own widgets; the application sees them all.
  qApp->installEventFilter(this);
}

SystemMoveResize::~SystemMoveResize() { qApp->removeEventFilter(this); }

// Only notes the wish; the event filter starts the move once the pointer has gone far enough.
// Without a held button the call is dropped.
void SystemMoveResize::move() {
  if (held_) move_pending_ = true;
}

// Unlike a move, a resize starts at once, and it replaces a move that was still waiting.
void SystemMoveResize::resize(Qt::Edges edges) {
  move_pending_ = false;
  if (held_) start(edges);
}

void SystemMoveResize::start(Qt::Edges edges) {
  // From here on the window manager has the pointer and the release.
  held_ = false;
  move_pending_ = false;
  QWindow* w = window_->windowHandle();
  if (w == nullptr) return;
  // An empty set of edges stands for a move.
  if (edges == Qt::Edges()) {
    w->startSystemMove();
  } else {
    w->startSystemResize(edges);
  }
}

// Only watches: it returns false on every path, so the page still gets each press, release and
// move.
bool SystemMoveResize::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonDblClick)
    return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // The application filter also sees native window objects and the widgets of other windows.
  // Neither may change the state of this one.
  if (widget == nullptr || widget->window() != window_) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
    if (mouse->button() == Qt::LeftButton) {
      held_ = true;
      move_pending_ = false;
      press_ = mouse->globalPosition();
    }
  } else if (!(mouse->buttons() & Qt::LeftButton)) {
    // Any release or move without the left button ends the hold, so a release that was never seen
    // here is made good by the next pointer move.
    held_ = false;
    move_pending_ = false;
  } else if (type == QEvent::MouseMove && move_pending_ &&
             (mouse->globalPosition() - press_).manhattanLength() >= QApplication::startDragDistance()) {
    // The distance is horizontal plus vertical: from a press at 100,100 to 106,105 is 11, enough
    // for a drag distance of 10.
    start(Qt::Edges());
  }
  return false;
}

QtMainWindow::QtMainWindow(ShellWidget* widget)
    : WidgetWindow<MainWindow>(widget), move_resize_(new SystemMoveResize(widget)) {}

void QtMainWindow::start_drag() { move_resize_->move(); }

void QtMainWindow::start_resize(ResizeEdge edge) {
  Qt::Edges edges;
  // Each edge needs a case here: an empty set would reach start() and begin a move instead of a
  // resize.
  switch (edge) {
    case ResizeEdge::North: edges = Qt::TopEdge; break;
    case ResizeEdge::South: edges = Qt::BottomEdge; break;
    case ResizeEdge::East: edges = Qt::RightEdge; break;
    case ResizeEdge::West: edges = Qt::LeftEdge; break;
    case ResizeEdge::NorthEast: edges = Qt::TopEdge | Qt::RightEdge; break;
    case ResizeEdge::NorthWest: edges = Qt::TopEdge | Qt::LeftEdge; break;
    case ResizeEdge::SouthEast: edges = Qt::BottomEdge | Qt::RightEdge; break;
    case ResizeEdge::SouthWest: edges = Qt::BottomEdge | Qt::LeftEdge; break;
  }
  move_resize_->resize(edges);
}

}  // namespace tessaron::qt
