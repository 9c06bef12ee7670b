#include "connection/tls_crypto_layer.h"

#include <algorithm>
#include <cstring>

#include "crypto/initial_keys.h"
#include "crypto/retry_integrity.h"
#include "crypto/tls_client.h"
#include "packet/connection_id.h"
#include "packet/header.h"
#include "packet/packet_protector.h"
#include "packet/transport_parameters.h"

namespace quic::internal {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPnLength = 4;

std::span<const std::uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}
std::span<std::uint8_t> U8(std::span<std::byte> b) {
  return {reinterpret_cast<std::uint8_t*>(b.data()), b.size()};
}
std::span<const std::byte> Bytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }
ConnectionId Cid(std::span<const std::byte> b) {
  return ConnectionId::FromBytes(U8(b)).value_or(ConnectionId{});
}
EncryptionLevel Level(PacketSpace s) { return static_cast<EncryptionLevel>(s); }

// The TLS client and packet protection of the crypto and packet layers behind the connection
// core's interface. 1-RTT key updates started by the peer are followed.
class TlsCryptoLayer final : public CryptoLayer {
 public:
  static tunnelcore::Result<std::unique_ptr<CryptoLayer>> Create(const TlsCryptoSettings& settings,
                                                                 const Options& options,
                                                                 std::span<const std::byte> dcid,
                                                                 std::span<const std::byte> scid) {
    auto layer = std::unique_ptr<TlsCryptoLayer>(new TlsCryptoLayer());
    layer->odcid_.assign(dcid.begin(), dcid.end());
    layer->scid_length_ = scid.size();
    LocalTransportParameters local = ConnectionCore::LocalParameters(options);
    TransportParameters tp;
    tp.max_idle_timeout_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(local.max_idle_timeout).count());
    tp.max_udp_payload_size = local.max_udp_payload_size;
    tp.initial_max_data = local.initial_max_data;
    tp.initial_max_stream_data_bidi_local = local.initial_max_stream_data_bidi_local;
    tp.initial_max_stream_data_bidi_remote = local.initial_max_stream_data_bidi_remote;
    tp.initial_max_stream_data_uni = local.initial_max_stream_data_uni;
    tp.initial_max_streams_bidi = local.initial_max_streams_bidi;
    tp.initial_max_streams_uni = local.initial_max_streams_uni;
    tp.ack_delay_exponent = local.ack_delay_exponent;
    tp.max_ack_delay_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(local.max_ack_delay).count());
    tp.disable_active_migration = local.disable_active_migration;
    tp.active_connection_id_limit = local.active_connection_id_limit;
    tp.initial_source_connection_id = Cid(scid);
    TlsClientConfig config;
    config.server_name = options.server_name;
    config.alpn = options.alpn;
    config.extra_trust_anchors_pem = options.extra_trust_anchor_pems;
    config.cipher_suites = settings.cipher_suites;
    config.transport_parameters = tp.Encode();
    auto tls = TlsClient::Create(std::move(config));
    if (!tls) return std::unexpected(tls.error());
    layer->tls_ = std::move(*tls);
    if (auto s = layer->tls_->Start(); !s) return tunnelcore::Fail(s.error().reason);
    auto keys = DeriveInitialKeys(U8(dcid));
    if (!keys) return std::unexpected(keys.error());
    layer->write_[0].emplace(std::move(keys->write));
    layer->read_[0].emplace(std::move(keys->read));
    return std::unique_ptr<CryptoLayer>(std::move(layer));
  }

  std::expected<void, TransportError> OnCryptoData(PacketSpace level,
                                                   std::span<const std::byte> data) override {
    auto r = tls_->ProvideData(Level(level), U8(data));
    if (!r) {
      return std::unexpected(
          TransportError{static_cast<TransportErrorCode>(r.error().code), 0x06, r.error().reason});
    }
    for (int i = 1; i < kPacketSpaces; ++i) {
      if (auto k = tls_->TakeReadKeys(static_cast<EncryptionLevel>(i)))
        read_[i].emplace(std::move(*k));
      if (auto k = tls_->TakeWriteKeys(static_cast<EncryptionLevel>(i))) {
        write_[i].emplace(std::move(*k));
      }
    }
    if (!peer_ && tls_->PeerTransportParameters()) {
      const TransportParameters& p = *tls_->PeerTransportParameters();
      PeerTransportParameters q;
      q.max_idle_timeout = std::chrono::milliseconds(p.max_idle_timeout_ms);
      q.max_udp_payload_size = p.max_udp_payload_size;
      q.initial_max_data = p.initial_max_data;
      q.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
      q.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
      q.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
      q.initial_max_streams_bidi = p.initial_max_streams_bidi;
      q.initial_max_streams_uni = p.initial_max_streams_uni;
      q.ack_delay_exponent = p.ack_delay_exponent;
      q.max_ack_delay = std::chrono::milliseconds(p.max_ack_delay_ms);
      q.active_connection_id_limit = p.active_connection_id_limit;
      if (p.stateless_reset_token) {
        std::array<std::byte, 16> t;
        std::memcpy(t.data(), p.stateless_reset_token->data(), 16);
        q.stateless_reset_token = t;
      }
      // The server must echo the connection IDs the handshake used (RFC 9000 section 7.3).
      auto same = [](const std::optional<ConnectionId>& a, std::span<const std::byte> b) {
        return a && a->size() == b.size() && std::memcmp(a->data(), b.data(), b.size()) == 0;
      };
      if (!same(p.original_destination_connection_id, odcid_) ||
          !same(p.initial_source_connection_id, server_scid_) ||
          (retried_ && !same(p.retry_source_connection_id, retry_scid_)) ||
          (!retried_ && p.retry_source_connection_id)) {
        return std::unexpected(TransportError{TransportErrorCode::kTransportParameterError, 0x06,
                                              "connection IDs in the transport parameters differ"});
      }
      peer_ = q;
    }
    return {};
  }

  void TakeCryptoData(PacketSpace level, std::vector<std::byte>& out) override {
    auto data = tls_->TakePendingData(Level(level));
    auto b = Bytes(data);
    out.insert(out.end(), b.begin(), b.end());
  }
  bool HandshakeComplete() const override { return tls_->HandshakeComplete(); }
  const PeerTransportParameters* PeerParameters() const override {
    return peer_ ? &*peer_ : nullptr;
  }
  bool CanSeal(PacketSpace level) const override {
    return write_[static_cast<int>(level)].has_value();
  }
  void DiscardKeys(PacketSpace level) override {
    write_[static_cast<int>(level)].reset();
    read_[static_cast<int>(level)].reset();
  }

  std::size_t Overhead(PacketSpace level, const Header& h, std::size_t) const override {
    if (level == PacketSpace::kApplication)
      return ShortHeaderSize(h.dcid.size(), kPnLength) + kTagSize;
    return LongHeaderSize(LongFor(level, h), kPnLength) + kTagSize;
  }

  std::size_t Seal(PacketSpace level, const Header& h, std::span<const std::byte> payload,
                   std::span<std::byte> out) override {
    auto o = U8(out);
    tunnelcore::Result<std::size_t> header_len =
        level == PacketSpace::kApplication
            ? WriteShortHeader(Cid(h.dcid), key_phase_, false, static_cast<std::uint64_t>(h.number),
                               kPnLength, o)
            : WriteLongHeader(LongFor(level, h), static_cast<std::uint64_t>(h.number), kPnLength,
                              payload.size() + kTagSize, o);
    if (!header_len || *header_len + payload.size() + kTagSize > o.size()) return 0;
    std::memcpy(o.data() + *header_len, payload.data(), payload.size());
    auto n =
        ProtectPacket(o.first(*header_len + payload.size() + kTagSize), *header_len, payload.size(),
                      static_cast<std::uint64_t>(h.number), *write_[static_cast<int>(level)]);
    return n ? *n : 0;
  }

  Opened OpenNext(std::span<std::byte>& datagram,
                  std::span<const PacketNumber, kPacketSpaces> largest) override {
    Opened o;
    if (datagram.empty()) return o;
    auto parsed = ParsePacket(U8(std::span<const std::byte>(datagram)), scid_length_);
    if (!parsed) {
      datagram = {};
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    std::span<std::byte> packet = datagram.subspan(parsed->offset, parsed->length);
    datagram = datagram.subspan(parsed->offset + parsed->length);
    o.kind = Opened::Kind::kUndecryptable;
    switch (parsed->type) {
      case PacketType::kRetry: {
        if (!VerifyRetryIntegrity(U8(std::span<const std::byte>(odcid_)),
                                  U8(std::span<const std::byte>(packet)))) {
          return o;
        }
        held_scid_.assign(Bytes(parsed->scid.Span()).begin(), Bytes(parsed->scid.Span()).end());
        held_token_.assign(Bytes(parsed->token).begin(), Bytes(parsed->token).end());
        o.kind = Opened::Kind::kRetry;
        o.scid = held_scid_;
        o.token = held_token_;
        return o;
      }
      case PacketType::kVersionNegotiation: {
        for (auto v : NegotiatedVersions(*parsed)) {
          if (v == kVersion1) return o;  // not a real negotiation: drop
        }
        o.kind = Opened::Kind::kVersionNegotiation;
        return o;
      }
      case PacketType::kZeroRtt:
        return o;
      default:
        break;
    }
    const PacketSpace space = parsed->type == PacketType::kInitial     ? PacketSpace::kInitial
                              : parsed->type == PacketType::kHandshake ? PacketSpace::kHandshake
                                                                       : PacketSpace::kApplication;
    const int i = static_cast<int>(space);
    if (!read_[i]) return o;
    std::optional<std::uint64_t> largest_received;
    if (largest[i] != kInvalidPacketNumber)
      largest_received = static_cast<std::uint64_t>(largest[i]);
    auto p = U8(packet);
    auto header = RemoveHeaderProtection(p, parsed->pn_offset, *read_[i], largest_received);
    if (!header) return o;
    tunnelcore::Result<std::span<std::uint8_t>> payload = tunnelcore::Fail("no keys");
    if (space != PacketSpace::kApplication || header->key_phase == key_phase_) {
      payload = DecryptPayload(p, *header, *read_[i]);
    } else {
      // The peer started a key update: follow it if the packet opens with the next keys.
      auto next_read = read_[i]->NextKeyPhase();
      auto next_write = write_[i] ? write_[i]->NextKeyPhase() : tunnelcore::Fail("no keys");
      if (next_read && next_write) {
        payload = DecryptPayload(p, *header, *next_read);
        if (payload) {
          read_[i].emplace(std::move(*next_read));
          write_[i].emplace(std::move(*next_write));
          key_phase_ = !key_phase_;
        }
      }
    }
    if (!payload || header->reserved_bits != 0) return o;
    held_scid_.assign(Bytes(parsed->scid.Span()).begin(), Bytes(parsed->scid.Span()).end());
    if (space == PacketSpace::kInitial && !have_server_scid_) {
      have_server_scid_ = true;
      server_scid_ = held_scid_;
    }
    o.kind = Opened::Kind::kPacket;
    o.level = space;
    o.number = static_cast<PacketNumber>(header->packet_number);
    o.payload = std::as_bytes(*payload);
    o.scid = held_scid_;
    return o;
  }

  void OnRetry(std::span<const std::byte> new_dcid) override {
    retried_ = true;
    retry_scid_.assign(new_dcid.begin(), new_dcid.end());
    if (auto keys = DeriveInitialKeys(U8(new_dcid))) {
      write_[0].emplace(std::move(keys->write));
      read_[0].emplace(std::move(keys->read));
    }
  }

 private:
  TlsCryptoLayer() = default;
  static LongHeader LongFor(PacketSpace level, const Header& h) {
    LongHeader l;
    l.type = level == PacketSpace::kInitial ? PacketType::kInitial : PacketType::kHandshake;
    l.dcid = Cid(h.dcid);
    l.scid = Cid(h.scid);
    if (level == PacketSpace::kInitial) l.token = U8(h.token);
    return l;
  }

  std::unique_ptr<TlsClient> tls_;
  std::array<std::optional<PacketProtection>, kPacketSpaces> read_;
  std::array<std::optional<PacketProtection>, kPacketSpaces> write_;
  std::optional<PeerTransportParameters> peer_;
  std::vector<std::byte> odcid_;
  std::vector<std::byte> retry_scid_;
  bool retried_ = false;
  std::size_t scid_length_ = 0;
  bool key_phase_ = false;
  std::vector<std::byte> held_scid_;
  std::vector<std::byte> held_token_;
  std::vector<std::byte> server_scid_;  // from the first Initial packet that opened
  bool have_server_scid_ = false;
};

}  // namespace

CryptoFactory TlsCryptoFactory(TlsCryptoSettings settings) {
  return [settings = std::move(settings)](const Options& options, std::span<const std::byte> dcid,
                                          std::span<const std::byte> scid) {
    return TlsCryptoLayer::Create(settings, options, dcid, scid);
  };
}

}  // namespace quic::internal
