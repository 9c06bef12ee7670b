/*
 * Puts a TLS client and packet protection behind the connection core's crypto interface. Create
 * starts the TLS session with our transport parameters and derives Initial keys from the chosen
 * destination ID. OnCryptoData feeds CRYPTO bytes to TLS, collects the keys each level makes
 * ready, joins the two 1-RTT directions into OneRttKeys and checks the connection IDs the server
 * echoes. Seal writes a header and protects the payload. OpenNext takes packets off a datagram one
 * at a time, while OpenCurrent opens a lone short-header packet under the current keys. Counts of
 * packets sealed and decryptions failed drive key updates and the AEAD limits.
 */
#include "connection/tls_crypto_layer.h"

#include <algorithm>
#include <cstring>

#include "crypto/initial_keys.h"
#include "crypto/one_rtt_keys.h"
#include "crypto/packet_protector.h"
#include "crypto/retry_integrity.h"
#include "crypto/tls_client.h"
#include "frame/frame.h"
#include "packet/connection_id.h"
#include "packet/header.h"
#include "packet/transport_parameters.h"

namespace quic::internal {
namespace {

// The AEAD tag that every protected packet ends with; Overhead and Seal both add it.
constexpr std::size_t kTagSize = 16;
// Packet numbers are always written in four bytes, and OpenCurrent saves that many after the
// number's offset.
constexpr std::size_t kPnLength = 4;
// A short header's first byte, the longest connection ID and packet number.
constexpr std::size_t kMaxUnmaskedPrefix = 1 + 20 + kPnLength;
// Failures of the TLS session and its keys are blamed on the CRYPTO frames that fed it.
constexpr std::uint64_t kCryptoType = frame::TypeCode(frame::FrameType::kCrypto);

// Bytes that FromBytes refuses become an empty ConnectionId instead of an error, so no caller has
// to handle a failure here.
ConnectionId Cid(std::span<const std::byte> b) {
  return ConnectionId::FromBytes(b).value_or(ConnectionId{});
}
// A plain numeric cast, so PacketSpace and EncryptionLevel must list their levels in the same
// order.
EncryptionLevel Level(PacketSpace s) { return static_cast<EncryptionLevel>(s); }

// The TLS client and packet protection of the crypto and packet layers behind the connection
// core's interface. 1-RTT keys go through their phases in OneRttKeys: the peer's updates are
// followed and answered, ours start when the core asks.
class TlsCryptoLayer final : public CryptoLayer {
 public:
  // Each step returns early on failure, so no half-built layer escapes. The order is: transport
  // parameters, TLS creation and Start, then Initial keys from dcid.
  static base::Result<std::unique_ptr<CryptoLayer>> Create(const TlsCryptoSettings& settings,
                                                           const Options& options,
                                                           std::span<const std::byte> dcid,
                                                           std::span<const std::byte> scid) {
    // The constructor is private, so make_unique cannot reach it.
    auto layer = std::unique_ptr<TlsCryptoLayer>(new TlsCryptoLayer());
    layer->settings_ = settings;
    // Kept for two uses: Retry integrity checks, and comparison with the server's
    // original_destination_connection_id. OnRetry never replaces it.
    layer->odcid_.assign(dcid.begin(), dcid.end());
    // Short headers carry no ID length, so ParsePacket needs the length of our own ID to find
    // where an incoming header ends.
    layer->scid_length_ = scid.size();
    TransportParameters tp = ConnectionCore::LocalParameters(options);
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
    if (auto s = layer->tls_->Start(); !s) return base::Fail(s.error().reason);
    auto keys = DeriveInitialKeys(dcid);
    if (!keys) return std::unexpected(keys.error());
    // Slot 0 is the Initial space, whose keys come from the destination ID and not from TLS.
    layer->write_[0].emplace(std::move(keys->write));
    layer->read_[0].emplace(std::move(keys->read));
    return std::unique_ptr<CryptoLayer>(std::move(layer));
  }

