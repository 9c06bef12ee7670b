#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace quic {

inline constexpr std::size_t kRetryIntegrityTagSize = 16;

// The Retry Integrity Tag (RFC 9001 §5.8) of a Retry packet: retry_without_tag is the packet up
// to the tag, odcid the Destination Connection ID of the client's first Initial.
base::Result<std::array<std::byte, kRetryIntegrityTagSize>> RetryIntegrityTag(
    std::span<const std::byte> odcid, std::span<const std::byte> retry_without_tag);

// True when the last 16 bytes of retry_packet are its valid tag. Compared in constant time.
bool VerifyRetryIntegrity(std::span<const std::byte> odcid,
                          std::span<const std::byte> retry_packet);

}  // namespace quic
