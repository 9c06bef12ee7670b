#pragma once

#include <cstddef>
#include <cstdint>

namespace quic {

// The packet number spaces a client uses; 0-RTT is never sent.
enum class EncryptionLevel : std::uint8_t { kInitial, kHandshake, kApplication };

inline constexpr std::size_t kEncryptionLevelCount = 3;

constexpr std::size_t LevelIndex(EncryptionLevel level) { return static_cast<std::size_t>(level); }

const char* EncryptionLevelName(EncryptionLevel level);

}  // namespace quic
