#pragma once
// Windows of the system on Qt widgets: the Window interface over a
// top-level QWidget, and the main window with its system move and resize.
#include <functional>

#include <QPointF>
#include <QWidget>

#include "shell/handler.h"
#include "shell/interfaces.h"
#include "shell/window_state.h"

namespace tessaron::qt {

// A top-level widget that reports its close requests, moves, resizes and
// focus changes instead of acting on them (the handler decides).
class ShellWidget final : public QWidget {
  Q_OBJECT
 public:
  using Listener = std::function<void(WindowEventKind)>;
  explicit ShellWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Window);
  void set_listener(Listener listener) { listener_ = std::move(listener); }
  bool focused() const { return focused_; }

  // Maximises the window once it is really mapped: a state set before or
  // right after show() is lost when the web view's surface comes up. Until
  // then the window counts as maximised; a restore cancels it.
  void maximize_when_mapped();
  bool maximize_pending() const { return maximize_pending_; }
  void cancel_pending_maximize() { maximize_pending_ = false; }
  // Once mapped, brings a frame that the window manager added (whose size
  // is only known then) back inside the screen.
  void fit_frame_when_mapped() { fit_frame_pending_ = true; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void report(WindowEventKind kind);
  void apply_pending_maximize();
  void fit_frame();
  Listener listener_;
  bool focused_ = false;
  bool exposed_reported_ = false;
  bool maximize_pending_ = false;
  bool fit_frame_pending_ = false;
  int maximize_checks_ = 0;
};

// The screens' areas for windows (without panels), in logical pixels.
std::vector<ScreenArea> screen_areas();

// Each time a monitor goes away, brings `widget` whole onto one that is
// left (refit_window, with this smallest size); a maximised window is
// maximised again there. The window manager alone would leave it where it
// was, perhaps with only a strip on the monitor left.
void keep_on_monitors(QWidget* widget, int min_width, int min_height);

// Window operations on a ShellWidget, shared by the main and helper windows.
template <typename Base>
class WidgetWindow : public Base {
 public:
  explicit WidgetWindow(ShellWidget* widget);
  ~WidgetWindow() override;

  WindowId id() const override { return id_; }
  void set_title(const std::string& title) override;
  bool is_visible() const override;
  void set_visible(bool visible) override;
  bool is_minimized() const override;
  void set_minimized(bool minimized) override;
  bool is_maximized() const override;
  void set_maximized(bool maximized) override;
  bool is_fullscreen() const override;
  void set_fullscreen(bool fullscreen) override;
  bool is_focused() const override;
  void set_focus() override;
  bool is_placed() const override;
  double scale_factor() const override;
  PhysicalRect inner_rect() const override;
  PhysicalRect outer_rect() const override;
  void set_inner_rect(const PhysicalRect& rect) override;
  std::optional<Monitor> current_monitor() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> monitors() const override;

  ShellWidget* widget() const { return widget_; }

 protected:
  ShellWidget* widget_;
  WindowId id_;
};

// Hands a press that the page reported to the window manager. The page's
// message arrives after the press, so the button must still be held: a
// move or resize started without it would follow the pointer until the
// next click. A move waits until the pointer has moved by the drag
// distance, so that the second press of a double press (maximise) still
// reaches the page instead of a move the window manager has taken over.
class SystemMoveResize final : public QObject {
  Q_OBJECT
 public:
  explicit SystemMoveResize(QWidget* window);
  ~SystemMoveResize() override;
  void move();
  void resize(Qt::Edges edges);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void start(Qt::Edges edges);
  QWidget* window_;
  bool held_ = false;
  bool move_pending_ = false;
  QPointF press_;
};

class QtMainWindow final : public WidgetWindow<MainWindow> {
 public:
  explicit QtMainWindow(ShellWidget* widget);
  void start_drag() override;
  void start_resize(ResizeEdge edge) override;

 private:
  SystemMoveResize* move_resize_;  // owned by the widget
};

// The next window id (ids are never reused).
WindowId next_window_id();

}  // namespace tessaron::qt
