/*
 * Answers the core's upload and download speeds, widened to a signed 64-bit number for the command
 * result.
 */
#include "commands/speed_commands.h"

#include <cstdint>

#include "commands/core_functions.h"

namespace desktop {

CommandResult get_upload_speed() { return static_cast<std::int64_t>(Core()->get_upload_speed()); }

CommandResult get_download_speed() {
  return static_cast<std::int64_t>(Core()->get_download_speed());
}

}  // namespace desktop
