#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "packet/transport_parameters.h"
#include "recovery/sent_packet.h"
#include "transport_error.h"

namespace quic {

// What the connection's protocol core needs from the handshake and packet protection: the TLS
// session's CRYPTO data and keys per level, sealing packets and opening datagrams. The real one
// sits on GnuTLS; tests use a plaintext one.
class CryptoLayer {
 public:
  virtual ~CryptoLayer() = default;

  // Handshake bytes from the peer at a level, in order.
  virtual std::expected<void, TransportError> OnCryptoData(PacketSpace level,
                                                           std::span<const std::byte> data) = 0;
  // Moves the handshake bytes produced for a level to out (appending).
  virtual void TakeCryptoData(PacketSpace level, std::vector<std::byte>& out) = 0;
  virtual bool HandshakeComplete() const = 0;
  // The peer's parameters, once the handshake has carried them and their connection IDs match
  // the ones the handshake used.
  virtual const TransportParameters* PeerParameters() const = 0;

  struct Header {
    std::span<const std::byte> dcid;
    std::span<const std::byte> scid;
    std::span<const std::byte> token;  // Initial packets
    PacketNumber number = 0;
    PacketNumber largest_acked = kInvalidPacketNumber;
  };
  virtual bool CanSeal(PacketSpace level) const = 0;
  virtual void DiscardKeys(PacketSpace level) = 0;
  // The bytes sealing adds to a payload of the given length (header and AEAD tag).
  virtual std::size_t Overhead(PacketSpace level, const Header& header,
                               std::size_t payload_length) const = 0;
  // Writes the protected packet to out (big enough by Overhead); returns its size.
  virtual std::size_t Seal(PacketSpace level, const Header& header,
                           std::span<const std::byte> payload, std::span<std::byte> out) = 0;

  struct Opened {
    enum class Kind {
      kPacket,              // level, number, payload, scid (long headers)
      kUndecryptable,       // skipped: no keys, failed authentication, or garbage
      kRetry,               // token, scid; integrity already checked
      kVersionNegotiation,  // the server supports none of ours
      kEnd,                 // the datagram is used up
    };
    Kind kind = Kind::kEnd;
    PacketSpace level = PacketSpace::kInitial;
    PacketNumber number = 0;
    std::span<const std::byte> payload;
    std::span<const std::byte> scid;
    std::span<const std::byte> token;
    // The reserved header bits once protection is removed; must be zero (RFC 9000 section 17).
    std::uint8_t reserved_bits = 0;
  };
  // Removes protection from the next packet of a coalesced datagram and advances past it.
  // largest_received helps decode packet numbers.
  virtual Opened OpenNext(std::span<std::byte>& datagram,
                          std::span<const PacketNumber, kPacketSpaces> largest_received) = 0;
  // Opens a datagram that holds one 1-RTT packet protected with the current read keys, the
  // common case, as OpenNext would. Anything else (a long header, a packet of another key phase,
  // no 1-RTT keys) it leaves as it came and returns none, for OpenNext. It changes nothing of
  // the layer that OpenNext would not, so packets opened either way open in arrival order alike.
  // largest_received is the largest 1-RTT packet number received.
  virtual std::optional<Opened> OpenCurrent(std::span<std::byte> datagram,
                                            PacketNumber largest_received) = 0;
  // A Retry: derive fresh Initial keys from the new destination connection ID.
  virtual void OnRetry(std::span<const std::byte> new_dcid) = 0;

  // 1-RTT key updates (RFC 9001 section 6). The core starts one only once the handshake is
  // confirmed, and drops the previous read keys three PTOs after the read keys moved on.
  // The largest 1-RTT packet number the peer acknowledged.
  virtual void OnApplicationAck(PacketNumber largest_acked) = 0;
  // The current write keys have protected as many packets as one key should.
  virtual bool KeyUpdateDue() const = 0;
  // Starts an update of our own; false while the previous one is not yet complete.
  virtual bool InitiateKeyUpdate() = 0;
  virtual bool HasPreviousReadKeys() const = 0;
  virtual void DiscardPreviousReadKeys() = 0;
  // Too many packets failed to authenticate, or a key reached its confidentiality limit without
  // an update: the connection must end with AEAD_LIMIT_REACHED (section 6.6).
  virtual bool AeadLimitReached() const = 0;
};

}  // namespace quic
