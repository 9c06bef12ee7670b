#pragma once

#include <cstdint>
#include <optional>

namespace tunnelcore::sdk2 {

// The UDP relay with its fake DNS, then the local proxy listener; each failure is an event.
void StartCoreServices();

// Tests only: the port the next StartCoreServices listens on instead of 1081 (0 lets the system
// choose), so a test process can run the core beside a client that holds 1081; none restores it.
void SetLocalProxyPortForTesting(std::optional<std::uint16_t> port);
// Where the core's local proxy listens; 0 when it does not.
std::uint16_t LocalProxyPort();
// The port the local proxy is asked to listen on (1081 unless a test set another), also when
// it could not be had.
std::uint16_t ConfiguredLocalProxyPort();

}  // namespace tunnelcore::sdk2
