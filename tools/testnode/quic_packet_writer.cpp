/*
 * Sends one connection's packets, taking its streams in turn from the ready queue.
 * WriteQuicPackets offers ngtcp2 up to 16 vectors of the front stream's unsent bytes. It records
 * what ngtcp2 accepted in the buffer and in the turn count, then commits each finished packet to
 * the UDP batch. A stream goes to the back when a packet has room for more, when its turn is over
 * or when it runs dry. Each buffer's scheduled flag keeps its id queued at most once, so the flag
 * is cleared whenever the id leaves the queue.
 */
#include "quic_packet_writer.h"

#include <chrono>

namespace testnode {

ngtcp2_tstamp QuicNow() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void QuicReadyQueue::Schedule(std::int64_t id, QuicSendBuffer& buffer) {
  // Skips streams already queued, held by flow control or with nothing to send, not even a FIN.
  if (buffer.scheduled || buffer.blocked || !buffer.HasPending()) return;
  buffer.scheduled = true;
  ids_.push_back(id);
}

int WriteQuicPackets(ngtcp2_conn* conn, QuicReadyQueue& ready, QuicStreamSource& source,
                     QuicUdpEndpoint& udp, const quic::UdpAddress& to, std::size_t max_packets,
                     std::size_t* written) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_tstamp ts = QuicNow();
  std::size_t packets = 0;
  while (packets < max_packets) {
    std::int64_t id = -1;
    QuicSendBuffer* buffer = nullptr;
    // Drops front entries whose stream is gone, blocked or drained, clearing scheduled so they can
    // be queued again; with none left, id stays -1 and no stream data is offered.
    while (!ready.Empty()) {
      id = ready.Front();
      buffer = source.SendBuffer(id);
      if (buffer != nullptr && !buffer->blocked && buffer->HasPending()) break;
      ready.PopFront();
      if (buffer != nullptr) buffer->scheduled = false;
      buffer = nullptr;
      id = -1;
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (buffer != nullptr) {
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      nvec = buffer->Vectors(vec, 16);
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < nvec; ++i) offered += vec[i].len;
      // The FIN goes only when the vectors cover every unsent byte; past 16 chunks it waits for a
      // later call.
      if (buffer->FinQueued() && offered == buffer->Unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    auto slot = udp.Slot();
    // The whole slot: ngtcp2 keeps packets to the path's size itself, and writes a path MTU
    // probe, larger than that, only where it fits.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, slot.data(), slot.size(),
                                               &accepted, flags, id, vec, nvec, ts);
    bool turn_over = false;
    // Counted even when n is an error such as WRITE_MORE, since those bytes are already in the
    // packet being built.
    if (buffer != nullptr && accepted >= 0) {
      turn_over = ready.SentInTurn(static_cast<std::uint64_t>(accepted));
      bool all = static_cast<std::uint64_t>(accepted) == buffer->Unsent();
      buffer->Sent(static_cast<std::uint64_t>(accepted),
                   all && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN));
      if (accepted > 0) source.OnStreamSent(id, static_cast<std::uint64_t>(accepted));
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          // The packet has room for more; rotate so streams share it.
          if (buffer != nullptr) {
            ready.PopFront();
            buffer->scheduled = false;
            ready.Schedule(id, *buffer);
          }
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // The id stays in front; the next pass of the inner loop drops it because blocked is
          // set.
          buffer->blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          buffer->Discard();
          continue;
        default:
          udp.Flush();
          *written = packets;
          return static_cast<int>(n);
      }
    }
    // 0 means ngtcp2 has nothing more to write now.
    if (n == 0) break;
    udp.Commit(static_cast<std::size_t>(n), to);
    ++packets;
    if (buffer != nullptr && (turn_over || !buffer->HasPending())) {
      ready.PopFront();
      buffer->scheduled = false;
      ready.Schedule(id, *buffer);
    }
  }
  udp.Flush();
  // Tells ngtcp2 when packets went out, which it uses for pacing.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  *written = packets;
  return 0;
}

}  // namespace testnode
