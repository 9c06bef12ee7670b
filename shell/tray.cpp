/*
 * Builds a tray icon with a two-item context menu. Triggering an item passes its id to on_menu,
 * and a left click (reason Trigger) calls on_left_click. The icon and menu live as long as the
 * Tray, and Icon and Menu expose them without giving up ownership.
 */
#include "shell/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace shell {

Tray::Tray(const QIcon& icon, std::function<void(const std::string& id)> on_menu,
           std::function<void()> on_left_click, QObject* parent)
    : QObject(parent),
      menu_(std::make_unique<QMenu>()),
      icon_(std::make_unique<QSystemTrayIcon>(icon)) {
  for (auto [id, text] : {std::pair{"show", "显示窗口"}, std::pair{"quit", "退出"}}) {
    QAction* action = menu_->addAction(QString::fromUtf8(text));
    action->setObjectName(QString::fromLatin1(id));
    // The lambda captures its own std::string copy of the id, which it hands to on_menu on each
    // trigger.
    std::string item = id;
    connect(action, &QAction::triggered, this, [on_menu, item] {
      if (on_menu) on_menu(item);
    });
  }
  // Qt opens a context menu on the right button only.
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [on_left_click](QSystemTrayIcon::ActivationReason reason) {
            // Other reasons, such as a double or middle click, are ignored here.
            if (reason == QSystemTrayIcon::Trigger && on_left_click) on_left_click();
          });
  icon_->show();
}

Tray::~Tray() = default;

bool Tray::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
QSystemTrayIcon* Tray::Icon() const { return icon_.get(); }
QMenu* Tray::Menu() const { return menu_.get(); }

}  // namespace shell
