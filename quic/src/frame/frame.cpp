/*
 * Parses and serializes QUIC frames held in the Frame variant. Parse reads a type varint and
 * dispatches to a decoder for that type. Truncated or out-of-range fields become a frame encoding
 * error that carries the type. Write emits the same layouts, and the size helpers predict byte
 * counts without writing. A parsed ACK keeps its additional ranges as the raw encoded bytes, so
 * writing it reproduces them byte for byte, while WriteAck builds a new ACK from a list of ranges.
 */
#include "frame/frame.h"

#include <algorithm>
#include <type_traits>

#include "base/overloaded.h"

namespace quic::frame {
namespace {

using base::Overloaded;

// Every parse failure in this file is a frame encoding error carrying the offending frame type and
// a fixed reason.
std::unexpected<TransportError> Malformed(std::uint64_t type, const char* reason) {
  return std::unexpected<TransportError>(
      TransportError{TransportErrorCode::kFrameEncodingError, type, reason});
}

// Fills out with exactly out.size() bytes, or fails with out untouched.
bool ReadArray(wire::Reader& r, std::span<std::byte> out) {
  auto b = r.Bytes(out.size());
  if (!b) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

// Reads the fixed ACK fields and validates every additional range without storing it, then keeps
// the raw bytes of the range section in encoded_ranges for Write to copy back.
std::expected<Frame, TransportError> ParseAck(wire::Reader& r, std::uint64_t type) {
  Ack a;
  a.ecn = type == static_cast<std::uint64_t>(FrameType::kAckEcn);
  auto largest = r.Varint();
  auto delay = r.Varint();
  auto count = r.Varint();
  auto first = r.Varint();
  if (!largest || !delay || !count || !first) return Malformed(type, "truncated ACK frame");
  // first_range counts down from largest, so it may not exceed it: largest 3 with first_range 4
  // would reach below packet 0.
  if (*first > *largest) return Malformed(type, "ACK range below packet number 0");
  a.largest = *largest;
  a.ack_delay = *delay;
  a.range_count = *count;
  a.first_range = *first;
  std::uint64_t smallest = a.largest - a.first_range;
  std::size_t ranges_start = r.Position();
  // A copy positioned at the start of the ranges, used after the loop to take their bytes as one
  // span.
  wire::Reader ranges = r;
  // Each range takes at least two bytes, which bounds the loop by the packet size.
  if (a.range_count > r.Remaining() / 2) return Malformed(type, "truncated ACK frame");
  for (std::uint64_t i = 0; i < a.range_count; ++i) {
    auto gap = r.Varint();
    auto len = r.Varint();
    if (!gap || !len) return Malformed(type, "truncated ACK frame");
    // Each range ends gap + 2 below the previous smallest and spans len below that; both
    // subtractions are checked before they are made so nothing wraps. Example: smallest 8, gap 1
    // and len 3 give a range from 5 down to 2, and the new smallest is 2.
    if (smallest < *gap + 2 || smallest - *gap - 2 < *len) {
      return Malformed(type, "ACK range below packet number 0");
    }
    smallest = smallest - *gap - 2 - *len;
  }
  // The range bytes were just read through r, so the copy can take exactly that many.
  a.encoded_ranges = *ranges.Bytes(r.Position() - ranges_start);
  if (a.ecn) {
    auto e0 = r.Varint();
    auto e1 = r.Varint();
    auto ce = r.Varint();
    if (!e0 || !e1 || !ce) return Malformed(type, "truncated ACK frame");
    a.ect0 = *e0;
    a.ect1 = *e1;
    a.ce = *ce;
  }
  return a;
}

std::expected<Frame, TransportError> ParseStream(wire::Reader& r, std::uint64_t type) {
  StreamFrame s;
  auto id = r.Varint();
  if (!id) return Malformed(type, "truncated STREAM frame");
  s.stream_id = *id;
  // The offset is present only with the offset bit; otherwise it keeps StreamFrame's default.
  if (type & kStreamOffsetBit) {
    auto off = r.Varint();
    if (!off) return Malformed(type, "truncated STREAM frame");
    s.offset = *off;
  }
  s.fin = (type & kStreamFinBit) != 0;
  s.explicit_length = (type & kStreamLengthBit) != 0;
  if (s.explicit_length) {
    auto len = r.Varint();
    if (!len) return Malformed(type, "truncated STREAM frame");
    auto data = r.Bytes(*len);
    if (!data) return Malformed(type, "truncated STREAM frame");
    s.data = *data;
  } else {
    // Without a length field, the data runs to the end of the reader.
    s.data = r.Rest();
  }
  // Offset plus size may not pass the largest varint; offset is itself at most that value and size
  // is bounded by the buffer, so the sum cannot wrap.
  if (s.offset + s.data.size() > wire::kMaxVarint)
    return Malformed(type, "STREAM data beyond 2^62-1");
  return s;
}

}  // namespace

std::uint64_t Ack::Smallest() const {
  std::uint64_t s = largest;
  // Keeps the smallest of the last range ForEachRange visits; if none is visited, the result is
  // largest.
  ForEachRange([&](AckRange r) { s = r.smallest; });
  return s;
}

std::expected<Frame, TransportError> Parse(wire::Reader& r) {
  auto type_or = r.Varint();
  // Type 0 is reported when even the type cannot be read.
  if (!type_or) return Malformed(0, "truncated frame type");
  const std::uint64_t type = *type_or;
  auto truncated = [type] { return Malformed(type, "truncated frame"); };
  switch (type) {
    case TypeCode(FrameType::kPadding): {
      // The type byte already read is one zero, and further zero bytes are counted into the same
      // frame by peeking through a copy of r. Example: 00 00 00 01 gives length 3 and leaves r at
      // the 01.
      Padding p{1};
      while (!r.Empty() && *wire::Reader(r).Byte() == 0) {
        r.Byte();
        ++p.length;
      }
      return p;
    }
    case TypeCode(FrameType::kPing):
      return Ping{};
    case TypeCode(FrameType::kAck):
    case TypeCode(FrameType::kAckEcn):
      return ParseAck(r, type);
    case TypeCode(FrameType::kResetStream): {
      auto id = r.Varint(), code = r.Varint(), size = r.Varint();
      if (!id || !code || !size) return truncated();
      return ResetStream{*id, *code, *size};
    }
    case TypeCode(FrameType::kStopSending): {
      auto id = r.Varint(), code = r.Varint();
      if (!id || !code) return truncated();
      return StopSending{*id, *code};
    }
    case TypeCode(FrameType::kCrypto): {
      auto off = r.Varint(), len = r.Varint();
      if (!off || !len) return truncated();
      auto data = r.Bytes(*len);
      if (!data) return truncated();
      if (*off + data->size() > wire::kMaxVarint)
        return Malformed(type, "CRYPTO data beyond 2^62-1");
      return Crypto{*off, *data};
    }
    case TypeCode(FrameType::kNewToken): {
      auto len = r.Varint();
      if (!len) return truncated();
      auto token = r.Bytes(*len);
      if (!token) return truncated();
      if (token->empty()) return Malformed(type, "empty NEW_TOKEN");
      return NewToken{*token};
    }
    case TypeCode(FrameType::kMaxData): {
      auto v = r.Varint();
      if (!v) return truncated();
      return MaxData{*v};
    }
    case TypeCode(FrameType::kMaxStreamData): {
      auto id = r.Varint(), v = r.Varint();
      if (!id || !v) return truncated();
      return MaxStreamData{*id, *v};
    }
    case TypeCode(FrameType::kMaxStreamsBidi):
    case TypeCode(FrameType::kMaxStreamsUni): {
      auto v = r.Varint();
      if (!v) return truncated();
      if (*v > kMaxStreamCount) return Malformed(type, "stream count above 2^60");
      return MaxStreams{type == TypeCode(FrameType::kMaxStreamsBidi), *v};
    }
    case TypeCode(FrameType::kDataBlocked): {
      auto v = r.Varint();
      if (!v) return truncated();
      return DataBlocked{*v};
    }
    case TypeCode(FrameType::kStreamDataBlocked): {
      auto id = r.Varint(), v = r.Varint();
      if (!id || !v) return truncated();
      return StreamDataBlocked{*id, *v};
    }
    case TypeCode(FrameType::kStreamsBlockedBidi):
    case TypeCode(FrameType::kStreamsBlockedUni): {
      auto v = r.Varint();
      if (!v) return truncated();
      if (*v > kMaxStreamCount) return Malformed(type, "stream count above 2^60");
      return StreamsBlocked{type == TypeCode(FrameType::kStreamsBlockedBidi), *v};
    }
    case TypeCode(FrameType::kNewConnectionId): {
      NewConnectionId n;
      auto seq = r.Varint(), prior = r.Varint();
      // The connection ID length is a single byte, not a varint, and must lie between 1 and
      // kMaxConnectionIdLength.
      auto len = r.Byte();
      if (!seq || !prior || !len) return truncated();
      if (*len < 1 || *len > kMaxConnectionIdLength) {
        return Malformed(type, "connection ID length out of range");
      }
      if (*prior > *seq) return Malformed(type, "retire_prior_to above sequence number");
      auto cid = r.Bytes(*len);
      // The reset token fills n.reset_token's fixed size.
      if (!cid || !ReadArray(r, n.reset_token)) return truncated();
      n.sequence = *seq;
      n.retire_prior_to = *prior;
      n.connection_id = *cid;
      return n;
    }
    case TypeCode(FrameType::kRetireConnectionId): {
      auto v = r.Varint();
      if (!v) return truncated();
      return RetireConnectionId{*v};
    }
    case TypeCode(FrameType::kPathChallenge): {
      PathChallenge p;
      if (!ReadArray(r, p.data)) return truncated();
      return p;
    }
    case TypeCode(FrameType::kPathResponse): {
      PathResponse p;
      if (!ReadArray(r, p.data)) return truncated();
      return p;
    }
    case TypeCode(FrameType::kConnectionCloseTransport):
    case TypeCode(FrameType::kConnectionCloseApplication): {
      ConnectionClose c;
      c.application = type == TypeCode(FrameType::kConnectionCloseApplication);
      auto code = r.Varint();
      if (!code) return truncated();
      c.error_code = *code;
      // Only the transport variant carries the frame type that triggered the close.
      if (!c.application) {
        auto ft = r.Varint();
        if (!ft) return truncated();
        c.frame_type = *ft;
      }
      auto len = r.Varint();
      if (!len) return truncated();
      auto reason = r.Bytes(*len);
      if (!reason) return truncated();
      c.reason = *reason;
      return c;
    }
    case TypeCode(FrameType::kHandshakeDone):
      return HandshakeDone{};
    default:
      // STREAM types differ only in the offset, length and FIN bits, so masking those off maps
      // every variant onto the STREAM base code; anything else is unknown.
      constexpr std::uint64_t kStreamFlags = kStreamOffsetBit | kStreamLengthBit | kStreamFinBit;
      if ((type & ~kStreamFlags) == TypeCode(FrameType::kStream)) return ParseStream(r, type);
      return Malformed(type, "unknown frame type");
  }
}

std::size_t StreamHeaderSize(std::uint64_t stream_id, std::uint64_t offset,
                             std::uint64_t data_length, bool explicit_length) {
  // Type byte, stream ID, then the offset only when non-zero and the length only when explicit,
  // matching what Write emits for a StreamFrame.
  return 1 + wire::VarintSize(stream_id) + (offset ? wire::VarintSize(offset) : 0) +
         (explicit_length ? wire::VarintSize(data_length) : 0);
}

std::size_t CryptoHeaderSize(std::uint64_t offset, std::uint64_t data_length) {
  // The CRYPTO header always carries both offset and length.
  return 1 + wire::VarintSize(offset) + wire::VarintSize(data_length);
}

void WriteAck(wire::Writer& w, std::span<const AckRange> ranges, std::uint64_t ack_delay) {
  if (ranges.empty()) return;
  // Always the plain ACK type; ECN counts are not written here.
  w.Varint(TypeCode(FrameType::kAck));
  w.Varint(ranges[0].largest);
  w.Varint(ack_delay);
  w.Varint(ranges.size() - 1);
  w.Varint(ranges[0].largest - ranges[0].smallest);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    w.Varint(ranges[i - 1].smallest - ranges[i].largest - 2);
    w.Varint(ranges[i].largest - ranges[i].smallest);
  }
}

// Mirrors WriteAck field by field, counting the type as one byte; it returns 0 for empty ranges,
// just as WriteAck writes nothing for them.
std::size_t AckSize(std::span<const AckRange> ranges, std::uint64_t ack_delay) {
  if (ranges.empty()) return 0;
  std::size_t n = 1 + wire::VarintSize(ranges[0].largest) + wire::VarintSize(ack_delay) +
                  wire::VarintSize(ranges.size() - 1) +
                  wire::VarintSize(ranges[0].largest - ranges[0].smallest);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    n += wire::VarintSize(ranges[i - 1].smallest - ranges[i].largest - 2) +
         wire::VarintSize(ranges[i].largest - ranges[i].smallest);
  }
  return n;
}

