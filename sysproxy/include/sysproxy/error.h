#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace sysproxy {

// An error of the system proxy library. `code` is the system's error number: the status that
// opening the registry key returned (Io), or the thread's last error after a failed WinINet call
// (SystemCall). `detail` is what the platform adds beyond the code (off Windows: which setting
// the user's settings store did not keep, and why); empty when the code says it all.
struct Error {
  enum class Kind { Io, SystemCall };
  Kind kind;
  std::uint32_t code;
  std::string detail;

  static Error Io(std::uint32_t code) { return {Kind::Io, code, {}}; }
  static Error SystemCall(std::uint32_t code, std::string detail = {}) {
    return {Kind::SystemCall, code, std::move(detail)};
  }
  bool operator==(const Error&) const = default;
};

// The kind's name with the inner error in parentheses, e.g.
// Io(Os { code: 2, message: "The system cannot find the file specified." }) or
// SystemCall(Error { code: 5, message: "Access is denied." }); a detail follows the message as
// `detail: "..."`.
std::string DebugForm(const Error& error);

}  // namespace sysproxy
