/*
 * Puts the program's icon and menu in the desktop's notification area and turns clicks on them
 * into events. The menu is built first from a list of entries, each action named after its entry's
 * id; the builder then finds by those names the three items that change later, decodes the picture
 * and shows the icon. A click only posts a tray event through the proxy. Changes the other way go
 * through the returned object, which owns menu and icon and updates the existing items in place.
 */
#include "shell/qt/tray_qt.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "assets/assets.h"
#include "shell/qt/qt_support.h"
#include "shell/tray_menu.h"

namespace tessaron::qt {
namespace {

class QtTray final : public Tray {
 public:
  QtTray(std::unique_ptr<QMenu> menu, std::unique_ptr<QSystemTrayIcon> icon, QAction* update, QAction* keep,
         QAction* autostart)
      : menu_(std::move(menu)), icon_(std::move(icon)), update_(update), keep_(keep), autostart_(autostart) {}

  ~QtTray() override {
    icon_->hide();
    icon_.reset();  // before the menu it points at
  }

  void menu_item_set_text_enabled(const std::string& text, bool enabled) override {
    update_->setText(qt_text(text));
    update_->setEnabled(enabled);
  }
  void set_tooltip(const std::string& text) override { icon_->setToolTip(qt_text(text)); }
  // Changing the tick from code emits toggled but not triggered, the signal the menu's clicks are
  // connected to, so this posts no event back.
  void set_check_item(bool checked) override { keep_->setChecked(checked); }
  void set_optional_check_item(bool checked) override { autostart_->setChecked(checked); }
  // Asked afresh each time: Qt looks for the host again on every call.
  bool host_present() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  // The three actions belong to the menu, which deletes them; these pointers are valid only as
  // long as menu_ is.
  QAction* update_;
  QAction* keep_;
  QAction* autostart_;
};

}  // namespace

Result<QIcon> tray_picture_from(std::string_view png) {
  if (Status format = check_tray_picture_format(png); !format) return fail(format.error());
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"))
    return fail("the tray picture couldn't be decoded");
  // Must come before the conversion below, which gives every image an alpha channel and would make
  // this test pass for an opaque picture too.
  if (!image.hasAlphaChannel()) return fail("the tray icon isn't RGBA");
  const QPixmap pixmap = QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888));
  if (pixmap.isNull()) return fail("the tray icon couldn't be made from the picture");
  return QIcon(pixmap);
}

Result<QIcon> tray_picture() { return tray_picture_from(required_asset("icons/tray.png")); }

std::unique_ptr<QMenu> build_tray_menu(EventProxy proxy, const std::string& version, bool keep_checked,
                                       bool autostart_checked) {
  auto menu = std::make_unique<QMenu>();
  for (const TrayMenuEntry& entry : tray_menu_entries(version, keep_checked, autostart_checked)) {
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(qt_text(entry.text));
    // The name is how build_tray finds the action again, so it must stay equal to the entry's id.
    action->setObjectName(qt_text(entry.id));
    action->setEnabled(entry.enabled);
    if (entry.kind == TrayMenuEntry::Kind::CheckItem) {
      // Qt flips a checkable action's tick itself before it emits triggered; the event posted
      // below carries no state.
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    // Menu click: the id decides; an id without an action posts nothing.
    QObject::connect(action, &QAction::triggered, menu.get(), [proxy, id = entry.id] {
      if (const std::optional<TrayAction> what = tray_action_for_menu_id(id)) (void)proxy.post(ev::Tray{*what});
    });
  }
  return menu;
}

Result<std::unique_ptr<Tray>> build_tray(EventProxy proxy, const std::string& version, bool keep_checked,
                                         bool autostart_checked) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("there is no notification area to show the icon in");

  std::unique_ptr<QMenu> menu = build_tray_menu(proxy, version, keep_checked, autostart_checked);
  const auto item = [&menu](std::string_view id) { return menu->findChild<QAction*>(qt_text(id)); };
  QAction* update = item(kTrayUpdateId);
  QAction* keep = item(kTrayKeepId);
  QAction* autostart = item(kTrayAutostartId);

  Result<QIcon> picture = tray_picture();
  if (!picture) return fail(picture.error());

  auto icon = std::make_unique<QSystemTrayIcon>();
  // The icon doesn't take ownership of its context menu, so the menu has to outlive it.
  icon->setContextMenu(menu.get());
  icon->setToolTip(qt_text(kTrayTooltip));
  icon->setIcon(*picture);
  // Only a left click (Trigger) brings the window up; the menu opens on the
  // right button by itself, and double or middle clicks do nothing.
  QObject::connect(icon.get(), &QSystemTrayIcon::activated, icon.get(),
                   [proxy](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) (void)proxy.post(ev::Tray{TrayAction::Open});
                   });
  icon->show();
  // Moving the owners leaves the menu and icon where they are on the heap, so the icon's menu
  // pointer and the three action pointers stay valid.
  return std::unique_ptr<Tray>(std::make_unique<QtTray>(std::move(menu), std::move(icon), update, keep, autostart));
}

}  // namespace tessaron::qt
