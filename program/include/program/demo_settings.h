#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The demo build (the preset `make run` and `make test` use; never a release): the application
// talks to the local demo service and test node only. Everything here is fixed when the program
// is built; nothing is read from the environment except the engine's own debugging switch, which
// the demo build keeps on loopback and every other build drops.
namespace startup::demo {

// The demo CA the build keeps in its build directory (the test node serves from it).
std::filesystem::path CaFile();

// Before the engine starts: QTWEBENGINE_REMOTE_DEBUGGING reduced to "127.0.0.1:<port>" (dropped
// when it names no port), and no extra engine switches.
void KeepDebuggingOnLoopback();

// Before the window opens: the core trusts the demo CA besides the system's roots (tunnels and the
// latency test), and the edge optimizer's candidates are the loopback address only.
std::expected<void, std::string> Apply();

}  // namespace startup::demo
