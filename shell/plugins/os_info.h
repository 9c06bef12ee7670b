#pragma once

#include <optional>
#include <string>

namespace shell {

// What the os plugin reports about this machine.
struct OsInfo {
  std::string os_type;   // "linux"
  std::string arch;      // "x86_64", "aarch64", ...
  std::string version;   // the distribution's version, else the kernel's release
  std::string family;    // "unix"
  std::string platform;  // "linux"
  std::string exe_extension;
  std::string hostname;
  std::optional<std::string> locale;  // BCP 47; none for the "C" locale
};

OsInfo CurrentOsInfo();

}  // namespace shell
