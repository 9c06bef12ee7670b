#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "sysproxy/error.h"

namespace sysproxy {

// A per-user proxy setting: `bypass` is the Windows form, entries separated by ";".
struct Sysproxy {
  std::string host;
  std::string bypass;
  std::uint16_t port = 0;
  bool enable = false;

  bool operator==(const Sysproxy&) const = default;

  // Reads the current setting. Missing or malformed values take defaults; only failing to open
  // the settings is an error (Io).
  static std::expected<Sysproxy, Error> get_system_proxy();

  // Applies this value: on with host:port and the bypass list, or off (direct; host, port and
  // bypass ignored). A failed system call is a SystemCall error; what earlier calls changed stays.
  std::expected<void, Error> set_system_proxy() const;
};

// Makes sure what was written has reached the user's settings store before the process ends.
void FlushWrites();

}  // namespace sysproxy
