#pragma once
// The picker and updater windows: a top-level widget with a web view that
// shows one built-in page and posts its messages by window kind.
#include <memory>

#include "shell/interfaces.h"
#include "shell/qt/qt_loop.h"
#include "shell/qt/qt_web_view.h"
#include "shell/qt/qt_window.h"

class QWebEngineProfile;

namespace tessaron::qt {

class QtHelperWindow final : public WidgetWindow<HelperWindow> {
 public:
  QtHelperWindow(ShellWidget* widget, std::unique_ptr<QtWebView> view);
  WebView& web_view() override { return *view_; }
  void start_drag() override;

 private:
  std::unique_ptr<QtWebView> view_;
};

class QtWindowFactory final : public WindowFactory {
 public:
  // `main` owns the windows opened with owned_by_main.
  QtWindowFactory(QWebEngineProfile* profile, QWidget* main, ShellLoop* loop);
  Result<std::unique_ptr<HelperWindow>> open_helper_window(const HelperWindowSpec& spec, EventProxy proxy) override;

 private:
  QWebEngineProfile* profile_;
  QWidget* main_;
  ShellLoop* loop_;
};

}  // namespace tessaron::qt
