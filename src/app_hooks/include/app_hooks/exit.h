#pragma once

#include <functional>

#include "commands/state.h"

namespace desktop {

// True once an exit has started; only handle_exit reads or writes it.
inline Locked<bool> CLEANUP_STARTED{false};

// What the exit does after its last log line. `flush` makes what must outlive the process
// reach the disk (the system proxy write, the web view's storage); `terminate` ends the process.
struct ExitHooks {
  std::function<void()> flush;
  std::function<void(int code)> terminate;  // default: _exit
};

// Installed once by start-up (the shell's flush) and by tests (a terminate that records).
void SetExitHooks(ExitHooks hooks);

// The one orderly exit: clears the system proxy while it points at our listener (a proxy the
// user set stays), logs, flushes and ends the process with 0.
// Returns only when an earlier call already started the exit. Any thread.
void handle_exit();

}  // namespace desktop
