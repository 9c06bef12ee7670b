#include "packet/stateless_reset.h"

namespace quic {

bool IsStatelessReset(std::span<const std::byte> datagram,
                      std::span<const StatelessResetToken> tokens) {
  if (datagram.size() < kMinStatelessResetSize || (datagram[0] & std::byte{0x80}) != std::byte{0})
    return false;
  auto tail = datagram.last(16);
  bool found = false;
  for (const StatelessResetToken& token : tokens) {
    std::byte diff{0};
    for (std::size_t i = 0; i < token.size(); ++i) diff |= token[i] ^ tail[i];
    found |= diff == std::byte{0};
  }
  return found;
}

}  // namespace quic
