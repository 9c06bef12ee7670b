#pragma once

#include <cstdint>
#include <vector>

#include "quic/congestion_controller.h"

namespace quic {

enum class PacketSpace : std::uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };
inline constexpr int kPacketSpaces = 3;

// What a sent packet carried that matters once it is acknowledged or lost.
struct SentFrame {
  enum class Kind : std::uint8_t {
    kStream,              // stream_id, offset, length, fin
    kCrypto,              // offset, length
    kAck,                 // value: the largest packet number it acknowledged
    kMaxData,             // value
    kMaxStreamData,       // stream_id, value
    kMaxStreamsBidi,      // value
    kMaxStreamsUni,       // value
    kResetStream,         // stream_id, value: error code, offset: final size
    kStopSending,         // stream_id, value: error code
    kRetireConnectionId,  // value: sequence
    kDataBlocked,         // value
    kStreamDataBlocked,   // stream_id, value
    kStreamsBlocked,      // value
    kHandshakeDone,
    kPing,
    kPathResponse,
    kPmtuProbe,  // value: the probed datagram size
  };
  Kind kind;
  bool fin = false;
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t value = 0;
};

struct SentPacket {
  PacketNumber number = kInvalidPacketNumber;
  Time time_sent{};
  ByteCount size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool settled = false;  // acknowledged, lost or discarded
  std::vector<SentFrame> frames;
  bool acked = false;  // settled by an acknowledgment
  // A path MTU probe: its loss says the datagram was too large, not that the path is congested.
  bool pmtu_probe = false;
};

}  // namespace quic
