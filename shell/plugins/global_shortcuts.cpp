/*
 * Turns accelerator texts into X key grabs on the root window and reports grabbed presses by the
 * text they were registered under. ParseAccelerator gives a keysym and a modifier mask, and
 * ToCombo maps the keysym to a keycode of the display. The grabs_ map, keyed by that pair, is
 * shared by Register, Unregister, IsRegistered and the native event filter. MakeGlobalShortcuts
 * builds the X version only on xcb with a display and a connection.
 */
#include "global_shortcuts.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include "base/ascii.h"
// Xlib after Qt: its macros collide with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#undef Bool
#undef Status
#undef KeyPress

namespace shell {
namespace {

// Ordered as a whole so it can key grabs_; "Ctrl+A" and "control+a" end up as one entry.
struct Combo {
  uint32_t keycode = 0;
  uint16_t modifiers = 0;
  auto operator<=>(const Combo&) const = default;
};

// "CommandOrControl+Shift+L" as the keysym and X modifier mask; the error names the part that
// is not understood.
std::expected<std::pair<KeySym, uint16_t>, std::string> ParseAccelerator(
    const std::string& accelerator) {
  uint16_t mods = 0;
  std::optional<KeySym> key;
  size_t start = 0;
  // The `<=` lets a trailing empty part be read: "Ctrl+" yields "Ctrl", then "", which is refused
  // as invalid.
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    // A '+' that is the last character and follows a separator is the key itself, so "Ctrl++"
    // yields the parts "Ctrl" and "+".
    if (plus == start && plus + 1 == accelerator.size()) plus = std::string::npos;  // "Ctrl++"
    const std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    const std::string p = base::AsciiLower(part);
    if (p == "commandorcontrol" || p == "cmdorctrl" || p == "control" || p == "ctrl") {
      mods |= XCB_MOD_MASK_CONTROL;
    } else if (p == "shift") {
      mods |= XCB_MOD_MASK_SHIFT;
    } else if (p == "alt" || p == "option") {
      mods |= XCB_MOD_MASK_1;
    } else if (p == "super" || p == "meta" || p == "command" || p == "cmd") {
      mods |= XCB_MOD_MASK_4;
    } else if (!key && !part.empty()) {
      static const std::map<std::string, std::string> kNames = {
          {"space", "space"},
          {"enter", "Return"},
          {"return", "Return"},
          {"tab", "Tab"},
          {"escape", "Escape"},
          {"esc", "Escape"},
          {"backspace", "BackSpace"},
          {"delete", "Delete"},
          {"insert", "Insert"},
          {"home", "Home"},
          {"end", "End"},
          {"pageup", "Prior"},
          {"pagedown", "Next"},
          {"up", "Up"},
          {"down", "Down"},
          {"left", "Left"},
          {"right", "Right"},
          {"plus", "plus"},
          {"minus", "minus"},
      };
      // One character is lowercased ("A" gives "a"), and names in kNames map to their keysym
      // names. "f" plus digits gives names like "F12", and other text goes to Xlib as written.
      std::string name = part.size() == 1 ? std::string(1, base::AsciiLower(part[0])) : part;
      if (auto it = kNames.find(p); it != kNames.end()) name = it->second;
      if (p.size() >= 2 && p[0] == 'f' && std::all_of(p.begin() + 1, p.end(), ::isdigit)) {
        name = "F" + p.substr(1);
      }
      const KeySym sym = XStringToKeysym(name.c_str());
      if (sym == NoSymbol) return std::unexpected("unknown key in shortcut: " + part);
      key = sym;
    } else {
      return std::unexpected("invalid shortcut: " + accelerator);
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // Only modifiers, as in "Ctrl+Shift", give no key and are refused.
  if (!key) return std::unexpected("invalid shortcut: " + accelerator);
  return std::make_pair(*key, mods);
}

class NoShortcuts : public GlobalShortcuts {
 public:
  std::expected<void, std::string> Register(const std::string&) override {
    return std::unexpected(std::string("global shortcuts need an X display"));
  }
  // Nothing can be registered here, so unregistering always succeeds.
  std::expected<void, std::string> Unregister(const std::string&) override { return {}; }
  bool IsRegistered(const std::string&) const override { return false; }
};

// Grabs each combination on the root window, also with Caps Lock and Num Lock held, and reads
// the key presses from Qt's own xcb connection.
class X11Shortcuts : public GlobalShortcuts, public QAbstractNativeEventFilter {
 public:
  X11Shortcuts(Display* display, xcb_connection_t* connection,
               std::function<void(const std::string&)> pressed)
      : display_(display), connection_(connection), pressed_(std::move(pressed)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // The filter sees the events Qt reads from its xcb connection, which is where grabbed presses
    // arrive.
    qApp->installNativeEventFilter(this);
  }
  ~X11Shortcuts() override {
    qApp->removeNativeEventFilter(this);
    for (const auto& [combo, name] : grabs_) Ungrab(combo);
    // xcb buffers requests; the flush sends the ungrabs before the object is gone.
    xcb_flush(connection_);
  }

  std::expected<void, std::string> Register(const std::string& accelerator) override {
    auto combo = ToCombo(accelerator);
    if (!combo) return std::unexpected(combo.error());
    // A second register of the same keys succeeds without grabbing again, and the first text stays
    // the one reported.
    if (grabs_.contains(*combo)) return {};
    // X matches modifiers exactly, so one grab per lock variant is needed: four per shortcut.
    for (uint16_t extra : kLockVariants) {
      auto cookie = xcb_grab_key_checked(connection_, 1, root_, combo->modifiers | extra,
                                         static_cast<xcb_keycode_t>(combo->keycode),
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      // The check waits for the server's answer, so a key held by another client fails here. The
      // variants grabbed so far are released before refusing.
      if (xcb_generic_error_t* err = xcb_request_check(connection_, cookie)) {
        free(err);  // NOLINT: xcb hands out malloc'd errors
        Ungrab(*combo);
        return std::unexpected("shortcut already in use: " + accelerator);
      }
    }
    grabs_.emplace(*combo, accelerator);
    return {};
  }

  std::expected<void, std::string> Unregister(const std::string& accelerator) override {
    auto combo = ToCombo(accelerator);
    if (!combo) return std::unexpected(combo.error());
    // Any text that maps to the same keys removes the grab; one never registered succeeds with
    // nothing done.
    if (grabs_.erase(*combo) > 0) {
      Ungrab(*combo);
      xcb_flush(connection_);
    }
    return {};
  }

  bool IsRegistered(const std::string& accelerator) const override {
    auto combo = ToCombo(accelerator);
    return combo && grabs_.contains(*combo);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The high bit marks events sent with SendEvent; masking it matches those presses too.
    if ((ev->response_type & ~0x80) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    // Lock bits are dropped from the state so it compares with the registered modifiers.
    const uint16_t mods =
        key->state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    auto it = grabs_.find(Combo{key->detail, mods});
    if (it == grabs_.end()) return false;
    pressed_(it->second);
    // True consumes the press so Qt does not pass it on.
    return true;
  }

 private:
  static constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                               XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

  std::expected<Combo, std::string> ToCombo(const std::string& accelerator) const {
    auto parsed = ParseAccelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    // The keycode follows the display's current keyboard map; a keysym that no key produces gives
    // 0 and is refused.
    const KeyCode code = XKeysymToKeycode(display_, parsed->first);
    if (code == 0) return std::unexpected("unknown key in shortcut: " + accelerator);
    return Combo{code, parsed->second};
  }

  void Ungrab(const Combo& combo) {
    for (uint16_t extra : kLockVariants) {
      xcb_ungrab_key(connection_, static_cast<xcb_keycode_t>(combo.keycode), root_,
                     combo.modifiers | extra);
    }
  }

  Display* display_;
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  std::function<void(const std::string&)> pressed_;
  std::map<Combo, std::string> grabs_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> MakeGlobalShortcuts(
    std::function<void(const std::string& accelerator)> pressed) {
  if (QGuiApplication::platformName() == "xcb") {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
      if (x11->display() && x11->connection()) {
        return std::make_unique<X11Shortcuts>(x11->display(), x11->connection(),
                                              std::move(pressed));
      }
    }
  }
  return std::make_unique<NoShortcuts>();
}

}  // namespace shell
