#pragma once

#include <expected>
#include <string>

#include "program/hooks.h"

namespace app {
struct Context;
}

namespace startup {

inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The program: start-up, the event loop, and the end of the process. Never returns.
[[noreturn]] void run();

// Start-up with the given hooks; returns the process's exit code.
int RunApplication(StartupHooks hooks);

// The setup step, once on the GUI thread when the loop runs.
std::expected<void, std::string> setup_app(shell::Shell& shell, const app::Context& context,
                                           StartupHooks& hooks);

}  // namespace startup
