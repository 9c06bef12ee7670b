#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace desktop {

// The window operations the hooks use; each may fail, and every failure is ignored (the two
// queries count a failure as false). The shell implements it over its window "main".
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Whether the window with `label` exists ("main" is the only one).
  virtual bool Exists(std::string_view label) const = 0;
  virtual std::expected<void, std::string> Show() = 0;
  virtual std::expected<void, std::string> Hide() = 0;
  virtual std::expected<void, std::string> Unminimise() = 0;
  virtual std::expected<void, std::string> SetFocus() = 0;
  virtual std::expected<bool, std::string> IsVisible() const = 0;
  virtual std::expected<bool, std::string> IsMinimised() const = 0;
};

inline constexpr std::string_view kMainWindow = "main";

// Pointer events on the tray icon.
enum class TrayPointer {
  LeftPress,
  LeftRelease,
  LeftDoubleClick,
  RightClick,
  MiddleClick,
  Enter,
  Move,
  Leave
};

// Menu item "show" shows and focuses the window (no unminimise); "quit" logs and exits.
void on_tray_menu_event(WindowOps& window, std::string_view id);

// A left-button release hides a shown, unminimised window and otherwise shows, unminimises and
// focuses it; every other pointer event does nothing.
void toggle_main_window(WindowOps& window, TrayPointer event);

enum class WindowEvent { Destroyed, Other };
// The window's destruction ends the program.
void on_window_destroyed(WindowEvent event);

struct RunEvent {
  enum class Kind { LoopExit, CloseRequested, ExitRequested, Other };
  Kind kind = Kind::Other;
  std::string label;  // the window of a close request
};

// The end of the event loop exits; a close request hides the window to the tray and is vetoed.
// When the desktop offers no tray at that moment, nothing could bring a hidden window back or
// quit, so the close ends the program instead. Returns true when the close is vetoed.
bool on_run_event(WindowOps& window, const RunEvent& event, bool tray_available);

}  // namespace desktop
