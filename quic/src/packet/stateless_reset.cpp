/*
 * Recognizes a Stateless Reset by its shape and by a trailing 16-byte token that matches one the
 * peer issued.
 */
#include "packet/stateless_reset.h"

namespace quic {

bool MayBeStatelessReset(std::span<const std::byte> datagram) {
  return datagram.size() >= kMinStatelessResetSize &&
         (datagram[0] & std::byte{0x80}) == std::byte{0};
}

bool EndsInResetToken(std::span<const std::byte> datagram, const StatelessResetToken& token) {
  if (datagram.size() < token.size()) return false;
  auto tail = datagram.last(token.size());
  std::byte diff{0};
  // Differences are ORed over every byte with no early exit, so the time spent does not depend on
  // where a mismatch is.
  for (std::size_t i = 0; i < token.size(); ++i) diff |= token[i] ^ tail[i];
  return diff == std::byte{0};
}

bool IsStatelessReset(std::span<const std::byte> datagram,
                      std::span<const StatelessResetToken> tokens) {
  if (!MayBeStatelessReset(datagram)) return false;
  bool found = false;
  // Every token is checked, with no stop at the first match.
  for (const StatelessResetToken& token : tokens) found |= EndsInResetToken(datagram, token);
  return found;
}

}  // namespace quic
