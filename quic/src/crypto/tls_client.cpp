/*
 * Runs the client side of a QUIC TLS 1.3 handshake over a GnuTLS session that never touches a
 * transport. Init configures the session and registers the static Callbacks, which reach the
 * TlsClient through the session's user pointer. Start and ProvideData drive gnutls_handshake,
 * while the callbacks gather outgoing CRYPTO bytes in pending_, keys in read_keys_ and
 * write_keys_, and the peer's transport parameters and ALPN choice for the connection to take.
 * Errors found inside callbacks are parked in callback_error_ or verify_error_, and Fail turns
 * them into the one sticky failure_ once GnuTLS reports the handshake error.
 */
#include "crypto/tls_client.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <cerrno>

#include "crypto/gnutls_level.h"
#include "wire/cursor.h"

namespace quic {
namespace {

// The TLS extension codepoint of QUIC transport parameters; the alert numbers are the TLS
// internal_error, missing_extension and no_application_protocol alerts.
constexpr unsigned kTransportParametersExtension = 0x39;
constexpr std::uint8_t kAlertInternalError = 80;
constexpr std::uint8_t kAlertMissingExtension = 109;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// Maps a suite to its name in a GnuTLS priority string; a value outside the enum yields an empty
// name.
const char* GnutlsCipherName(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::kAes128Gcm:
      return "AES-128-GCM";
    case CipherSuite::kAes256Gcm:
      return "AES-256-GCM";
    case CipherSuite::kChaCha20Poly1305:
      return "CHACHA20-POLY1305";
  }
  return "";
}

// TLS 1.3 only, the offered QUIC suites in order, and no middlebox compatibility mode (RFC 9001
// §8.4).
std::string Priorities(std::span<const CipherSuite> suites) {
  static constexpr CipherSuite kAll[] = {CipherSuite::kAes128Gcm, CipherSuite::kAes256Gcm,
                                         CipherSuite::kChaCha20Poly1305};
  if (suites.empty()) suites = kAll;
  // For example, suites {kChaCha20Poly1305} give
  // NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE.
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  for (CipherSuite s : suites) p += std::string(":+") + GnutlsCipherName(s);
  return p + ":%DISABLE_TLS13_COMPAT_MODE";
}

TransportError CryptoError(std::uint8_t alert, std::string reason) {
  return TransportError{CryptoErrorCode(alert), 0, std::move(reason)};
}

}  // namespace

// GnuTLS calls these with the session; the client is its user pointer.
struct TlsClient::Callbacks {
  // Works only because Init stores this with gnutls_session_set_ptr before any callback can run.
  static TlsClient& Self(gnutls_session_t session) {
    return *static_cast<TlsClient*>(gnutls_session_get_ptr(session));
  }

  // Queues outgoing handshake bytes per encryption level until TakePendingData; a level FromGnutls
  // cannot map makes GnuTLS abort with -1.
  static int HandshakeOut(gnutls_session_t session, gnutls_record_encryption_level_t level,
                          gnutls_handshake_description_t type, const void* data, size_t size) {
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;  // not a message in QUIC
    auto l = FromGnutls(level);
    if (!l) return -1;
    auto* bytes = static_cast<const std::byte*>(data);
    auto& pending = Self(session).pending_[LevelIndex(*l)];
    pending.insert(pending.end(), bytes, bytes + size);
    return 0;
  }

  // Turns each traffic secret into PacketProtection for its level as soon as GnuTLS derives it. A
  // direction may arrive alone, so a null secret leaves its slot untouched. An unmapped level is
  // ignored, while an unusable suite or failed key derivation records callback_error_ and aborts.
  static int Secrets(gnutls_session_t session, gnutls_record_encryption_level_t level,
                     const void* read_secret, const void* write_secret, size_t size) {
    TlsClient& self = Self(session);
    auto l = FromGnutls(level);
    if (!l) return 0;
    auto suite = SuiteFromGnutlsCipher(gnutls_cipher_get(session));
    if (!suite) {
      self.callback_error_ = CryptoError(kAlertInternalError, "tls: unusable cipher suite");
      return -1;
    }
    self.suite_ = suite;
    auto install = [&](const void* secret, std::optional<PacketProtection>& slot) -> bool {
      if (secret == nullptr) return true;
      auto keys =
          PacketProtection::FromSecret(*suite, {static_cast<const std::byte*>(secret), size});
      if (!keys) {
        self.callback_error_ = CryptoError(kAlertInternalError, "tls: " + keys.error().Text());
        return false;
      }
      slot = std::move(*keys);
      return true;
    };
    if (!install(read_secret, self.read_keys_[LevelIndex(*l)]) ||
        !install(write_secret, self.write_keys_[LevelIndex(*l)])) {
      return -1;
    }
    return 0;
  }