void Write(wire::Writer& w, const Frame& frame) {
  std::visit(
      Overloaded{
          [&](const Padding& p) {
            // Writes length zero bytes, the inverse of how Parse counts them.
            for (std::size_t i = 0; i < p.length; ++i) w.Byte(0);
          },
          [&](const Ping&) { w.Byte(static_cast<std::uint8_t>(TypeCode(FrameType::kPing))); },
          [&](const Ack& a) {
            w.Varint(a.ecn ? TypeCode(FrameType::kAckEcn) : TypeCode(FrameType::kAck));
            w.Varint(a.largest);
            w.Varint(a.ack_delay);
            w.Varint(a.range_count);
            w.Varint(a.first_range);
            // encoded_ranges are copied as stored, so range_count must describe exactly the ranges
            // they hold.
            w.Bytes(a.encoded_ranges);
            if (a.ecn) {
              w.Varint(a.ect0);
              w.Varint(a.ect1);
              w.Varint(a.ce);
            }
          },
          [&](const ResetStream& f) {
            w.Varint(TypeCode(FrameType::kResetStream));
            w.Varint(f.stream_id);
            w.Varint(f.error_code);
            w.Varint(f.final_size);
          },
          [&](const StopSending& f) {
            w.Varint(TypeCode(FrameType::kStopSending));
            w.Varint(f.stream_id);
            w.Varint(f.error_code);
          },
          [&](const Crypto& f) {
            w.Varint(TypeCode(FrameType::kCrypto));
            w.Varint(f.offset);
            w.Varint(f.data.size());
            w.Bytes(f.data);
          },
          [&](const NewToken& f) {
            w.Varint(TypeCode(FrameType::kNewToken));
            w.Varint(f.token.size());
            w.Bytes(f.token);
          },
          [&](const StreamFrame& f) {
            // The offset bit is set only for a non-zero offset, so an offset of 0 is never
            // written.
            w.Byte(StreamFrameType(f.offset != 0, f.explicit_length, f.fin));
            w.Varint(f.stream_id);
            if (f.offset) w.Varint(f.offset);
            if (f.explicit_length) w.Varint(f.data.size());
            w.Bytes(f.data);
          },
          [&](const MaxData& f) {
            w.Varint(TypeCode(FrameType::kMaxData));
            w.Varint(f.maximum);
          },
          [&](const MaxStreamData& f) {
            w.Varint(TypeCode(FrameType::kMaxStreamData));
            w.Varint(f.stream_id);
            w.Varint(f.maximum);
          },
          [&](const MaxStreams& f) {
            w.Varint(f.bidi ? TypeCode(FrameType::kMaxStreamsBidi)
                            : TypeCode(FrameType::kMaxStreamsUni));
            w.Varint(f.maximum);
          },
          [&](const DataBlocked& f) {
            w.Varint(TypeCode(FrameType::kDataBlocked));
            w.Varint(f.limit);
          },
          [&](const StreamDataBlocked& f) {
            w.Varint(TypeCode(FrameType::kStreamDataBlocked));
            w.Varint(f.stream_id);
            w.Varint(f.limit);
          },
          [&](const StreamsBlocked& f) {
            w.Varint(f.bidi ? TypeCode(FrameType::kStreamsBlockedBidi)
                            : TypeCode(FrameType::kStreamsBlockedUni));
            w.Varint(f.limit);
          },
          [&](const NewConnectionId& f) {
            w.Varint(TypeCode(FrameType::kNewConnectionId));
            w.Varint(f.sequence);
            w.Varint(f.retire_prior_to);
            // The ID length goes out as a single byte, as Parse reads it.
            w.Byte(static_cast<std::uint8_t>(f.connection_id.size()));
            w.Bytes(f.connection_id);
            w.Bytes(f.reset_token);
          },
          [&](const RetireConnectionId& f) {
            w.Varint(TypeCode(FrameType::kRetireConnectionId));
            w.Varint(f.sequence);
          },
          [&](const PathChallenge& f) {
            w.Varint(TypeCode(FrameType::kPathChallenge));
            w.Bytes(f.data);
          },
          [&](const PathResponse& f) {
            w.Varint(TypeCode(FrameType::kPathResponse));
            w.Bytes(f.data);
          },
          [&](const ConnectionClose& f) {
            w.Varint(f.application ? TypeCode(FrameType::kConnectionCloseApplication)
                                   : TypeCode(FrameType::kConnectionCloseTransport));
            w.Varint(f.error_code);
            if (!f.application) w.Varint(f.frame_type);
            w.Varint(f.reason.size());
            w.Bytes(f.reason);
          },
          [&](const HandshakeDone&) {
            w.Byte(static_cast<std::uint8_t>(TypeCode(FrameType::kHandshakeDone)));
          },
      },
      frame);
}

