#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/packet_protection.h"
#include "wire/cursor.h"

namespace quic {

// The QUIC version 1 salt of the Initial secrets (RFC 9001 §5.2).
inline constexpr std::array<std::byte, 20> kInitialSaltV1 =
    wire::ByteArray({0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a});

struct InitialSecrets {
  std::vector<std::byte> client;
  std::vector<std::byte> server;
};

// The client and server Initial secrets for the Destination Connection ID of the client's first
// Initial packet (or the Source Connection ID of a Retry).
base::Result<InitialSecrets> DeriveInitialSecrets(std::span<const std::byte> dcid);

// Initial packet protection for a client: it writes with `write` (the client's keys) and reads
// with `read` (the server's).
struct InitialKeys {
  PacketProtection write;
  PacketProtection read;
};
base::Result<InitialKeys> DeriveInitialKeys(std::span<const std::byte> dcid);

}  // namespace quic
