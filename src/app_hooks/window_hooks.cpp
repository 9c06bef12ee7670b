/*
 * Maps tray, window and run-loop events to window operations or to handle_exit, discarding every
 * window failure.
 */
#include "app_hooks/window_hooks.h"

#include "app_hooks/exit.h"
#include "desktop/log.h"

namespace desktop {

void on_tray_menu_event(WindowOps& window, std::string_view id) {
  if (id == "show") {
    if (window.Exists(kMainWindow)) {
      (void)window.Show();
      (void)window.SetFocus();
    }
  } else if (id == "quit") {
    DLOG_INFO(log::kApp, "从托盘菜单退出应用");
    handle_exit();
  }
}

void toggle_main_window(WindowOps& window, TrayPointer event) {
  if (event != TrayPointer::LeftRelease || !window.Exists(kMainWindow)) return;
  // A failed query counts as false, so a window whose state cannot be read is shown rather than
  // hidden.
  bool visible = window.IsVisible().value_or(false);
  bool minimised = window.IsMinimised().value_or(false);
  if (visible && !minimised) {
    (void)window.Hide();
    return;
  }
  (void)window.Show();
  (void)window.Unminimise();
  (void)window.SetFocus();
}

void on_window_destroyed(WindowEvent event) {
  if (event != WindowEvent::Destroyed) return;
  DLOG_INFO(log::kApp, "窗口关闭，正在清理...");
  handle_exit();
}

bool on_run_event(WindowOps& window, const RunEvent& event, bool tray_available) {
  switch (event.kind) {
    case RunEvent::Kind::LoopExit:
      DLOG_INFO(log::kApp, "应用退出");
      handle_exit();
      return false;
    case RunEvent::Kind::CloseRequested:
      if (!tray_available) {
        DLOG_INFO(log::kApp, "窗口关闭，正在清理...");
        handle_exit();
        // The close is still vetoed, so the window stays while handle_exit ends the process.
        return true;
      }
      DLOG_INFO(log::kApp, "窗口 {} 隐藏到托盘", event.label);
      // Checks the close request's own label rather than "main".
      if (window.Exists(event.label)) (void)window.Hide();
      return true;
    default:
      return false;
  }
}

}  // namespace desktop
