#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace shell {

// The tray icon: the application's icon, no tooltip or title, a menu "显示窗口" ("show") above
// "退出" ("quit") that opens on the right button only. Menu choices go to `on_menu` with the
// item's id; a left click (released) goes to `on_left_click`; double and middle clicks do
// nothing.
class Tray : public QObject {
  Q_OBJECT

 public:
  Tray(const QIcon& icon, std::function<void(const std::string& id)> on_menu,
       std::function<void()> on_left_click, QObject* parent = nullptr);
  ~Tray() override;

  // Whether the desktop offers a tray now (a hidden window could be brought back).
  static bool Available();
  QSystemTrayIcon* Icon() const;
  QMenu* Menu() const;

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace shell