  std::expected<void, TransportError> OnCryptoData(PacketSpace level,
                                                   std::span<const std::byte> data) override {
    // Errors from TLS are reported against the CRYPTO frame type.
    auto r = tls_->ProvideData(Level(level), data);
    if (!r) {
      TransportError e = r.error();
      e.frame_type = kCryptoType;
      return std::unexpected(std::move(e));
    }
    // Slot 0 is skipped because TLS never hands out Initial keys. Keys for a level are taken once,
    // whenever TLS makes them ready.
    for (int i = 1; i < kPacketSpaces; ++i) {
      if (auto k = tls_->TakeReadKeys(static_cast<EncryptionLevel>(i)))
        read_[i].emplace(std::move(*k));
      if (auto k = tls_->TakeWriteKeys(static_cast<EncryptionLevel>(i))) {
        write_[i].emplace(std::move(*k));
      }
    }
    // The 1-RTT keys of both directions begin their phases together.
    constexpr int kApp = static_cast<int>(PacketSpace::kApplication);
    // The read and write 1-RTT keys may arrive in different calls. They wait in slot kApp until
    // both exist, and CanSeal keeps refusing the application level until then.
    if (!one_rtt_ && read_[kApp] && write_[kApp]) {
      const CipherSuite suite = write_[kApp]->Suite();
      auto keys = OneRttKeys::Create(std::move(*read_[kApp]), std::move(*write_[kApp]));
      // The slots are emptied once their keys are moved out, so the application level is served
      // only through one_rtt_.
      read_[kApp].reset();
      write_[kApp].reset();
      if (!keys) {
        return std::unexpected(
            TransportError{TransportErrorCode::kInternalError, kCryptoType, keys.error().Text()});
      }
      one_rtt_.emplace(std::move(*keys));
      confidentiality_limit_ = SuiteConfidentialityLimit(suite);
      integrity_limit_ = settings_.integrity_limit.value_or(SuiteIntegrityLimit(suite));
      // By default a key update is due at half the confidentiality limit. For example, a limit of
      // 1000 packets makes one due after 500.
      update_after_ = settings_.key_update_after_packets.value_or(confidentiality_limit_ / 2);
    }
    // The check runs only until it passes once. Later calls skip it.
    if (!peer_ && tls_->PeerTransportParameters()) {
      const TransportParameters& p = *tls_->PeerTransportParameters();
      // The server must echo the connection IDs the handshake used (RFC 9000 section 7.3).
      auto same = [](const std::optional<ConnectionId>& a, std::span<const std::byte> b) {
        return a && a->size() == b.size() && std::memcmp(a->data(), b.data(), b.size()) == 0;
      };
      // A mismatch in any of the four IDs fails the connection. retry_source_connection_id must be
      // present exactly when we accepted a Retry.
      if (!same(p.original_destination_connection_id, odcid_) ||
          !same(p.initial_source_connection_id, server_scid_) ||
          (retried_ && !same(p.retry_source_connection_id, retry_scid_)) ||
          (!retried_ && p.retry_source_connection_id)) {
        return std::unexpected(TransportError{TransportErrorCode::kTransportParameterError,
                                              kCryptoType,
                                              "connection IDs in the transport parameters differ"});
      }
      peer_ = &p;
    }
    return {};
  }

  // Appends to out without clearing it.
  void TakeCryptoData(PacketSpace level, std::vector<std::byte>& out) override {
    auto data = tls_->TakePendingData(Level(level));
    out.insert(out.end(), data.begin(), data.end());
  }
  bool HandshakeComplete() const override { return tls_->HandshakeComplete(); }
  const TransportParameters* PeerParameters() const override { return peer_; }
  bool CanSeal(PacketSpace level) const override {
    if (level == PacketSpace::kApplication) return one_rtt_.has_value();
    return write_[static_cast<int>(level)].has_value();
  }
  // For the application level, the joined 1-RTT keys are dropped as well as the slots.
  void DiscardKeys(PacketSpace level) override {
    write_[static_cast<int>(level)].reset();
    read_[static_cast<int>(level)].reset();
    if (level == PacketSpace::kApplication) one_rtt_.reset();
  }

