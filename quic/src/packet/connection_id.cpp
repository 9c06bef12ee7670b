#include "packet/connection_id.h"

#include <gnutls/crypto.h>

namespace quic {

ConnectionId ConnectionId::Random(std::size_t length) {
  ConnectionId id;
  id.size_ = static_cast<std::uint8_t>(std::min(length, kMaxConnectionIdLength));
  if (id.size_ > 0 && gnutls_rnd(GNUTLS_RND_NONCE, id.bytes_.data(), id.size_) != 0) {
    // The generator failing is not recoverable; an all-zero ID would be predictable.
    std::abort();
  }
  return id;
}

}  // namespace quic
