#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/cipher_suite.h"
#include "crypto/encryption_level.h"
#include "crypto/packet_protection.h"
#include "packet/transport_parameters.h"
#include "transport_error.h"

namespace quic {

struct TlsClientConfig {
  // A DNS name (sent as SNI and checked against the certificate) or an IP literal (no SNI; the
  // certificate's IP addresses are checked). Brackets around IPv6 literals are allowed.
  std::string server_name;
  // Offered in this order; the handshake fails when the server selects none of them.
  std::vector<std::string> alpn;
  // PEM certificates trusted besides the system's trust store.
  std::vector<std::string> extra_trust_anchors_pem;
  // Offered in this order; empty: all three.
  std::vector<CipherSuite> cipher_suites;
  // Our transport parameters, encoded (TransportParameters::Encode).
  std::vector<std::byte> transport_parameters;
};

// The TLS 1.3 handshake of a QUIC client (RFC 9001), over a GnuTLS session in QUIC mode: TLS
// messages go in and out as CRYPTO data per encryption level instead of records, and the traffic
// secrets come out as packet protection keys. No I/O and no threads: the connection feeds it the
// peer's CRYPTO data and polls what to send and which keys are ready. Not thread-safe.
//
// Failures carry the QUIC error to close with: CRYPTO_ERROR (0x100 + TLS alert) for TLS
// failures, TRANSPORT_PARAMETER_ERROR for bad peer parameters, CRYPTO_BUFFER_EXCEEDED for more
// handshake data than any honest server sends. After a failure the client stays failed.
class TlsClient {
 public:
  static base::Result<std::unique_ptr<TlsClient>> Create(TlsClientConfig config);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Produces the ClientHello (pending at kInitial).
  std::expected<void, TransportError> Start();

  // Feeds CRYPTO data received at `level`, in order (the connection reassembles it). Data after
  // the handshake (at kApplication: session tickets) is accepted too.
  std::expected<void, TransportError> ProvideData(EncryptionLevel level,
                                                  std::span<const std::byte> data);

  // CRYPTO data to send at `level`, taken (the connection keeps it until acknowledged).
  std::vector<std::byte> TakePendingData(EncryptionLevel level);
  bool HasPendingData(EncryptionLevel level) const;

  // Keys installed by the handshake, taken once each: handshake keys after the ServerHello,
  // 1-RTT read keys after the server's Finished and 1-RTT write keys with ours. Later key phases
  // come from PacketProtection::NextKeyPhase.
  std::optional<PacketProtection> TakeReadKeys(EncryptionLevel level);
  std::optional<PacketProtection> TakeWriteKeys(EncryptionLevel level);

  bool HandshakeComplete() const { return complete_; }
  // The negotiated suite, once handshake keys exist.
  std::optional<CipherSuite> Suite() const { return suite_; }
  // Empty until negotiated.
  const std::string& NegotiatedAlpn() const { return alpn_; }
  // The server's transport parameters, once its EncryptedExtensions arrived.
  const std::optional<TransportParameters>& PeerTransportParameters() const { return peer_tp_; }
  std::span<const std::byte> PeerTransportParametersRaw() const { return peer_tp_raw_; }
  // The failure, if any.
  const std::optional<TransportError>& Failure() const { return failure_; }

  // The most handshake bytes accepted per encryption level (a certificate chain fits many times).
  static constexpr std::size_t kMaxHandshakeDataPerLevel = 256 * 1024;

 private:
  struct Callbacks;
  explicit TlsClient(TlsClientConfig config);
  base::Status Init();
  std::expected<void, TransportError> Drive();
  std::expected<void, TransportError> Fail(int gnutls_error);

  TlsClientConfig config_;
  bool ip_literal_ = false;
  std::array<std::uint8_t, 16> ip_{};
  std::size_t ip_size_ = 0;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  bool started_ = false;
  bool complete_ = false;
  bool extensions_checked_ = false;
  std::optional<CipherSuite> suite_;
  std::string alpn_;
  std::optional<TransportParameters> peer_tp_;
  std::vector<std::byte> peer_tp_raw_;
  std::array<std::vector<std::byte>, kEncryptionLevelCount> pending_;
  std::array<std::size_t, kEncryptionLevelCount> received_{};
  std::array<std::optional<PacketProtection>, kEncryptionLevelCount> read_keys_;
  std::array<std::optional<PacketProtection>, kEncryptionLevelCount> write_keys_;
  std::optional<std::uint8_t> alert_;
  std::optional<TransportError> callback_error_;  // a failure found inside a GnuTLS callback
  std::string verify_error_;
  std::optional<TransportError> failure_;
};

}  // namespace quic