  // A negative value is not a packet number, so it is not passed on.
  void OnApplicationAck(PacketNumber largest_acked) override {
    if (one_rtt_ && largest_acked >= 0) {
      one_rtt_->OnAckReceived(static_cast<std::uint64_t>(largest_acked));
    }
  }
  // Only packets sealed in the current write phase count, so the count starts over after each
  // update.
  bool KeyUpdateDue() const override { return one_rtt_ && SealedInPhase() >= update_after_; }
  bool InitiateKeyUpdate() override {
    // Initiate runs only when CanInitiate allows it.
    return one_rtt_ && one_rtt_->CanInitiate() && one_rtt_->Initiate().has_value();
  }
  bool HasPreviousReadKeys() const override { return one_rtt_ && one_rtt_->HasPrevious(); }
  void DiscardPreviousReadKeys() override {
    if (one_rtt_) one_rtt_->DiscardPrevious();
  }
  // Failed decryptions from every level are compared with the integrity limit. The confidentiality
  // limit is compared only with packets sealed in the current phase.
  bool AeadLimitReached() const override {
    return failed_decryptions_ > integrity_limit_ ||
           (one_rtt_ && SealedInPhase() >= confidentiality_limit_);
  }

  // The size parameter is unused. Overhead assumes the same four-byte packet number that Seal
  // writes.
  std::size_t Overhead(PacketSpace level, const Header& h, std::size_t) const override {
    if (level == PacketSpace::kApplication)
      return ShortHeaderSize(h.dcid.size(), kPnLength) + kTagSize;
    return LongHeaderSize(LongFor(level, h), kPnLength) + kTagSize;
  }

  // Returns 0 if the keys are missing, the header fails, the output is too small or protection
  // fails. Otherwise it returns the protected packet's length.
  std::size_t Seal(PacketSpace level, const Header& h, std::span<const std::byte> payload,
                   std::span<std::byte> out) override {
    std::span<std::byte> o = out;
    const bool app = level == PacketSpace::kApplication;
    if (app ? !one_rtt_ : !write_[static_cast<int>(level)]) return 0;
    const auto pn = static_cast<std::uint64_t>(h.number);
    base::Result<std::size_t> header_len =
        app ? WriteShortHeader(Cid(h.dcid), one_rtt_->WriteKeyPhase(), false, pn, kPnLength, o)
            : WriteLongHeader(LongFor(level, h), pn, kPnLength, payload.size() + kTagSize, o);
    // The room check comes before the copy. For example, a 30-byte header and 1200 bytes of
    // payload need 1246 bytes of out.
    if (!header_len || *header_len + payload.size() + kTagSize > o.size()) return 0;
    std::memcpy(o.data() + *header_len, payload.data(), payload.size());
    auto n =
        ProtectPacket(o.first(*header_len + payload.size() + kTagSize), *header_len, payload.size(),
                      pn, app ? one_rtt_->Write() : *write_[static_cast<int>(level)]);
    if (!n) return 0;
    // Only 1-RTT packets count toward key updates and the confidentiality limit.
    if (app) {
      one_rtt_->OnPacketSent(pn);
      // SealedInPhase reads 0 once the phase has changed, so the first packet of a new phase
      // counts as 1.
      sealed_in_phase_ = SealedInPhase() + 1;
      sealed_phase_ = one_rtt_->WriteKeyPhase();
    }
    return *n;
  }

