#include "command_bodies.h"

// Body libraries join the build as they land; a library that is not part of this build leaves
// its commands' slots empty, and the dispatcher rejects those by name.
#if __has_include("crypto/commands.h")
#include "crypto/commands.h"
#define OSTRAND_HAVE_PAYLOAD_CRYPTO 1
#endif

namespace desktop {

CommandBodies DefaultCommandBodies() {
  CommandBodies bodies;
#ifdef OSTRAND_HAVE_PAYLOAD_CRYPTO
  bodies.decrypt_response = crypto::commands::decrypt_response;
  bodies.encrypt_data = crypto::commands::encrypt_data;
#endif
  return bodies;
}

}  // namespace desktop
