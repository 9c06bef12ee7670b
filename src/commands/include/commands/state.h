#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "desktop/app_handle.h"

namespace desktop {

// The connection status; the number is what `get_connect_status` answers.
enum class ProxyStatus : std::uint8_t {
  NotConnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
};

// "未连接", "连接中", "已连接", "断开连接中": what `get_proxy_status_info` answers.
constexpr std::string_view ProxyStatusText(ProxyStatus status) {
  switch (status) {
    case ProxyStatus::NotConnected:
      return "未连接";
    case ProxyStatus::Connecting:
      return "连接中";
    case ProxyStatus::Connected:
      return "已连接";
    case ProxyStatus::Disconnecting:
      return "断开连接中";
  }
  return "未连接";
}

constexpr std::int32_t ProxyStatusNumber(ProxyStatus status) {
  return static_cast<std::int32_t>(status);
}

// One value behind a lock of its own. Lock() hands out a guard for a read-modify-write or for
// holding the lock across a registration call; Load and Store are the one-access forms.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  constexpr Locked() = default;
  constexpr explicit Locked(T initial) : value_(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard Lock() { return Guard(*this); }
  T Load() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// Process-wide state shared by the commands and the core callbacks. All are constant-initialised,
// so they exist before any code runs and need no start-up step.

// Written by `start_proxy` and `stop_proxy`; never held across a core call.
inline Locked<ProxyStatus> PROXY_STATUS{ProxyStatus::NotConnected};
// The core's event callback is registered and Init has run. Held across SetEventCallback and
// Init; the one permitted nesting is INIT_CALLED, then APP_HANDLE.
inline Locked<bool> INIT_CALLED{false};
// The diagnostics callback is registered. Held across SetUnitsEventCallback only.
inline Locked<bool> UNITS_INIT_CALLED{false};
// The running application's handle for events to the page; null until `setup_app` stores it.
inline Locked<std::shared_ptr<AppHandle>> APP_HANDLE{};

// Marker state registered with the dispatcher at start-up; `start_proxy`, `stop_proxy` and
// `check_proxy_status` require it and never read it.
struct ProxyState {};

}  // namespace desktop
