/*
 * Turns an Error into a one-line debug text that names its kind, its numeric code, a fixed message
 * for that code and, when one is set, the detail. Codes missing from the table get a generic
 * message.
 */
#include "sysproxy/error.h"

#include <fmt/format.h>

#include <string_view>

namespace sysproxy {
namespace {

// Texts of the system error codes this library meets; others are named by number.
std::string_view Message(std::uint32_t code) {
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case 2:
      return "The system cannot find the file specified.";
    case 5:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    case 8:
      return "Not enough memory resources are available to process this command.";
    case 29:
      return "The system cannot write to the specified device.";
    case 87:
      return "The parameter is incorrect.";
    case 12004:
      return "An internal error occurred in the Microsoft Internet extensions.";
    case 12009:
      return "A request to InternetQueryOption or InternetSetOption specified an invalid option "
             "value.";
    case 12018:
      return "The type of handle supplied is incorrect for this operation.";
    default:
      return "Unknown error";
  }
}

}  // namespace

std::string DebugForm(const Error& error) {
  std::string_view message = Message(error.code);
  // When set, the detail goes inside the braces after the message: kind Io, code 5 and detail "x"
  // give Io(Os { code: 5, message: "Access is denied.", detail: "x" }).
  const std::string detail =
      error.detail.empty() ? std::string() : fmt::format(", detail: \"{}\"", error.detail);
  switch (error.kind) {
    case Error::Kind::Io:
      // Doubled braces are fmt escapes for literal braces.
      return fmt::format("Io(Os {{ code: {}, message: \"{}\"{} }})", error.code, message, detail);
    case Error::Kind::SystemCall:
      return fmt::format("SystemCall(Error {{ code: {}, message: \"{}\"{} }})", error.code, message,
                         detail);
  }
  // Reached only for a kind value outside the two enumerators.
  return "Unknown";
}

}  // namespace sysproxy
