#include "sdk2/core_services.h"

namespace tunnelcore::sdk2 {

// The relay and the listener join here once they are part of the core.
void StartCoreServices() {}

}  // namespace tunnelcore::sdk2
