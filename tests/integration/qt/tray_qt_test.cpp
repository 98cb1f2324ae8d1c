/*
 * Checks the tray's menu, its icon and the failure without a tray host. The menu and icon tests
 * work in this process and need no tray: actions are triggered directly, and the events they post
 * are read from the channel at once. The missing-host test starts a child process for its check,
 * because the session bus and the platform are chosen through environment variables that should
 * hold for the child alone.
 */
#include "shell/qt/tray_qt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/event_proxy.h"
#include "tests/integration/qt/qt_test_app.h"
#include "tests/support/dbus_session.h"
#include "tests/support/test_env.h"

namespace tessaron::qt {
namespace {

struct NoWake final : Waker {
  void wake() override {}
};

// The format decides whether the PNG carries an alpha channel. The fill is opaque blue either way,
// so only the channel differs between two pictures.
std::string png_of(QImage::Format format) {
  QImage image(64, 64, format);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  return bytes.toStdString();
}

TEST(TrayQt, MenuItemsInOrderAndClicksPostTheirActions) {
  test::qt_app();
  EventChannel channel(std::make_shared<NoWake>());
  const std::unique_ptr<QMenu> menu = build_tray_menu(channel.proxy(), "3.0.0", true, false);

  struct Row {
    const char* id;  // "" for a separator
    const char* text;
    bool enabled, checkable, checked;
  };
  // The bytes E2 80 A6 are the UTF-8 form of the ellipsis, which toStdString yields from the
  // action's text.
  const Row rows[] = {
      {"title", "Tessaron 3.0.0", false, false, false},
      {"open", "Open Tessaron", true, false, false},
      {"", "", true, false, false},
      {"autostart", "Start Tessaron when you sign in", true, true, false},
      {"keep", "Minimize and close to the tray", true, true, true},
      {"", "", true, false, false},
      {"update", "Check for updates\xE2\x80\xA6", true, false, false},
      {"", "", true, false, false},
      {"quit", "Quit Tessaron", true, false, false},
  };
  const QList<QAction*> actions = menu->actions();
  // A different count stops the test here, so the index below never runs past `rows`.
  ASSERT_EQ(actions.size(), qsizetype(std::size(rows)));
  for (qsizetype i = 0; i < actions.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& row = rows[i];
    EXPECT_EQ(actions[i]->isSeparator(), *row.id == '\0');
    if (actions[i]->isSeparator()) continue;
    EXPECT_EQ(actions[i]->objectName().toStdString(), row.id);
    EXPECT_EQ(actions[i]->text().toStdString(), row.text);
    EXPECT_EQ(actions[i]->isEnabled(), row.enabled);
    EXPECT_EQ(actions[i]->isCheckable(), row.checkable);
    EXPECT_EQ(actions[i]->isChecked(), row.checked);
  }

  // Two quick clicks post two events in order; the disabled title posts none.
  for (const char* id : {"keep", "keep", "title", "open", "autostart", "update", "quit"})
    menu->findChild<QAction*>(id)->trigger();
  // Seven triggers give six events, because trigger() does nothing on a disabled action. No event
  // loop runs in between, so an action must post from within trigger().
  std::vector<ShellEvent> events;
  for (ShellEvent& e : channel.take_all()) events.push_back(std::move(e));
  EXPECT_EQ(events, (std::vector<ShellEvent>{ev::Tray{TrayAction::KeepInTray}, ev::Tray{TrayAction::KeepInTray},
                                             ev::Tray{TrayAction::Open}, ev::Tray{TrayAction::Autostart},
                                             ev::Tray{TrayAction::Update}, ev::Tray{TrayAction::Quit}}));
}

TEST(TrayQt, PictureIsTheEmbeddedRgbaIcon) {
  test::qt_app();
  const Result<QIcon> icon = tray_picture();
  ASSERT_TRUE(icon.ok()) << icon.error();
  const QImage image = icon->pixmap(64, 64).toImage();
  // QIcon doesn't scale a picture up, so this size also shows that the icon isn't smaller than 64
  // by 64.
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_TRUE(image.hasAlphaChannel());
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);      // transparent corner
  EXPECT_EQ(qAlpha(image.pixel(32, 40)), 255);  // opaque middle
}

TEST(TrayQt, PictureWithoutAlphaIsRefused) {
  test::qt_app();
  const Result<QIcon> rgb = tray_picture_from(png_of(QImage::Format_RGB888));
  ASSERT_FALSE(rgb.ok());
  EXPECT_EQ(rgb.error(), "the tray icon isn't RGBA");
  // The same opaque picture passes once it has the channel, so it is the format that counts, not
  // visible transparency.
  EXPECT_TRUE(tray_picture_from(png_of(QImage::Format_ARGB32)).ok());
}

// Run by the test below in a process of its own, on a session bus without
// a tray host, whatever the desktop around the test has.
TEST(DISABLED_TrayQtChild, NoTrayHostFailsWithASentence) {
  test::qt_app();
  // With a host present build_tray could succeed, and the test would say nothing about the
  // failure.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the private session has a tray host";
  EventChannel channel(std::make_shared<NoWake>());
  const Result<std::unique_ptr<Tray>> tray = build_tray(channel.proxy(), "3.0.0", true, false);
  ASSERT_FALSE(tray.ok());
  EXPECT_EQ(tray.error(), "there is no notification area to show the icon in");
}

TEST(TrayQt, NoTrayHostFailsWithASentence) {
  test::DbusSession bus;
  ASSERT_FALSE(bus.address().empty()) << bus.error();
  // The offscreen platform looks for a tray host on the session bus; X has none here.
  const auto child = test::run_test_in_child(
      "DISABLED_TrayQtChild.NoTrayHostFailsWithASentence",
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ""}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // A filter that matches no test also exits with 0, so the output must show that the one test
  // ran.
  EXPECT_THAT(child.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace tessaron::qt
