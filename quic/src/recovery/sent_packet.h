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

  // One factory per kind, so a record names what it holds.
  static SentFrame Stream(std::uint64_t stream_id, std::uint64_t offset, std::uint64_t length,
                          bool fin) {
    return {.kind = Kind::kStream,
            .fin = fin,
            .stream_id = stream_id,
            .offset = offset,
            .length = length};
  }
  static SentFrame Crypto(std::uint64_t offset, std::uint64_t length) {
    return {.kind = Kind::kCrypto, .offset = offset, .length = length};
  }
  static SentFrame Ack(std::uint64_t largest) { return {.kind = Kind::kAck, .value = largest}; }
  static SentFrame MaxData(std::uint64_t maximum) {
    return {.kind = Kind::kMaxData, .value = maximum};
  }
  static SentFrame MaxStreamData(std::uint64_t stream_id, std::uint64_t maximum) {
    return {.kind = Kind::kMaxStreamData, .stream_id = stream_id, .value = maximum};
  }
  static SentFrame ResetStream(std::uint64_t stream_id, std::uint64_t error_code,
                               std::uint64_t final_size) {
    return {.kind = Kind::kResetStream,
            .stream_id = stream_id,
            .offset = final_size,
            .value = error_code};
  }
  static SentFrame StopSending(std::uint64_t stream_id, std::uint64_t error_code) {
    return {.kind = Kind::kStopSending, .stream_id = stream_id, .value = error_code};
  }
  static SentFrame RetireConnectionId(std::uint64_t sequence) {
    return {.kind = Kind::kRetireConnectionId, .value = sequence};
  }
  static SentFrame DataBlocked(std::uint64_t limit) {
    return {.kind = Kind::kDataBlocked, .value = limit};
  }
  static SentFrame StreamDataBlocked(std::uint64_t stream_id, std::uint64_t limit) {
    return {.kind = Kind::kStreamDataBlocked, .stream_id = stream_id, .value = limit};
  }
  static SentFrame StreamsBlocked(std::uint64_t limit) {
    return {.kind = Kind::kStreamsBlocked, .value = limit};
  }
  static SentFrame Ping() { return {.kind = Kind::kPing}; }
  static SentFrame PathResponse() { return {.kind = Kind::kPathResponse}; }
  static SentFrame PmtuProbe(std::uint64_t datagram_size) {
    return {.kind = Kind::kPmtuProbe, .value = datagram_size};
  }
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
