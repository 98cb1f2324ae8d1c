// The main view's developer tools: F12 and "Inspect" open them only when
// they were asked for.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>

#include "shell/qt/qt_web_view.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// The context menu that is open, if any.
QMenu* open_menu() {
  // Checks visibility because a closed menu can stay among the top-level widgets until it is
  // deleted.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(w); menu != nullptr && menu->isVisible()) return menu;
  return nullptr;
}

// Tries both ways in, key and menu, with the tools refused and then allowed. The refused pass
// shows that the page never gets a tools page.
TEST(DevTools, OpenOnlyWhenAsked) {
  FixtureServer app;
  app.add("/app", "<!doctype html><p>app</p>");
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked for" : "not asked for");
    // Declared before the view so that it is destroyed after it: the page is the view's child, and
    // a profile must outlive its pages.
    QWebEngineProfile profile;
    qt::ShellWebView view(nullptr, asked);
    auto* page = new QWebEnginePage(&profile, &view);
    view.setPage(page);
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    view.resize(400, 300);
    view.show();
    view.load(app.url("/app"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 30000));

    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The engine takes input in an inner widget, reachable as the focus proxy, so a key sent to
    // the view itself might not be handled.
    QTest::keyClick(view.focusProxy() != nullptr ? view.focusProxy() : &view, Qt::Key_F12);
    const bool opened_by_f12 = view.devtools_view() != nullptr && view.devtools_view()->isVisible();
    EXPECT_EQ(opened_by_f12, asked);
    EXPECT_EQ(page->devToolsPage() != nullptr, asked);
    if (view.devtools_view()) view.devtools_view()->close();
    // Closing takes effect through the event loop. Waiting until the view is gone keeps the F12
    // window from passing for the one "Inspect" must open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.devtools_view() == nullptr; }, 5000));

    QWidget* content = view.focusProxy() != nullptr ? view.focusProxy() : &view;
    QTest::mouseClick(content, Qt::RightButton, {}, QPoint(50, 50));
    // The menu appears after the engine has looked at what was clicked, so it cannot be expected
    // right after the click.
    ASSERT_TRUE(QTest::qWaitFor([] { return open_menu() != nullptr; }, 10000));
    // A popup closes (and deletes itself) when another window comes up.
    QPointer<QMenu> menu = open_menu();
    QAction* inspect = view.pageAction(QWebEnginePage::InspectElement);
    // Compares action pointers, so the check does not depend on the entry's label.
    EXPECT_EQ(menu->actions().contains(inspect), asked);
    if (asked) {
      inspect->trigger();
      ASSERT_NE(view.devtools_view(), nullptr);
      EXPECT_TRUE(view.devtools_view()->isVisible());
      EXPECT_EQ(page->devToolsPage(), view.devtools_view()->page());
      // The tools load their own front end.
      ASSERT_TRUE(QTest::qWaitFor([&] { return view.devtools_view()->url().scheme() == "devtools"; }, 30000));
      delete view.devtools_view();
    }
    // The QPointer is null if the menu has already deleted itself, for instance when the tools
    // window came up.
    if (menu) menu->close();
  }
}

}  // namespace
}  // namespace tessaron::page_test
