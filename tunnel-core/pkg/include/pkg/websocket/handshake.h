#pragma once

#include <map>
#include <string>

#include "pkg/conn.h"

namespace tunnelcore::websocket {

// The HTTP/1.1 upgrade (RFC 6455 section 4) over a connected byte stream, bounded by the
// stream's deadlines. Both return the bytes that arrived behind the handshake.

// Sends GET `path` with Host `host` and the four upgrade headers, nothing else, and checks the
// 101 answer, its Upgrade, Connection and Sec-WebSocket-Accept, and that it chose no
// extension or subprotocol.
Result<std::string> ClientHandshake(Conn& conn, const std::string& host, const std::string& path);

// What a server saw of the client's upgrade request.
struct UpgradeRequest {
  std::string method;
  std::string target;
  // Field names in lower case; repeated fields joined with ", ".
  std::map<std::string, std::string> headers;
  std::string prefetched;
};

// Reads and checks an upgrade request and answers 101, or 400 and an error.
Result<UpgradeRequest> ServerHandshake(Conn& conn);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string AcceptKey(const std::string& key);
std::string Base64(std::string_view bytes);

}  // namespace tunnelcore::websocket
