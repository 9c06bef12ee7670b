#pragma once

#include <chrono>
#include <string>

#include "pkg/error.h"

namespace tunnelcore::units {

// A WebSocket opening handshake over TLS with url ("wss://host[:port]/"), directly, through no
// proxy, the certificate verified for server_name (roots from ca_pem, the system's when empty).
// Succeeds when the server switches protocols with the right accept key; the connection is
// dropped right after, without a close message.
Status WssHandshake(const std::string& url, const std::string& server_name,
                    const std::string& ca_pem, std::chrono::milliseconds timeout);

// The Sec-WebSocket-Accept value for a key.
std::string WebSocketAccept(const std::string& key);

}  // namespace tunnelcore::units
