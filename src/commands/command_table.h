#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "command_args.h"
#include "commands/command_bodies.h"

namespace desktop {

// Where a command runs: on the calling (GUI) thread before Dispatch returns, on the pool for
// commands that block in the core, in files or on the network, or on the pool for the speed and
// status reads, which must never wait behind the blocking ones.
enum class Runs { Inline, Blocking, Quick };

// What the dispatcher hands a command besides its page arguments.
struct CommandContext {
  const CommandBodies& bodies;
  AppHandle* app;                          // for the edge address commands; may be null
  const std::optional<ProxyState>& state;  // registered at start-up
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  // Decodes the arguments in table order, then runs the body; an argument failure or a missing
  // body returns its text and runs nothing.
  // The answer keeps the member order the body gave.
  OrderedResult (*run)(const CommandArgs& args, const CommandContext& context);
};

// The 22 commands the page may invoke.
const std::array<CommandSpec, 22>& CommandTable();

// Exact, case-sensitive lookup; nullptr for a name outside the table.
const CommandSpec* FindCommand(std::string_view name);

}  // namespace desktop
