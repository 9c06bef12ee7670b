#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/cipher/quic_cipher.h"
#include "pkg/error.h"
#include "units/common/probes.h"

namespace tunnelcore::units {

// The built-in datagram key (a build setting), which both diagnostics always use.
using cipher::DefaultObfuscationKey;

// Dial options as every diagnostic connection uses them: the protocols "h3", "h2", "http/1.1",
// the address's host as server name, 30 s idle, 10 s keep-alive, 5 s handshake.
QuicDialOptions DiagnosticDialOptions(const std::string& address, std::string_view key);

// A QUIC connection to the node address (":443" when it names no port) over a fresh UDP socket
// on all local addresses, obfuscated with the key unless it is empty. The socket belongs to the
// returned connection and is closed with it.
Result<std::unique_ptr<QuicConnection>> QuicConnect(const std::string& address,
                                                    std::string_view key,
                                                    Probes& probes = DefaultProbes());
// The same with the caller's options (server name and key taken from them).
Result<std::unique_ptr<QuicConnection>> QuicConnectWith(const std::string& address,
                                                        const QuicDialOptions& options,
                                                        Probes& probes);

}  // namespace tunnelcore::units
