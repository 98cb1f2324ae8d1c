// A helper window closed while its page still loads: its wrapper goes at
// once, the widget and page only at the next deferred delete, and nothing
// the page emits in between may reach the wrapper.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <memory>

#include "shell/qt/qt_helper_window.h"
#include "shell/qt/qt_loop.h"
#include "shell/qt/qt_window.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// QObject::receivers is protected; a pointer to it taken in a derived class
// may be used on any object.
struct Receivers : QObject {
  static int of(const QObject* object, const char* signal) { return (object->*&Receivers::receivers)(signal); }
};

TEST(HelperWindow, ClosedWhileItsPageLoadsLeavesNoCallbackOnIt) {
  QWebEngineProfile profile;
  {
    auto* main_widget = new qt::ShellWidget();
    qt::QtMainWindow main(main_widget);
    qt::ShellLoop loop;
    qt::QtWindowFactory factory(&profile, main_widget, &loop);
    EventChannel channel(nullptr);

    HelperWindowSpec spec;
    spec.kind = WindowKind::Updater;
    spec.title = "Tessaron";
    spec.rect = PhysicalRect{{0, 0}, {380, 470}};
    spec.html =
        "<!doctype html><title>slow</title><script>for (const end = Date.now() + 300; Date.now() < end;);"
        "</script><p>loaded</p>";
    spec.base_url = "app://updater/";
    auto window = factory.open_helper_window(spec, channel.proxy());
    ASSERT_TRUE(window.ok()) << window.error();
    auto* view = dynamic_cast<qt::QtWebView*>(&(*window)->web_view());
    ASSERT_NE(view, nullptr);
    QPointer<QWebEnginePage> page = view->view()->page();
    const char* const kStarted = SIGNAL(loadStarted());
    const char* const kGone = SIGNAL(renderProcessTerminated(RenderProcessTerminationStatus, int));
    const int started = Receivers::of(page, kStarted);
    const int gone = Receivers::of(page, kGone);

    window->reset();  // the page has not finished loading
    ASSERT_FALSE(page.isNull());
    // The wrapper took its receivers with it, though page and view stay.
    ASSERT_EQ(Receivers::of(page, kStarted), started - 1);
    ASSERT_EQ(Receivers::of(page, kGone), gone - 1);
    emit page->loadStarted();
    emit page->renderProcessTerminated(QWebEnginePage::CrashedTerminationStatus, 1);
    PageHarness pump;  // only for its event-loop wait
    EXPECT_TRUE(pump.wait_until([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return page.isNull();
    }));
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace tessaron::page_test
