#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell {

// System-wide key combinations the page registers ("CommandOrControl+Shift+L").
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual std::expected<void, std::string> Register(const std::string& accelerator) = 0;
  virtual std::expected<void, std::string> Unregister(const std::string& accelerator) = 0;
  virtual bool IsRegistered(const std::string& accelerator) const = 0;
};

// Key grabs on the X display when the application runs on one; without a display every
// register is refused. `pressed` receives the accelerator text as registered.
std::unique_ptr<GlobalShortcuts> MakeGlobalShortcuts(
    std::function<void(const std::string& accelerator)> pressed);

}  // namespace shell
