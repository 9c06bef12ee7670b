#include "command_bodies.h"

namespace desktop {

// Each body file contributes its functions here; a slot left empty is rejected by name.
CommandBodies DefaultCommandBodies() {
  CommandBodies bodies;
  return bodies;
}

}  // namespace desktop
