/*
 * Batch I/O built on single calls. WriteBatchTo sends in order until the first failure, returning
 * that error only if nothing went out and otherwise the count sent; ReadBatch fills only slots[0],
 * or returns 0 when there are no slots.
 */
#include "quic/datagram_socket.h"

namespace quic {

base::Result<std::size_t> DatagramSocket::WriteBatchTo(
    std::span<const std::span<std::byte>> datagrams, const UdpAddress& to) {
  std::size_t sent = 0;
  for (std::span<std::byte> d : datagrams) {
    auto r = WriteTo(d, to);
    if (!r) {
      if (sent == 0) return std::unexpected(r.error());
      break;
    }
    ++sent;
  }
  return sent;
}

base::Result<std::size_t> DatagramSocket::ReadBatch(std::span<ReceivedDatagram> slots) {
  if (slots.empty()) return 0;
  auto n = ReadFrom(slots[0].buffer, slots[0].from);
  if (!n) return std::unexpected(n.error());
  slots[0].size = *n;
  return 1;
}

}  // namespace quic
