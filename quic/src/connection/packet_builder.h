#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "connection/crypto_layer.h"
#include "packet/header.h"
#include "recovery/sent_packet.h"

namespace quic {

// Puts one datagram together: up to one packet per packet-number space, coalesced in the order
// they are added (RFC 9000 section 12.2). The payloads are written side by side into the
// builder's scratch, then padded and sealed into the datagram at once, because the padding a
// datagram with an Initial packet needs goes into its last packet. The builder also seals the
// path MTU probe, a PING padded to fill a datagram of the probed size exactly. Which frames go
// into a packet is the connection's business, not the builder's.
class PacketBuilder {
 public:
  // Header protection samples four bytes past the packet number: the least payload.
  static constexpr std::size_t kMinPayload = 4;
  // No further packet is started in a datagram with less payload room than this.
  static constexpr std::size_t kMinPacketRoom = 8;

  // scratch_size: the largest datagram the builder is asked for.
  PacketBuilder(CryptoLayer& crypto, std::size_t scratch_size);

  // Whether a packet with these frames asks the peer for an acknowledgment: any frame but ACK.
  static bool AckEliciting(std::span<const SentFrame> frames);

  // Starts a datagram of at most max_size bytes, forgetting the packets of the previous one.
  void Begin(std::size_t max_size);
  // The payload room of the next packet, in space with header h; none when the datagram has no
  // room left for one.
  std::optional<std::span<std::byte>> Room(PacketSpace space, const CryptoLayer::Header& h);
  // Keeps the packet whose payload is the first `length` bytes of the room Room gave last,
  // padded to kMinPayload; its record's ack_eliciting is set from its frames. The header's
  // spans must stay valid until Seal.
  void Add(PacketSpace space, const CryptoLayer::Header& h, std::size_t length, SentPacket packet);
  bool Empty() const { return count_ == 0; }

  // Pads a datagram with an Initial packet to kMinInitialDatagramSize inside its last packet
  // and seals the packets into out, in order. Each sealed packet's record, its size set, goes
  // to sent(space, record) right after it is sealed. Returns the datagram's size.
  template <typename OnSent>
  std::size_t Seal(std::span<std::byte> out, OnSent&& sent) {
    PadInitialDatagram();
    std::size_t used = 0;
    for (std::size_t k = 0; k < count_; ++k) {
      Packet& p = packets_[k];
      const std::size_t n = SealOne(p, out.subspan(used));
      used += n;
      p.record.size = static_cast<ByteCount>(n);
      sent(p.space, std::move(p.record));
    }
    count_ = 0;
    return used;
  }

  // The payload length of a path MTU probe with header h that fills a datagram of target bytes
  // once sealed; none when that leaves less than kMinPayload.
  std::optional<std::size_t> ProbePayloadLength(PacketSpace space, const CryptoLayer::Header& h,
                                                std::size_t target) const;
  // Seals a probe of that payload length: one PING and zeros. Returns its size.
  std::size_t SealProbe(PacketSpace space, const CryptoLayer::Header& h, std::size_t length,
                        std::span<std::byte> out);

 private:
  struct Packet {
    PacketSpace space = PacketSpace::kInitial;
    CryptoLayer::Header header;
    std::size_t begin = 0;  // the payload's place in scratch_
    std::size_t end = 0;
    SentPacket record;
  };

  std::size_t SealedSize(const Packet& p) const;
  void PadInitialDatagram();
  std::size_t SealOne(const Packet& p, std::span<std::byte> out);

  CryptoLayer& crypto_;
  std::vector<std::byte> scratch_;  // the packets' plaintext payloads
  std::array<Packet, kPacketSpaces> packets_;
  std::size_t count_ = 0;
  std::size_t max_size_ = 0;
  std::size_t datagram_size_ = 0;  // sealed size of the packets so far
  std::size_t scratch_used_ = 0;
  bool has_initial_ = false;
};

}  // namespace quic
