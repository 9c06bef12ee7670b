#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "transport_error.h"
#include "wire/cursor.h"

// The frames of QUIC v1 (RFC 9000 section 19). Parsed frames point into the packet payload they
// came from; nothing is copied or allocated, so a frame lives no longer than its packet.
namespace quic::frame {

enum class FrameType : std::uint64_t {
  kPadding = 0x00,
  kPing = 0x01,
  kAck = 0x02,
  kAckEcn = 0x03,
  kResetStream = 0x04,
  kStopSending = 0x05,
  kCrypto = 0x06,
  kNewToken = 0x07,
  kStream = 0x08,  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
  kMaxData = 0x10,
  kMaxStreamData = 0x11,
  kMaxStreamsBidi = 0x12,
  kMaxStreamsUni = 0x13,
  kDataBlocked = 0x14,
  kStreamDataBlocked = 0x15,
  kStreamsBlockedBidi = 0x16,
  kStreamsBlockedUni = 0x17,
  kNewConnectionId = 0x18,
  kRetireConnectionId = 0x19,
  kPathChallenge = 0x1a,
  kPathResponse = 0x1b,
  kConnectionCloseTransport = 0x1c,
  kConnectionCloseApplication = 0x1d,
  kHandshakeDone = 0x1e,
};

// The number a frame type is encoded as.
constexpr std::uint64_t TypeCode(FrameType type) { return static_cast<std::uint64_t>(type); }

// The flag bits of a STREAM frame's type.
inline constexpr std::uint8_t kStreamOffsetBit = 0x04;
inline constexpr std::uint8_t kStreamLengthBit = 0x02;
inline constexpr std::uint8_t kStreamFinBit = 0x01;
// The type byte of a STREAM frame with these fields.
constexpr std::uint8_t StreamFrameType(bool has_offset, bool explicit_length, bool fin) {
  return static_cast<std::uint8_t>(
      TypeCode(FrameType::kStream) | (has_offset ? kStreamOffsetBit : 0) |
      (explicit_length ? kStreamLengthBit : 0) | (fin ? kStreamFinBit : 0));
}

inline constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;
inline constexpr std::size_t kMaxConnectionIdLength = 20;
inline constexpr std::size_t kStatelessResetTokenLength = 16;

// Consecutive padding bytes are read as one frame.
struct Padding {
  std::size_t length = 1;
};
struct Ping {};

// An inclusive range of packet numbers.
struct AckRange {
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

struct Ack {
  std::uint64_t largest = 0;
  std::uint64_t ack_delay = 0;  // as encoded; scaled by the peer's ack_delay_exponent
  std::uint64_t first_range = 0;
  std::uint64_t range_count = 0;
  std::span<const std::byte> encoded_ranges;  // the gap/length pairs, already validated
  bool ecn = false;
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;

  // Calls f(AckRange) for every acknowledged range, largest first.
  template <typename F>
  void ForEachRange(F&& f) const {
    std::uint64_t smallest = largest - first_range;
    f(AckRange{smallest, largest});
    wire::Reader r(encoded_ranges);
    for (std::uint64_t i = 0; i < range_count; ++i) {
      std::uint64_t gap = *r.Varint();
      std::uint64_t len = *r.Varint();
      std::uint64_t high = smallest - gap - 2;
      smallest = high - len;
      f(AckRange{smallest, high});
    }
  }
  // The smallest acknowledged packet number.
  std::uint64_t Smallest() const;
};

struct ResetStream {
  std::uint64_t stream_id = 0;
  std::uint64_t error_code = 0;
  std::uint64_t final_size = 0;
};
struct StopSending {
  std::uint64_t stream_id = 0;
  std::uint64_t error_code = 0;
};
struct Crypto {
  std::uint64_t offset = 0;
  std::span<const std::byte> data;
};
struct NewToken {
  std::span<const std::byte> token;
};
struct StreamFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::span<const std::byte> data;
  bool fin = false;
  // Without a length the frame runs to the end of the packet; only the last frame may do so.
  bool explicit_length = true;
};
struct MaxData {
  std::uint64_t maximum = 0;
};
struct MaxStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t maximum = 0;
};
struct MaxStreams {
  bool bidi = true;
  std::uint64_t maximum = 0;
};
struct DataBlocked {
  std::uint64_t limit = 0;
};
struct StreamDataBlocked {
  std::uint64_t stream_id = 0;
  std::uint64_t limit = 0;
};
struct StreamsBlocked {
  bool bidi = true;
  std::uint64_t limit = 0;
};
struct NewConnectionId {
  std::uint64_t sequence = 0;
  std::uint64_t retire_prior_to = 0;
  std::span<const std::byte> connection_id;
  std::array<std::byte, kStatelessResetTokenLength> reset_token{};
};
struct RetireConnectionId {
  std::uint64_t sequence = 0;
};
struct PathChallenge {
  std::array<std::byte, 8> data{};
};
struct PathResponse {
  std::array<std::byte, 8> data{};
};
struct ConnectionClose {
  bool application = false;
  std::uint64_t error_code = 0;
  std::uint64_t frame_type = 0;  // transport closes only
  std::span<const std::byte> reason;
};
struct HandshakeDone {};

using Frame = std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken,
                           StreamFrame, MaxData, MaxStreamData, MaxStreams, DataBlocked,
                           StreamDataBlocked, StreamsBlocked, NewConnectionId, RetireConnectionId,
                           PathChallenge, PathResponse, ConnectionClose, HandshakeDone>;

// Reads one frame. Malformed input, unknown types and values out of range are a
// FRAME_ENCODING_ERROR naming the frame type.
std::expected<Frame, TransportError> Parse(wire::Reader& reader);

// Writes one frame; the writer's overflow flag tells when it did not fit.
void Write(wire::Writer& writer, const Frame& frame);
// The bytes Write would take.
std::size_t EncodedSize(const Frame& frame);

// An ACK frame from ranges given largest first, not overlapping and not adjacent.
void WriteAck(wire::Writer& writer, std::span<const AckRange> ranges_descending,
              std::uint64_t ack_delay);
std::size_t AckSize(std::span<const AckRange> ranges_descending, std::uint64_t ack_delay);

// The bytes of a STREAM frame's header (type, id, offset, length) for data_length bytes.
std::size_t StreamHeaderSize(std::uint64_t stream_id, std::uint64_t offset,
                             std::uint64_t data_length, bool explicit_length);
// The bytes of a CRYPTO frame's header.
std::size_t CryptoHeaderSize(std::uint64_t offset, std::uint64_t data_length);

// Frames other than ACK, PADDING and CONNECTION_CLOSE ask the peer for an acknowledgment.
bool IsAckEliciting(const Frame& frame);
// Initial and Handshake packets carry only PADDING, PING, ACK, CRYPTO and transport closes.
bool AllowedInLongHeaderPacket(const Frame& frame);

}  // namespace quic::frame