  static int Alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t description) {
    TlsClient& self = Self(session);
    // Only the first alert is kept, so a later one cannot replace the alert Fail reports.
    if (!self.alert_) self.alert_ = static_cast<std::uint8_t>(description);
    return 0;
  }

  static int SendParameters(gnutls_session_t session, gnutls_buffer_t out) {
    const auto& tp = Self(session).config_.transport_parameters;
    if (int rc = gnutls_buffer_append_data(out, tp.data(), tp.size()); rc < 0) return rc;
    return static_cast<int>(tp.size());
  }

  static int ReceiveParameters(gnutls_session_t session, const unsigned char* data, size_t size) {
    TlsClient& self = Self(session);
    auto bytes = wire::AsBytes({data, size});
    // Decoded as the server's parameters; a decoding error is kept as it is, so Fail closes with
    // that error rather than a TLS alert.
    auto tp = TransportParameters::Decode(bytes, ParameterSender::kServer);
    if (!tp) {
      self.callback_error_ = tp.error();
      return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
    }
    self.peer_tp_ = std::move(*tp);
    self.peer_tp_raw_.assign(bytes.begin(), bytes.end());
    return 0;
  }

  // Once EncryptedExtensions is processed, the server must have sent its transport parameters
  // and chosen one of our protocols (RFC 9001 §8.1, §8.2). GnuTLS runs hooks before it processes
  // a message, so this checks when the message after it (Certificate, or Finished) arrives.
  static int AfterEncryptedExtensions(gnutls_session_t session, unsigned type, unsigned,
                                      unsigned incoming, const gnutls_datum_t*) {
    TlsClient& self = Self(session);
    // Only the first incoming Certificate, CertificateRequest or Finished triggers the check, and
    // extensions_checked_ keeps it from running again.
    if (!incoming || self.extensions_checked_ ||
        (type != GNUTLS_HANDSHAKE_CERTIFICATE_PKT && type != GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST &&
         type != GNUTLS_HANDSHAKE_FINISHED)) {
      return 0;
    }
    self.extensions_checked_ = true;
    if (!self.peer_tp_) {
      self.callback_error_ =
          CryptoError(kAlertMissingExtension, "tls: server sent no transport parameters");
      return GNUTLS_E_MISSING_EXTENSION;
    }
    gnutls_datum_t selected{};
    // An ALPN result is required only when protocols were offered; otherwise alpn_ stays empty.
    if (!self.config_.alpn.empty()) {
      if (gnutls_alpn_get_selected_protocol(session, &selected) < 0 || selected.size == 0) {
        self.callback_error_ = CryptoError(kAlertNoApplicationProtocol,
                                           "tls: server selected no application protocol");
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
      }
      self.alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    return 0;
  }

  static int Verify(gnutls_session_t session) {
    TlsClient& self = Self(session);
    // A local copy, so the hostname pointer stays valid through gnutls_certificate_verify_peers.
    std::string host = self.config_.server_name;
    gnutls_typed_vdata_st data[2] = {};
    unsigned n = 0;
    data[n].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[n].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    ++n;
    // An IP literal has no DNS name to check, so only the key purpose is passed and the address is
    // matched against the leaf below.
    if (!self.ip_literal_) {
      data[n].type = GNUTLS_DT_DNS_HOSTNAME;
      data[n].data = reinterpret_cast<unsigned char*>(host.data());
      ++n;
    }
    unsigned status = 0;
    int rc = gnutls_certificate_verify_peers(session, data, n, &status);
    if (rc < 0) {
      self.verify_error_ = std::string("certificate verify failed: ") + gnutls_strerror(rc);
      return -1;
    }
    // A nonzero status holds the reasons the chain was rejected; their printed text goes into
    // verify_error_, and the buffer GnuTLS allocated is freed.
    if (status != 0) {
      gnutls_datum_t text{};
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
      self.verify_error_ = "certificate verify failed: ";
      if (text.data != nullptr) {
        self.verify_error_.append(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return -1;
    }
    if (self.ip_literal_) {
      unsigned count = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
      gnutls_x509_crt_t leaf = nullptr;
      // Each step runs only if the one before it succeeded, and the leaf is freed after any step
      // that allocated it.
      bool ok = certs != nullptr && count > 0 && gnutls_x509_crt_init(&leaf) == 0;
      ok = ok && gnutls_x509_crt_import(leaf, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
           gnutls_x509_crt_check_ip(leaf, self.ip_.data(), static_cast<unsigned>(self.ip_size_),
                                    0) != 0;
      if (leaf != nullptr) gnutls_x509_crt_deinit(leaf);
      if (!ok) {
        self.verify_error_ = "certificate verify failed: the certificate is not valid for " + host;
        return -1;
      }
    }
    return 0;
  }

  // Handshake records never touch a transport in QUIC mode; the session must not wait on one.
  static ssize_t Pull(gnutls_transport_ptr_t ptr, void*, size_t) {
    // EAGAIN makes a read look like a non-blocking wait, so gnutls_handshake returns instead of
    // blocking; any write fails with EIO.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
    return -1;
  }
  static ssize_t Push(gnutls_transport_ptr_t ptr, const void*, size_t) {
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EIO);
    return -1;
  }
};

TlsClient::TlsClient(TlsClientConfig config) : config_(std::move(config)) {}

TlsClient::~TlsClient() {
  // Each handle is freed only if Init allocated it; Init resets a handle to null when its
  // allocation fails.
  if (session_ != nullptr) gnutls_deinit(session_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

base::Result<std::unique_ptr<TlsClient>> TlsClient::Create(TlsClientConfig config) {
  // The constructor is private, so Create is the only way to get a client, and it never returns
  // one whose Init failed.
  std::unique_ptr<TlsClient> client(new TlsClient(std::move(config)));
  if (auto s = client->Init(); !s) return std::unexpected(s.error());
  return client;
}

base::Status TlsClient::Init() {
  std::string host = config_.server_name;
  // Brackets around an IPv6 literal are dropped, so "[::1]" is checked as ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return base::Fail("tls: empty server name");
  // IPv4 is tried first; ip_ then holds 4 or 16 address bytes in network order for the certificate
  // IP check in Verify.
  if (inet_pton(AF_INET, host.c_str(), ip_.data()) == 1) {
    ip_literal_ = true;
    ip_size_ = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), ip_.data()) == 1) {
    ip_literal_ = true;
    ip_size_ = 16;
  }
  // The stripped name replaces the configured one, so Verify checks the same string sent as SNI.
  config_.server_name = host;
  for (const std::string& protocol : config_.alpn) {
    // Each ALPN name goes on the wire with a one-byte length, so it must be 1 to 255 bytes long.
    if (protocol.empty() || protocol.size() > 255) {
      return base::Fail("tls: invalid application protocol name");
    }
  }

  if (int rc = gnutls_certificate_allocate_credentials(&credentials_); rc < 0) {
    credentials_ = nullptr;
    return base::Failf("tls: {}", gnutls_strerror(rc));
  }
  // An empty or unreadable system store only means fewer anchors; verification still fails
  // closed for peers nothing vouches for.
  (void)gnutls_certificate_set_x509_system_trust(credentials_);
  for (const std::string& pem : config_.extra_trust_anchors_pem) {
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
    int rc = gnutls_certificate_set_x509_trust_mem(credentials_, &datum, GNUTLS_X509_FMT_PEM);
    // The call returns the number of certificates added, so zero means the text held no
    // certificate.
    if (rc <= 0) {
      return base::Failf("tls: invalid trust anchor: {}",
                         rc < 0 ? gnutls_strerror(rc) : "no certificate in PEM text");
    }
  }

  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_TICKETS); rc < 0) {
    session_ = nullptr;
    return base::Failf("tls: {}", gnutls_strerror(rc));
  }
  // Set before any callback is registered, since Callbacks::Self reads it back.
  gnutls_session_set_ptr(session_, this);
  const char* error_at = nullptr;
  if (int rc = gnutls_priority_set_direct(session_, Priorities(config_.cipher_suites).c_str(),
                                          &error_at);
      rc < 0) {
    return base::Failf("tls: priorities: {}", gnutls_strerror(rc));
  }
  if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_); rc < 0) {
    return base::Failf("tls: {}", gnutls_strerror(rc));
  }
  if (!ip_literal_) {
    if (int rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
        rc < 0) {
      return base::Failf("tls: server name: {}", gnutls_strerror(rc));
    }
  }
  if (!config_.alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const std::string& p : config_.alpn) {
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                           static_cast<unsigned>(p.size())});
    }
    if (int rc = gnutls_alpn_set_protocols(session_, protocols.data(),
                                           static_cast<unsigned>(protocols.size()), 0);
        rc < 0) {
      return base::Failf("tls: alpn: {}", gnutls_strerror(rc));
    }
  }
  // Sends config_.transport_parameters in the ClientHello and feeds the server's copy from
  // EncryptedExtensions to ReceiveParameters.
  if (int rc = gnutls_session_ext_register(
          session_, "QUIC Transport Parameters", kTransportParametersExtension, GNUTLS_EXT_TLS,
          Callbacks::ReceiveParameters, Callbacks::SendParameters, nullptr, nullptr, nullptr,
          GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
      rc < 0) {
    return base::Failf("tls: transport parameters extension: {}", gnutls_strerror(rc));
  }
  gnutls_handshake_set_read_function(session_, Callbacks::HandshakeOut);
  gnutls_handshake_set_secret_function(session_, Callbacks::Secrets);
  gnutls_alert_set_read_function(session_, Callbacks::Alert);
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_PRE,
                                     Callbacks::AfterEncryptedExtensions);
  gnutls_session_set_verify_function(session_, Callbacks::Verify);
  gnutls_handshake_set_max_packet_length(session_, kMaxHandshakeDataPerLevel);
  // The session itself is the transport pointer, so Pull and Push can set errno on it.
  gnutls_transport_set_ptr(session_, session_);
  gnutls_transport_set_pull_function(session_, Callbacks::Pull);
  gnutls_transport_set_push_function(session_, Callbacks::Push);
  return base::Ok();
}

