#pragma once

#include <cstdint>
#include <string>

#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/conn.h"

namespace tunnelcore::protocol {

using socks5_protocol::AddressType;

// The largest payload ReadMessage accepts.
inline constexpr std::uint32_t kMaxMessageSize = 1'048'576;

// Writes one frame: the 4-byte big-endian length, then the payload, as two writes.
Status WriteMessage(Writer& stream, std::string_view payload);
// Reads one frame and returns its payload.
Result<std::string> ReadMessage(Reader& stream);

// An AuthRequest of version 1 stamped now: Unix seconds, and the Unix nanoseconds modulo
// 2^32-1 as the nonce.
socks5_protocol::AuthRequest NewAuthRequest(const std::string& token, const std::string& client_id);
socks5_protocol::ConnectRequest NewConnectRequest(AddressType address_type,
                                                  const std::string& address, std::uint32_t port);

// "IPV4", "DOMAIN", "IPV6", or the number for a value outside the enumeration.
std::string AddressTypeText(int value);

}  // namespace tunnelcore::protocol
