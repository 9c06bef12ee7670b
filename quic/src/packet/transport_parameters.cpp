/*
 * Encodes and decodes QUIC transport parameters as a sequence of ID, length and value, where each
 * ID and length is a varint. Encode walks the fields in ID order and writes, through the local
 * Encoder, only those that are set or off their default. Decode reads triples until the input
 * ends, skips IDs above the known range and refuses a repeated ID. It checks each value's form,
 * range and sender, then requires the connection IDs that must be present. Every refusal becomes a
 * TRANSPORT_PARAMETER_ERROR whose reason starts with "transport parameters: ".
 */
#include "packet/transport_parameters.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>

#include "wire/cursor.h"

namespace quic {
namespace {

using Id = TransportParameterId;

// Upper bound on the initial stream limits, 2^60.
constexpr std::uint64_t kMaxStreams = std::uint64_t{1} << 60;
// Covers the IPv4 address and port, the IPv6 address and port, the connection ID length byte and
// the 16-byte reset token: every field but the connection ID, 41 bytes in all.
constexpr std::size_t kPreferredAddressMinSize = 4 + 2 + 16 + 2 + 1 + 16;

std::unexpected<TransportError> ParamError(std::string reason) {
  return std::unexpected(TransportError{TransportErrorCode::kTransportParameterError, 0,
                                        "transport parameters: " + std::move(reason)});
}

class Encoder {
 public:
  // The length written is the value's byte count.
  void Raw(Id id, std::span<const std::byte> value) {
    VarInt(static_cast<std::uint64_t>(id));
    VarInt(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
  }
  // The value is itself a varint, so its length is that varint's size: 30000 needs four bytes,
  // giving ID 0x01, length 4, then the value.
  void Integer(Id id, std::uint64_t value) {
    VarInt(static_cast<std::uint64_t>(id));
    VarInt(wire::VarintSize(value));
    VarInt(value);
  }
  // Left-out parameters decode back to the same defaults, since TransportParameters starts from
  // them.
  void IntegerIfNot(Id id, std::uint64_t value, std::uint64_t default_value) {
    if (value != default_value) Integer(id, value);
  }
  std::vector<std::byte> Take() { return std::move(out_); }

 private:
  // Values above kMaxVarint are written as kMaxVarint, and only the bytes the Writer used are
  // appended.
  void VarInt(std::uint64_t v) {
    std::array<std::byte, 8> buf;
    wire::Writer w(buf);
    w.Varint(std::min(v, wire::kMaxVarint));
    out_.insert(out_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w.Size()));
  }
  std::vector<std::byte> out_;
};

}  // namespace

std::vector<std::byte> TransportParameters::Encode() const {
  Encoder e;
  if (original_destination_connection_id) {
    e.Raw(Id::kOriginalDestinationConnectionId, original_destination_connection_id->Span());
  }
  e.IntegerIfNot(Id::kMaxIdleTimeout, max_idle_timeout_ms, 0);
  if (stateless_reset_token) e.Raw(Id::kStatelessResetToken, *stateless_reset_token);
  e.IntegerIfNot(Id::kMaxUdpPayloadSize, max_udp_payload_size, 65527);
  e.IntegerIfNot(Id::kInitialMaxData, initial_max_data, 0);
  e.IntegerIfNot(Id::kInitialMaxStreamDataBidiLocal, initial_max_stream_data_bidi_local, 0);
  e.IntegerIfNot(Id::kInitialMaxStreamDataBidiRemote, initial_max_stream_data_bidi_remote, 0);
  e.IntegerIfNot(Id::kInitialMaxStreamDataUni, initial_max_stream_data_uni, 0);
  e.IntegerIfNot(Id::kInitialMaxStreamsBidi, initial_max_streams_bidi, 0);
  e.IntegerIfNot(Id::kInitialMaxStreamsUni, initial_max_streams_uni, 0);
  e.IntegerIfNot(Id::kAckDelayExponent, ack_delay_exponent, 3);
  e.IntegerIfNot(Id::kMaxAckDelay, max_ack_delay_ms, 25);
  // Presence alone carries this parameter, so its value is empty.
  if (disable_active_migration) e.Raw(Id::kDisableActiveMigration, {});
  if (preferred_address) {
    const PreferredAddress& a = *preferred_address;
    // Room for the fixed fields plus the longest connection ID.
    std::array<std::byte, kPreferredAddressMinSize + kMaxConnectionIdLength> buf;
    wire::Writer w(buf);
    w.Bytes(a.ipv4);
    w.U16(a.ipv4_port);
    w.Bytes(a.ipv6);
    w.U16(a.ipv6_port);
    w.Byte(static_cast<std::uint8_t>(a.connection_id.size()));
    w.Bytes(a.connection_id.Span());
    w.Bytes(a.stateless_reset_token);
    // Only the bytes written go into the value.
    e.Raw(Id::kPreferredAddress, w.Written());
  }
  e.IntegerIfNot(Id::kActiveConnectionIdLimit, active_connection_id_limit, 2);
  if (initial_source_connection_id) {
    e.Raw(Id::kInitialSourceConnectionId, initial_source_connection_id->Span());
  }
  if (retry_source_connection_id) {
    e.Raw(Id::kRetrySourceConnectionId, retry_source_connection_id->Span());
  }
  return e.Take();
}

std::expected<TransportParameters, TransportError> TransportParameters::Decode(
    std::span<const std::byte> bytes, ParameterSender sender) {
  TransportParameters tp;
  // One bit per known ID, 0x00 to 0x10; any ID from 0x11 up is skipped.
  std::bitset<0x11> seen;
  wire::Reader r(bytes);
  // Decoding runs until the input is used up; an empty input yields only defaults and then fails
  // for the missing initial_source_connection_id.
  while (!r.Empty()) {
    auto read_id = r.Varint();
    // Each read runs only if the one before it succeeded, so any shortfall leaves field empty and
    // ends decoding as truncated.
    auto length = read_id ? r.Varint() : std::nullopt;
    auto field = length ? r.Bytes(*length) : std::nullopt;
    if (!field) return ParamError("truncated");
    std::uint64_t id = *read_id;
    std::span<const std::byte> value = *field;
    // Unknown IDs are skipped before the repeat check, so they may appear more than once.
    if (id >= seen.size()) continue;  // unknown, including reserved greasing IDs
    if (seen.test(id)) return ParamError(fmt::format("parameter {:#x} repeated", id));
    seen.set(id);

    // The value must be exactly one varint; an empty value, or one with bytes after the varint, is
    // refused.
    auto integer = [&](std::uint64_t& out) -> bool {
      wire::Reader vr(value);
      auto v = vr.Varint();
      if (!v || !vr.Empty()) return false;
      out = *v;
      return true;
    };
    // An empty value gives a zero-length ID, which is accepted; IDs longer than the maximum fail.
    auto connection_id = [&](std::optional<ConnectionId>& out) -> bool {
      out = ConnectionId::FromBytes(value);
      return out.has_value();
    };
    auto server_only = [&]() { return sender == ParameterSender::kServer; };
    bool ok = true;
    switch (static_cast<Id>(id)) {
      case Id::kOriginalDestinationConnectionId:
        // server_only() comes first, so a client's value is never stored.
        ok = server_only() && connection_id(tp.original_destination_connection_id);
        break;
      case Id::kMaxIdleTimeout:
        ok = integer(tp.max_idle_timeout_ms);
        break;
      case Id::kStatelessResetToken:
        ok = server_only() && value.size() == 16;
        if (ok) {
          tp.stateless_reset_token.emplace();
          std::copy(value.begin(), value.end(), tp.stateless_reset_token->begin());
        }
        break;
      case Id::kMaxUdpPayloadSize:
        ok = integer(tp.max_udp_payload_size) && tp.max_udp_payload_size >= 1200;
        break;
      case Id::kInitialMaxData:
        ok = integer(tp.initial_max_data);
        break;
      case Id::kInitialMaxStreamDataBidiLocal:
        ok = integer(tp.initial_max_stream_data_bidi_local);
        break;
      case Id::kInitialMaxStreamDataBidiRemote:
        ok = integer(tp.initial_max_stream_data_bidi_remote);
        break;
      case Id::kInitialMaxStreamDataUni:
        ok = integer(tp.initial_max_stream_data_uni);
        break;
      case Id::kInitialMaxStreamsBidi:
        ok = integer(tp.initial_max_streams_bidi) && tp.initial_max_streams_bidi <= kMaxStreams;
        break;
      case Id::kInitialMaxStreamsUni:
        ok = integer(tp.initial_max_streams_uni) && tp.initial_max_streams_uni <= kMaxStreams;
        break;
      case Id::kAckDelayExponent:
        ok = integer(tp.ack_delay_exponent) && tp.ack_delay_exponent <= 20;
        break;
      case Id::kMaxAckDelay:
        // The limit is strictly below 2^14 = 16384 ms.
        ok = integer(tp.max_ack_delay_ms) && tp.max_ack_delay_ms < (1u << 14);
        break;
      case Id::kDisableActiveMigration:
        // ok is false for a non-empty value and decoding then fails, so setting the flag anyway
        // has no lasting effect.
        ok = value.empty();
        tp.disable_active_migration = true;
        break;
      case Id::kPreferredAddress: {
        ok = server_only() && value.size() >= kPreferredAddressMinSize;
        if (!ok) break;
        PreferredAddress a;
        // The minimum size covers every field up to the connection ID's length.
        wire::Reader vr(value);
        auto copy = [&vr](auto& to) {
          auto from = *vr.Bytes(to.size());
          std::copy(from.begin(), from.end(), to.begin());
        };
        copy(a.ipv4);
        a.ipv4_port = *vr.U16();
        copy(a.ipv6);
        a.ipv6_port = *vr.U16();
        auto cid_length = *vr.Byte();
        // Bytes fails if the declared length runs past the value.
        auto cid = vr.Bytes(cid_length);
        // Exactly 16 bytes must be left for the reset token, so bytes after it are refused too.
        // Example: 41 bytes that declare a 5-byte ID leave 11, and fail.
        ok = cid_length >= 1 && cid_length <= kMaxConnectionIdLength && cid &&
             vr.Remaining() == a.stateless_reset_token.size();
        if (ok) {
          // Cannot fail here, since the length was checked just above.
          a.connection_id = *ConnectionId::FromBytes(*cid);
          copy(a.stateless_reset_token);
          tp.preferred_address = a;
        }
        break;
      }
      case Id::kActiveConnectionIdLimit:
        ok = integer(tp.active_connection_id_limit) && tp.active_connection_id_limit >= 2;
        break;
      case Id::kInitialSourceConnectionId:
        ok = connection_id(tp.initial_source_connection_id);
        break;
      case Id::kRetrySourceConnectionId:
        ok = server_only() && connection_id(tp.retry_source_connection_id);
        break;
    }
    // Any failed check in the switch, including a server-only parameter from a client, refuses the
    // whole set.
    if (!ok) return ParamError(fmt::format("parameter {:#x} invalid", id));
  }
  // Every endpoint names the Source Connection ID of its first packet (RFC 9000 §7.3), and a
  // server the Destination Connection ID the client first chose.
  if (!tp.initial_source_connection_id) {
    return ParamError("initial_source_connection_id missing");
  }
  if (sender == ParameterSender::kServer && !tp.original_destination_connection_id) {
    return ParamError("original_destination_connection_id missing");
  }
  return tp;
}

}  // namespace quic