// The first failure sticks and every later call returns it. A callback_error_ wins because it
// holds the exact QUIC error. Otherwise the result is a CRYPTO_ERROR from the alert reported
// through Alert, or internal_error (80) when none was, with verify_error_ as the reason when
// certificate checking failed.
std::expected<void, TransportError> TlsClient::Fail(int gnutls_error) {
  if (!failure_) {
    if (callback_error_) {
      failure_ = callback_error_;
    } else {
      if (!alert_) gnutls_alert_send_appropriate(session_, gnutls_error);
      std::string reason = !verify_error_.empty()
                               ? verify_error_
                               : std::string("tls: ") + gnutls_strerror(gnutls_error);
      failure_ = CryptoError(alert_.value_or(kAlertInternalError), std::move(reason));
    }
  }
  return std::unexpected(*failure_);
}

std::expected<void, TransportError> TlsClient::Drive() {
  int rc = gnutls_handshake(session_);
  if (rc == 0) {
    complete_ = true;
    return {};
  }
  // Non-fatal results mean the handshake is waiting for more CRYPTO data from the peer.
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rc)) return {};
  return Fail(rc);
}

std::expected<void, TransportError> TlsClient::Start() {
  if (failure_) return std::unexpected(*failure_);
  // A repeated Start does nothing, so the ClientHello is produced only once.
  if (started_) return {};
  started_ = true;
  return Drive();
}

