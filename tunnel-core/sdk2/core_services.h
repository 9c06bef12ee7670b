#pragma once

namespace tunnelcore::sdk2 {

// The UDP relay with its fake DNS, then the local proxy listener; each failure is an event.
void StartCoreServices();

}  // namespace tunnelcore::sdk2
