#pragma once

#include "commands/command_bodies.h"

namespace desktop {

// The core's last computed speeds in bytes per second, as they are: no lock, no log line, so a
// poll never waits behind a connect or a diagnostics run.
CommandResult get_upload_speed();
CommandResult get_download_speed();

}  // namespace desktop