std::expected<void, TransportError> TlsClient::ProvideData(EncryptionLevel level,
                                                           std::span<const std::byte> data) {
  if (failure_) return std::unexpected(*failure_);
  if (!started_) {
    failure_ = TransportError{TransportErrorCode::kInternalError, 0, "tls: data before start"};
    return std::unexpected(*failure_);
  }
  std::size_t& received = received_[LevelIndex(level)];
  // Session tickets keep arriving at kApplication after the handshake; only its own bytes count.
  if (!complete_ || level != EncryptionLevel::kApplication) {
    // Written as a subtraction so the sum cannot overflow, since received never exceeds the limit.
    // For example, with 200 KiB already received, 60 KiB more passes 256 KiB and fails with
    // CRYPTO_BUFFER_EXCEEDED.
    if (data.size() > kMaxHandshakeDataPerLevel - received) {
      failure_ = TransportError{TransportErrorCode::kCryptoBufferExceeded, 0,
                                "tls: too much handshake data"};
      return std::unexpected(*failure_);
    }
    received += data.size();
  }
  if (!data.empty()) {
    int rc = gnutls_handshake_write(session_, ToGnutls(level), data.data(), data.size());
    if (rc < 0 && gnutls_error_is_fatal(rc)) return Fail(rc);
  }
  // Once complete, gnutls_handshake is not run again; post-handshake data such as tickets is
  // consumed by the write alone.
  if (!complete_) return Drive();
  return {};
}

std::vector<std::byte> TlsClient::TakePendingData(EncryptionLevel level) {
  // Leaves the level's buffer empty, so each byte is handed out once.
  return std::exchange(pending_[LevelIndex(level)], {});
}

bool TlsClient::HasPendingData(EncryptionLevel level) const {
  return !pending_[LevelIndex(level)].empty();
}

std::optional<PacketProtection> TlsClient::TakeReadKeys(EncryptionLevel level) {
  // std::exchange leaves nullopt behind, so a second call for the same level returns nothing until
  // the handshake installs new keys.
  return std::exchange(read_keys_[LevelIndex(level)], std::nullopt);
}

std::optional<PacketProtection> TlsClient::TakeWriteKeys(EncryptionLevel level) {
  return std::exchange(write_keys_[LevelIndex(level)], std::nullopt);
}

}  // namespace quic