  // Opens the packet at the front of datagram and advances datagram past it. A header that fails
  // to parse discards the rest of the datagram.
  Opened OpenNext(std::span<std::byte>& datagram,
                  std::span<const PacketNumber, kPacketSpaces> largest) override {
    Opened o;
    if (datagram.empty()) return o;
    auto parsed = ParsePacket(datagram, scid_length_);
    if (!parsed) {
      datagram = {};
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    std::span<std::byte> packet = datagram.subspan(parsed->offset, parsed->length);
    // datagram moves on before this packet is opened, so a packet that fails still lets the caller
    // reach any coalesced packets behind it.
    datagram = datagram.subspan(parsed->offset + parsed->length);
    o.kind = Opened::Kind::kUndecryptable;
    switch (parsed->type) {
      case PacketType::kRetry: {
        // The Retry tag is checked against the first destination ID, even after a Retry.
        if (!VerifyRetryIntegrity(odcid_, packet)) {
          return o;
        }
        auto scid = parsed->scid.Span();
        // The bytes are copied into members because the returned spans point at them. A later call
        // that reassigns these members changes what earlier spans show.
        held_scid_.assign(scid.begin(), scid.end());
        held_token_.assign(parsed->token.begin(), parsed->token.end());
        o.kind = Opened::Kind::kRetry;
        o.scid = held_scid_;
        o.token = held_token_;
        return o;
      }
      case PacketType::kVersionNegotiation: {
        for (auto v : NegotiatedVersions(*parsed)) {
          // A list that includes version 1 is not a real negotiation, since we already speak that
          // version.
          if (v == kVersion1) return o;  // not a real negotiation: drop
        }
        o.kind = Opened::Kind::kVersionNegotiation;
        return o;
      }
      // 0-RTT packets are reported as undecryptable.
      case PacketType::kZeroRtt:
        return o;
      default:
        break;
    }
    const PacketSpace space = parsed->type == PacketType::kInitial     ? PacketSpace::kInitial
                              : parsed->type == PacketType::kHandshake ? PacketSpace::kHandshake
                                                                       : PacketSpace::kApplication;
    const int i = static_cast<int>(space);
    const bool app = space == PacketSpace::kApplication;
    // A level whose keys are missing or discarded yields kUndecryptable.
    if (app ? !one_rtt_ : !read_[i]) return o;
    std::optional<std::uint64_t> largest_received;
    // The largest packet number received at this level lets the truncated number be expanded. None
    // is passed until one has arrived.
    if (largest[i] != kInvalidPacketNumber)
      largest_received = static_cast<std::uint64_t>(largest[i]);
    auto header =
        RemoveHeaderProtection(packet, parsed->pn_offset,
                               app ? one_rtt_->HeaderProtection() : *read_[i], largest_received);
    if (!header) return o;
    // Initial and Handshake packets use their level's keys directly. For 1-RTT packets, OneRttKeys
    // chooses by phase bit and packet number.
    OneRttKeys::ReadChoice choice{app ? nullptr : &*read_[i]};
    if (app) {
      choice = one_rtt_->ReadKeysFor(header->key_phase, header->packet_number);
      if (choice.keys == nullptr) return o;  // the previous phase's keys are gone
    }
    auto payload = OpenPayload(packet, *header, choice, app);
    if (!payload) return o;
    auto scid = parsed->scid.Span();
    held_scid_.assign(scid.begin(), scid.end());
    // Only the first Initial packet that opens sets server_scid_. This happens before its CRYPTO
    // frames reach OnCryptoData, where the ID is checked.
    if (space == PacketSpace::kInitial && !have_server_scid_) {
      have_server_scid_ = true;
      server_scid_ = held_scid_;
    }
    return PacketOpened(space, *header, *payload, held_scid_);
  }

  std::optional<Opened> OpenCurrent(std::span<std::byte> datagram, PacketNumber largest) override {
    // A set high bit means a long header, which this path leaves to OpenNext.
    if (!one_rtt_ || datagram.empty() || (std::to_integer<std::uint8_t>(datagram[0]) & 0x80) != 0) {
      return std::nullopt;
    }
    auto parsed = ParsePacket(datagram, scid_length_);
    // The datagram must be exactly one 1-RTT packet starting at offset zero.
    if (!parsed || parsed->type != PacketType::kOneRtt || parsed->offset != 0 ||
        parsed->length != datagram.size()) {
      return std::nullopt;
    }
    // Header protection changes at most the first byte and the packet number: kept, so a
    // packet of another phase goes back as it came.
    std::array<std::byte, kMaxUnmaskedPrefix> kept;
    const std::size_t prefix = parsed->pn_offset + kPnLength;
    // With the longest ID, pn_offset is 21 and the prefix is 25, which fills kept. An 8-byte ID
    // gives a prefix of 13.
    if (prefix > kept.size() || prefix > datagram.size()) return std::nullopt;
    std::memcpy(kept.data(), datagram.data(), prefix);
    std::optional<std::uint64_t> largest_received;
    if (largest != kInvalidPacketNumber) largest_received = static_cast<std::uint64_t>(largest);
    auto header = RemoveHeaderProtection(datagram, parsed->pn_offset, one_rtt_->HeaderProtection(),
                                         largest_received);
    if (!header) return std::nullopt;  // it fails before unmasking anything
    const OneRttKeys::ReadChoice choice =
        one_rtt_->ReadKeysFor(header->key_phase, header->packet_number);
    // A packet of the previous or next phase is restored and refused here. A packet that fails
    // under the current keys is reported undecryptable and not restored.
    if (choice.generation != OneRttKeys::Generation::kCurrent) {
      std::memcpy(datagram.data(), kept.data(), prefix);
      return std::nullopt;
    }
    auto payload = OpenPayload(datagram, *header, choice, true);
    if (!payload) {
      Opened o;
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    // No source ID is passed for a short-header packet.
    return PacketOpened(PacketSpace::kApplication, *header, *payload, {});
  }

  // Initial keys are derived again from the destination ID the Retry gave. If derivation fails,
  // the old Initial keys stay.
  void OnRetry(std::span<const std::byte> new_dcid) override {
    retried_ = true;
    retry_scid_.assign(new_dcid.begin(), new_dcid.end());
    if (auto keys = DeriveInitialKeys(new_dcid)) {
      write_[0].emplace(std::move(keys->write));
      read_[0].emplace(std::move(keys->read));
    }
  }

 private:
  TlsCryptoLayer() = default;
  // The payload of a packet whose header protection is off; none when it fails to open (counted)
  // or, for a 1-RTT packet, when its phase is refused. A packet of the next phase moves the read
  // keys on (and answers the peer's update).
  std::optional<std::span<std::byte>> OpenPayload(std::span<std::byte> packet,
                                                  const UnprotectedHeader& header,
                                                  const OneRttKeys::ReadChoice& choice, bool app) {
    // Each failure counts toward the integrity limit, whatever the level or key.
    auto payload = DecryptPayload(packet, header, *choice.keys);
    if (!payload) {
      ++failed_decryptions_;
      return std::nullopt;
    }
    // OneRttKeys can still refuse a packet that decrypted, and such a refusal is not counted as a
    // failed decryption.
    if (app && !one_rtt_->OnPacketOpened(choice.generation, header.packet_number)) {
      return std::nullopt;
    }
    return *payload;
  }
  static Opened PacketOpened(PacketSpace space, const UnprotectedHeader& header,
                             std::span<const std::byte> payload, std::span<const std::byte> scid) {
    Opened o;
    o.kind = Opened::Kind::kPacket;
    o.level = space;
    o.number = static_cast<PacketNumber>(header.packet_number);
    o.payload = payload;
    o.reserved_bits = header.reserved_bits;
    o.scid = scid;
    return o;
  }
  // Packets protected with the current write keys (the phase may have moved on since the count).
  std::uint64_t SealedInPhase() const {
    return one_rtt_ && one_rtt_->WriteKeyPhase() == sealed_phase_ ? sealed_in_phase_ : 0;
  }
  // Only the Initial level carries the token.
  static LongHeader LongFor(PacketSpace level, const Header& h) {
    LongHeader l;
    l.type = level == PacketSpace::kInitial ? PacketType::kInitial : PacketType::kHandshake;
    l.dcid = Cid(h.dcid);
    l.scid = Cid(h.scid);
    if (level == PacketSpace::kInitial) l.token = h.token;
    return l;
  }

  TlsCryptoSettings settings_;
  std::unique_ptr<TlsClient> tls_;
  // Initial and Handshake keys; the 1-RTT ones until both directions are there.
  std::array<std::optional<PacketProtection>, kPacketSpaces> read_;
  std::array<std::optional<PacketProtection>, kPacketSpaces> write_;
  std::optional<OneRttKeys> one_rtt_;
  std::uint64_t sealed_in_phase_ = 0;
  // The phase bit under which sealed_in_phase_ was counted.
  bool sealed_phase_ = false;
  std::uint64_t update_after_ = 0;
  std::uint64_t confidentiality_limit_ = 0;
  // The largest value, until 1-RTT keys set it, so no count of failures can exceed it before then.
  std::uint64_t integrity_limit_ = ~std::uint64_t{0};
  std::uint64_t failed_decryptions_ = 0;       // at every level, across all keys
  const TransportParameters* peer_ = nullptr;  // the TLS client's, once checked
  std::vector<std::byte> odcid_;
  std::vector<std::byte> retry_scid_;
  bool retried_ = false;
  std::size_t scid_length_ = 0;
  std::vector<std::byte> held_scid_;
  std::vector<std::byte> held_token_;
  std::vector<std::byte> server_scid_;  // from the first Initial packet that opened
  bool have_server_scid_ = false;
};

}  // namespace

// The settings are held in the closure, and each call builds a new layer for one connection.
CryptoFactory TlsCryptoFactory(TlsCryptoSettings settings) {
  return [settings = std::move(settings)](const Options& options, std::span<const std::byte> dcid,
                                          std::span<const std::byte> scid) {
    return TlsCryptoLayer::Create(settings, options, dcid, scid);
  };
}

}  // namespace quic::internal