std::size_t EncodedSize(const Frame& frame) {
  // Writing into an unbounded counting sink would need a second writer type; frames are small
  // except for their data, so count through a scratch writer over the header and add the data.
  return std::visit(Overloaded{
                        [](const Padding& p) -> std::size_t { return p.length; },
                        [](const StreamFrame& f) -> std::size_t {
                          return StreamHeaderSize(f.stream_id, f.offset, f.data.size(),
                                                  f.explicit_length) +
                                 f.data.size();
                        },
                        [](const Crypto& f) -> std::size_t {
                          return CryptoHeaderSize(f.offset, f.data.size()) + f.data.size();
                        },
                        [](const NewToken& f) -> std::size_t {
                          return 1 + wire::VarintSize(f.token.size()) + f.token.size();
                        },
                        [](const ConnectionClose& f) -> std::size_t {
                          return 1 + wire::VarintSize(f.error_code) +
                                 (f.application ? 0 : wire::VarintSize(f.frame_type)) +
                                 wire::VarintSize(f.reason.size()) + f.reason.size();
                        },
                        [](const Ack& a) -> std::size_t {
                          return 1 + wire::VarintSize(a.largest) + wire::VarintSize(a.ack_delay) +
                                 wire::VarintSize(a.range_count) + wire::VarintSize(a.first_range) +
                                 a.encoded_ranges.size() +
                                 (a.ecn ? wire::VarintSize(a.ect0) + wire::VarintSize(a.ect1) +
                                              wire::VarintSize(a.ce)
                                        : 0);
                        },
                        [&frame](const auto&) -> std::size_t {
                          // Frames that reach this branch are written in full, and w.Size() gives
                          // the bytes used.
                          std::array<std::byte, 64> scratch;
                          wire::Writer w(scratch);
                          Write(w, frame);
                          return w.Size();
                        },
                    },
                    frame);
}

// Only ACK, PADDING and CONNECTION_CLOSE are not ack-eliciting; every other frame is.
bool IsAckEliciting(const Frame& frame) {
  return !std::holds_alternative<Ack>(frame) && !std::holds_alternative<Padding>(frame) &&
         !std::holds_alternative<ConnectionClose>(frame);
}

// Long-header packets may carry only PADDING, PING, ACK, CRYPTO and the transport form of
// CONNECTION_CLOSE; the application form is refused.
bool AllowedInLongHeaderPacket(const Frame& frame) {
  if (auto* c = std::get_if<ConnectionClose>(&frame)) return !c->application;
  return std::holds_alternative<Padding>(frame) || std::holds_alternative<Ping>(frame) ||
         std::holds_alternative<Ack>(frame) || std::holds_alternative<Crypto>(frame);
}

}  // namespace quic::frame
