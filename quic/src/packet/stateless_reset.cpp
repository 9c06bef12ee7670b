#include "packet/stateless_reset.h"

namespace quic {

bool IsStatelessReset(std::span<const std::uint8_t> datagram,
                      std::span<const StatelessResetToken> tokens) {
  if (datagram.size() < kMinStatelessResetSize || (datagram[0] & 0x80) != 0) return false;
  auto tail = datagram.last(16);
  bool found = false;
  for (const StatelessResetToken& token : tokens) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= token[i] ^ tail[i];
    found |= diff == 0;
  }
  return found;
}

}  // namespace quic
