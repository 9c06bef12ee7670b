/*
 * Builds each datagram from payloads laid side by side in scratch_: Room hands out the next slice,
 * Add records where each payload lies and keeps datagram_size_ at the running sealed size, and the
 * header's Seal pads and seals them. Every size comes from CryptoLayer::Overhead, asked again
 * whenever a length changes, since an overhead may depend on the payload length.
 */
#include "connection/packet_builder.h"

#include <algorithm>

#include "frame/frame.h"

namespace quic {

PacketBuilder::PacketBuilder(CryptoLayer& crypto, std::size_t scratch_size)
    : crypto_(crypto), scratch_(scratch_size) {}

bool PacketBuilder::AckEliciting(std::span<const SentFrame> frames) {
  return std::any_of(frames.begin(), frames.end(),
                     [](const SentFrame& f) { return f.kind != SentFrame::Kind::kAck; });
}

void PacketBuilder::Begin(std::size_t max_size) {
  // Clamped so that no room Room hands out can run past the end of scratch_.
  max_size_ = std::min(max_size, scratch_.size());
  count_ = 0;
  datagram_size_ = 0;
  scratch_used_ = 0;
  has_initial_ = false;
}

std::optional<std::span<std::byte>> PacketBuilder::Room(PacketSpace space,
                                                        const CryptoLayer::Header& h) {
  // packets_ has one slot per packet-number space; with every slot used, no further packet fits.
  if (count_ == packets_.size()) return std::nullopt;
  // Asked for a max_size_-long payload, so the room allows for the header that the longest
  // possible payload would need.
  const std::size_t overhead = crypto_.Overhead(space, h, max_size_);
  if (datagram_size_ + overhead + kMinPacketRoom > max_size_) return std::nullopt;
  // scratch_used_ never exceeds datagram_size_, which counts each payload with its overhead, so
  // the slice stays within max_size_ bytes of scratch_.
  return std::span(scratch_).subspan(scratch_used_, max_size_ - datagram_size_ - overhead);
}

void PacketBuilder::Add(PacketSpace space, const CryptoLayer::Header& h, std::size_t length,
                        SentPacket packet) {
  const std::size_t padded = std::max(length, kMinPayload);
  std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_used_ + length),
            scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_used_ + padded), std::byte{0});
  packet.ack_eliciting = AckEliciting(packet.frames);
  Packet& p = packets_[count_++];
  p = Packet{.space = space,
             .header = h,
             .begin = scratch_used_,
             .end = scratch_used_ + padded,
             .record = std::move(packet)};
  scratch_used_ = p.end;
  datagram_size_ += SealedSize(p);
  if (space == PacketSpace::kInitial) has_initial_ = true;
}

std::size_t PacketBuilder::SealedSize(const Packet& p) const {
  const std::size_t length = p.end - p.begin;
  return crypto_.Overhead(p.space, p.header, length) + length;
}

void PacketBuilder::PadInitialDatagram() {
  if (!has_initial_ || count_ == 0 || datagram_size_ >= kMinInitialDatagramSize) return;
  Packet& last = packets_[count_ - 1];
  const std::size_t want = kMinInitialDatagramSize - (datagram_size_ - SealedSize(last));
  // Grows one byte at a time because the overhead can change with the length; the first length
  // whose sealed size reaches want wins, overshooting only where an overhead step jumps past it.
  std::size_t length = last.end - last.begin;
  while (crypto_.Overhead(last.space, last.header, length) + length < want) ++length;
  std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(last.end),
            scratch_.begin() + static_cast<std::ptrdiff_t>(last.begin + length), std::byte{0});
  last.end = last.begin + length;
  datagram_size_ = kMinInitialDatagramSize - want + SealedSize(last);
}

std::size_t PacketBuilder::SealOne(const Packet& p, std::span<std::byte> out) {
  return crypto_.Seal(p.space, p.header,
                      std::span<const std::byte>(scratch_).subspan(p.begin, p.end - p.begin), out);
}

std::optional<std::size_t> PacketBuilder::ProbePayloadLength(PacketSpace space,
                                                             const CryptoLayer::Header& h,
                                                             std::size_t target) const {
  target = std::min(target, scratch_.size());
  // Starts at the target less the overhead of a target-long payload, then steps down until the
  // sealed size fits, so a length just above a step in the overhead is never tried.
  std::size_t length = target - std::min(target, crypto_.Overhead(space, h, target));
  while (length > 0 && crypto_.Overhead(space, h, length) + length > target) --length;
  if (length < kMinPayload) return std::nullopt;
  return length;
}

std::size_t PacketBuilder::SealProbe(PacketSpace space, const CryptoLayer::Header& h,
                                     std::size_t length, std::span<std::byte> out) {
  std::span<std::byte> payload = std::span(scratch_).first(length);
  std::fill(payload.begin(), payload.end(), std::byte{0});
  payload[0] = std::byte{frame::TypeCode(frame::FrameType::kPing)};
  return crypto_.Seal(space, h, payload, out);
}

}  // namespace quic
