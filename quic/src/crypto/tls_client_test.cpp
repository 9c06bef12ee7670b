/*
 * Checks TlsClient against a GnuTLS server session in QUIC mode that runs entirely in memory.
 * MemoryServer's static callbacks find the object through the session pointer. They collect the
 * server's handshake bytes per encryption level in pending, along with the secrets it installs,
 * the client's transport parameters and any alert it reads. Handshake() pumps bytes both ways:
 * TlsClient::TakePendingData feeds MemoryServer::Provide, and the server's pending map feeds
 * TlsClient::ProvideData, while the keys the client releases are recorded. The tests compare both
 * sides' secrets, ALPN and parameters, and cover suites, name checks, error codes, malformed input
 * and protected Initial packets.
 */
#include "crypto/tls_client.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <map>

#include "crypto/gnutls_level.h"
#include "crypto/initial_keys.h"
#include "crypto/packet_protector.h"
#include "packet/header.h"
#include "packet/packet_number.h"
#include "quic/test_tools/test_hex.h"
#include "testing/test_ca.h"
#include "wire/cursor.h"

namespace quic {
namespace {

// Settings for one MemoryServer. The defaults give a TLS 1.3-only server that offers h3, with a
// certificate for localhost and both loopback addresses. An empty alpn list leaves ALPN unset, and
// an empty transport_parameters is filled in by the constructor.
struct ServerOptions {
  std::vector<std::string> alpn = {"h3"};
  bool send_transport_parameters = true;
  std::vector<std::byte> transport_parameters;  // empty: valid defaults
  // TLS 1.3 only, with middlebox compatibility mode off so no ChangeCipherSpec is sent; tests that
  // pin a cipher build a variant of this string.
  std::string priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  bool tickets = false;
};

// A GnuTLS server session in QUIC mode, exchanging handshake bytes in memory.
class MemoryServer {
 public:
  explicit MemoryServer(ServerOptions options) : options_(std::move(options)) {
    // The certificate comes from the same shared test CA that ClientConfig adds as a trust anchor,
    // with names as its subject names; the PEM strings are handed to GnuTLS as datums over pair's
    // buffers.
    auto pair = testing_fixtures::SharedTestCa().IssueServer(options_.names);
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(pair.cert_pem.data()),
                        static_cast<unsigned>(pair.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(pair.key_pem.data()),
                       static_cast<unsigned>(pair.key_pem.size())};
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_PEM),
              0);
    gnutls_init(&session_, GNUTLS_SERVER);
    if (options_.tickets) {
      // The ticket key is generated only when tickets are wanted; ticket_key_ starts zeroed, so
      // the destructor frees it only if this ran.
      gnutls_session_ticket_key_generate(&ticket_key_);
      gnutls_session_ticket_enable_server(session_, &ticket_key_);
    }
    // The static callbacks reach this object through this pointer, so a MemoryServer must keep its
    // address for as long as the session lives.
    gnutls_session_set_ptr(session_, this);
    EXPECT_EQ(gnutls_priority_set_direct(session_, options_.priorities.c_str(), nullptr), 0);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    std::vector<gnutls_datum_t> protocols;
    for (auto& p : options_.alpn) {
      protocols.push_back(
          {reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    if (!protocols.empty()) {
      // When alpn is empty the server is given no protocol list at all.
      gnutls_alpn_set_protocols(session_, protocols.data(), protocols.size(), 0);
    }
    // Default server parameters: original destination ID 01, initial source ID 0203 and
    // initial_max_data 12345, which is the value the first test reads back on the client.
    if (options_.transport_parameters.empty()) {
      TransportParameters tp;
      tp.original_destination_connection_id = ConnectionId::FromBytes(testhex::Bytes("01"));
      tp.initial_source_connection_id = ConnectionId::FromBytes(testhex::Bytes("0203"));
      tp.initial_max_data = 12345;
      options_.transport_parameters = tp.Encode();
    }
    if (options_.send_transport_parameters) {
      // Registers the QUIC transport parameters extension (0x39) for the ClientHello and
      // EncryptedExtensions. Without it the server neither reads nor sends parameters, which
      // produces the no-transport-parameters case.
      gnutls_session_ext_register(
          session_, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS, ReceiveParameters,
          SendParameters, nullptr, nullptr, nullptr,
          GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    }
    // In QUIC mode, handshake bytes leave through Out instead of TLS records, secrets leave
    // through Secrets, and incoming alerts arrive through Alert.
    gnutls_handshake_set_read_function(session_, Out);
    gnutls_handshake_set_secret_function(session_, Secrets);
    gnutls_alert_set_read_function(session_, Alert);
  }
  ~MemoryServer() {
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(credentials_);
    if (ticket_key_.data != nullptr) gnutls_free(ticket_key_.data);
  }

  // Sends a NewSessionTicket after the handshake, as servers may at any time.
  int SendTicket() { return gnutls_session_ticket_send(session_, 1, 0); }

  // Feeds client data; returns false once the server failed.
  bool Provide(EncryptionLevel level, std::span<const std::byte> data) {
    // A failed server refuses every later call, so it never resumes after an error.
    if (failed_) return false;
    // An empty span skips the write but still drives gnutls_handshake, letting the server advance
    // without new input.
    if (!data.empty() &&
        gnutls_handshake_write(session_, ToGnutls(level), data.data(), data.size()) < 0) {
      failed_ = true;
      return false;
    }
    // Once the handshake is complete, further data is only written, as for a post-handshake
    // message, and gnutls_handshake is not called again.
    if (!complete_) {
      int rc = gnutls_handshake(session_);
      if (rc == 0) {
        complete_ = true;
      } else if (gnutls_error_is_fatal(rc)) {
        gnutls_alert_send_appropriate(session_, rc);
        failed_ = true;
      }
    }
    return !failed_;
  }

  // Handshake bytes the server produced, per encryption level and in order; callers drain a level
  // with std::exchange so nothing is delivered twice.
  std::map<EncryptionLevel, std::vector<std::byte>> pending;
  // Secrets the server installed per level, as raw bytes; the tests compare the client's write
  // secret with the server's read secret, and the other way round.
  std::map<EncryptionLevel, std::vector<std::byte>> read_secrets, write_secrets;
  // Raw body of the client's transport parameters extension, kept unparsed so tests can compare it
  // byte for byte with the client's encoding.
  std::vector<std::byte> client_parameters;
  // Description of the last alert the server read, if any.
  std::optional<int> alert;
  bool complete_ = false;
  bool failed_ = false;

 private:
  static MemoryServer& Self(gnutls_session_t s) {
    return *static_cast<MemoryServer*>(gnutls_session_get_ptr(s));
  }
  static int Out(gnutls_session_t s, gnutls_record_encryption_level_t level,
                 gnutls_handshake_description_t type, const void* data, size_t size) {
    // ChangeCipherSpec has no place in QUIC, so it is dropped rather than queued.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    // Appends to that level's queue, so several messages at one level accumulate until drained.
    auto& out = Self(s).pending[*FromGnutls(level)];
    out.insert(out.end(), static_cast<const std::byte*>(data),
               static_cast<const std::byte*>(data) + size);
    return 0;
  }
  static int Secrets(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* r,
                     const void* w, size_t size) {
    // Levels that FromGnutls cannot map are ignored. r or w is null when GnuTLS installs only one
    // direction at this level, and size is the length of each secret.
    auto l = FromGnutls(level);
    if (!l) return 0;
    auto* self = &Self(s);
    auto secret = [size](const void* p) {
      return std::span(static_cast<const std::byte*>(p), size);
    };
    if (r) self->read_secrets[*l].assign(secret(r).begin(), secret(r).end());
    if (w) self->write_secrets[*l].assign(secret(w).begin(), secret(w).end());
    return 0;
  }
  static int Alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t d) {
    Self(s).alert = d;
    return 0;
  }
  static int SendParameters(gnutls_session_t s, gnutls_buffer_t out) {
    auto& tp = Self(s).options_.transport_parameters;
    gnutls_buffer_append_data(out, tp.data(), tp.size());
    // The return value is the number of bytes appended to the extension.
    return static_cast<int>(tp.size());
  }
  static int ReceiveParameters(gnutls_session_t s, const unsigned char* data, size_t size) {
    auto bytes = wire::AsBytes({data, size});
    Self(s).client_parameters.assign(bytes.begin(), bytes.end());
    return 0;
  }

  ServerOptions options_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_datum_t ticket_key_{};
};

// Client side of each test: offers h3 and hq-interop so the default server picks h3, trusts the
// shared test CA through extra_trust_anchors_pem, and sends parameters holding only initial source
// ID 0909.
TlsClientConfig ClientConfig(std::string name = "localhost") {
  TlsClientConfig config;
  config.server_name = std::move(name);
  config.alpn = {"h3", "hq-interop"};
  config.extra_trust_anchors_pem = {testing_fixtures::SharedTestCa().CertPem()};
  TransportParameters tp;
  tp.initial_source_connection_id = ConnectionId::FromBytes(testhex::Bytes("0909"));
  config.transport_parameters = tp.Encode();
  return config;
}

// Everything a Handshake run leaves behind; client and server stay null when TlsClient::Create
// fails.
struct Outcome {
  std::expected<void, TransportError> client_result;
  std::unique_ptr<TlsClient> client;
  std::unique_ptr<MemoryServer> server;
  std::map<EncryptionLevel, std::vector<std::byte>> client_read, client_write;
};

// Runs the handshake to its end, moving each side's output to the other and collecting the
// client's keys as they appear.
Outcome Handshake(TlsClientConfig config, ServerOptions options = {}) {
  Outcome o;
  auto client = TlsClient::Create(std::move(config));
  EXPECT_TRUE(client) << (client ? "" : client.error().Text());
  if (!client) return o;
  o.client = std::move(*client);
  o.server = std::make_unique<MemoryServer>(std::move(options));
  // Start produces the ClientHello; if it fails, the loop below never runs.
  o.client_result = o.client->Start();
  constexpr EncryptionLevel kLevels[] = {EncryptionLevel::kInitial, EncryptionLevel::kHandshake,
                                         EncryptionLevel::kApplication};
  // At most 10 rounds; the loop also ends when the client reports an error or when a round moves
  // no bytes in either direction.
  for (int round = 0; round < 10 && o.client_result; ++round) {
    bool moved = false;
    for (EncryptionLevel level : kLevels) {
      // The client's output goes first, level by level; the server's Provide result is not checked
      // here.
      auto data = o.client->TakePendingData(level);
      if (!data.empty()) {
        moved = true;
        o.server->Provide(level, data);
      }
    }
    for (EncryptionLevel level : kLevels) {
      // std::exchange empties the server's queue so the same bytes are not delivered again next
      // round.
      auto data = std::exchange(o.server->pending[level], {});
      // Once the client has failed it is given nothing more, so o.client_result keeps the first
      // error.
      if (!data.empty() && o.client_result) {
        moved = true;
        o.client_result = o.client->ProvideData(level, data);
      }
      // Keys are taken after each level's data so those released by this delivery are recorded; a
      // later release at the same level replaces the stored secret.
      if (auto k = o.client->TakeReadKeys(level)) {
        o.client_read[level].assign(k->Secret().begin(), k->Secret().end());
      }
      if (auto k = o.client->TakeWriteKeys(level)) {
        o.client_write[level].assign(k->Secret().begin(), k->Secret().end());
      }
    }
    if (!moved) break;
  }
  return o;
}

// Full handshake: both sides complete and h3 is chosen from the client's two offers. Each side
// receives the other's parameters intact. At Handshake and Application level, each client secret
// equals the server's secret for the opposite direction.
TEST(TlsClientTest, HandshakeCompletesWithMatchingSecretsAlpnAndParameters) {
  auto config = ClientConfig();
  auto our_parameters = config.transport_parameters;
  Outcome o = Handshake(std::move(config));
  ASSERT_TRUE(o.client_result) << o.client_result.error().reason;
  EXPECT_TRUE(o.client->HandshakeComplete());
  EXPECT_TRUE(o.server->complete_);
  EXPECT_EQ(o.client->NegotiatedAlpn(), "h3");
  EXPECT_EQ(o.server->client_parameters, our_parameters);
  ASSERT_TRUE(o.client->PeerTransportParameters());
  EXPECT_EQ(o.client->PeerTransportParameters()->initial_max_data, 12345u);
  EXPECT_FALSE(o.client->PeerTransportParametersRaw().empty());
  ASSERT_TRUE(o.client->Suite());
  for (EncryptionLevel level : {EncryptionLevel::kHandshake, EncryptionLevel::kApplication}) {
    ASSERT_FALSE(o.client_write[level].empty());
    EXPECT_EQ(o.client_write[level], o.server->read_secrets[level]);
    EXPECT_EQ(o.client_read[level], o.server->write_secrets[level]);
  }
  // The TLS layer releases no Initial read keys; Initial keys come from the connection ID, as in
  // ClientHelloTravelsInAPaddedProtectedInitial.
  EXPECT_TRUE(o.client_read[EncryptionLevel::kInitial].empty());
}

// A NewSessionTicket sent after the handshake must be accepted at application level, leave the
// handshake complete, and produce no reply.
TEST(TlsClientTest, SessionTicketsAfterTheHandshakeAreAccepted) {
  ServerOptions options;
  options.tickets = true;
  Outcome o = Handshake(ClientConfig(), options);
  ASSERT_TRUE(o.client_result) << o.client_result.error().reason;
  // A NewSessionTicket arrives at the application level after the handshake.
  ASSERT_EQ(o.server->SendTicket(), 0);
  auto ticket = std::exchange(o.server->pending[EncryptionLevel::kApplication], {});
  ASSERT_FALSE(ticket.empty());
  auto r = o.client->ProvideData(EncryptionLevel::kApplication, ticket);
  EXPECT_TRUE(r) << r.error().reason;
  EXPECT_TRUE(o.client->HandshakeComplete());
  EXPECT_FALSE(o.client->HasPendingData(EncryptionLevel::kApplication));
}

// The server is limited to one cipher per case, so the client must negotiate each. The application
// secret length must equal the suite's hash output: 32 bytes for the SHA-256 suites and 48 for
// AES-256-GCM with SHA-384.
TEST(TlsClientTest, EverySuiteNegotiates) {
  struct Case {
    const char* priority;
    CipherSuite suite;
  };
  for (const Case& c : {Case{"+AES-128-GCM", CipherSuite::kAes128Gcm},
                        Case{"+AES-256-GCM", CipherSuite::kAes256Gcm},
                        Case{"+CHACHA20-POLY1305", CipherSuite::kChaCha20Poly1305}}) {
    ServerOptions options;
    options.priorities = std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:") + c.priority +
                         ":%DISABLE_TLS13_COMPAT_MODE";
    Outcome o = Handshake(ClientConfig(), options);
    ASSERT_TRUE(o.client_result) << c.priority << ": " << o.client_result.error().reason;
    EXPECT_EQ(o.client->Suite(), c.suite);
    EXPECT_EQ(o.client_write[EncryptionLevel::kApplication].size(), HashSize(SuiteHash(c.suite)));
  }
}

TEST(TlsClientTest, IpLiteralsAreCheckedAgainstAddresses) {
  // A server_name that is an address, with or without brackets around IPv6, must be matched
  // against the certificate's addresses rather than its DNS names.
  for (const char* name : {"127.0.0.1", "::1", "[::1]"}) {
    Outcome o = Handshake(ClientConfig(name));
    EXPECT_TRUE(o.client_result) << name << ": " << o.client_result.error().reason;
  }
  ServerOptions other;
  other.names = {"localhost", "10.1.2.3"};
  Outcome o = Handshake(ClientConfig("127.0.0.1"), other);
  ASSERT_FALSE(o.client_result);
  EXPECT_NE(o.client_result.error().reason.find("certificate verify failed"), std::string::npos);
}

// Each misconfiguration must fail the handshake with the expected code. TLS failures are alert
// numbers wrapped by CryptoErrorCode, while malformed parameters give kTransportParameterError.
TEST(TlsClientTest, FailuresCarryTheirCryptoErrors) {
  struct Case {
    const char* name;
    TlsClientConfig config;
    ServerOptions options;
    TransportErrorCode code;
  };
  auto untrusted = ClientConfig();
  // Without the extra trust anchor, the test CA's certificate has no trusted root.
  untrusted.extra_trust_anchors_pem.clear();
  ServerOptions no_alpn;
  no_alpn.alpn = {"other"};
  ServerOptions no_parameters;
  no_parameters.send_transport_parameters = false;
  ServerOptions bad_parameters;
  bad_parameters.transport_parameters = testhex::Bytes("0f00030101");  // no odcid, bad size
  Case cases[] = {
      {"wrong name", ClientConfig("example.com"), {}, CryptoErrorCode(42)},
      {"untrusted CA", untrusted, {}, CryptoErrorCode(42)},
      {"no common protocol", ClientConfig(), no_alpn, CryptoErrorCode(120)},
      {"no transport parameters", ClientConfig(), no_parameters, CryptoErrorCode(109)},
      {"bad transport parameters", ClientConfig(), bad_parameters,
       TransportErrorCode::kTransportParameterError},
  };
  for (Case& c : cases) {
    // c.config is moved because each case runs once.
    Outcome o = Handshake(std::move(c.config), c.options);
    ASSERT_FALSE(o.client_result) << c.name;
    EXPECT_FALSE(o.client->HandshakeComplete()) << c.name;
    EXPECT_EQ(o.client_result.error().code, c.code)
        << c.name << ": " << o.client_result.error().reason;
    if (c.code == CryptoErrorCode(42)) {  // bad_certificate, with the reason why
      EXPECT_NE(o.client_result.error().reason.find("certificate verify failed"), std::string::npos)
          << c.name << ": " << o.client_result.error().reason;
    }
    // The client stays failed.
    EXPECT_FALSE(o.client->ProvideData(EncryptionLevel::kHandshake, testhex::Bytes("01")));
  }
}

TEST(TlsClientTest, GarbageAndOversizedHandshakeDataFailCleanly) {
  // The sizes cover a lone type byte, a bare 4-byte header, and complete messages of 300 and 5000
  // bytes.
  for (std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{300}, std::size_t{5000}}) {
    auto client = TlsClient::Create(ClientConfig());
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Start());
    EXPECT_FALSE((*client)->TakePendingData(EncryptionLevel::kInitial).empty());
    // A ServerHello of the given size with nonsense inside.
    std::vector<std::byte> garbage(size, std::byte{0xab});
    // Byte 0 is the ServerHello message type and bytes 1 to 3 are a big-endian length of size - 4;
    // for 300 that length is 296, so bytes 2 and 3 are 0x01 and 0x28.
    garbage[0] = std::byte{2};
    if (size >= 4) {
      garbage[1] = std::byte{0};
      garbage[2] = static_cast<std::byte>((size - 4) >> 8);
      garbage[3] = static_cast<std::byte>(size - 4);
    }
    auto r = (*client)->ProvideData(EncryptionLevel::kInitial, garbage);
    // A partial message waits for more; a complete one with nonsense must fail.
    if (size >= 300) {
      ASSERT_FALSE(r) << size;
      // The failure must be a crypto error, which this check takes to be any code at or above
      // 0x100.
      EXPECT_GE(static_cast<std::uint64_t>(r.error().code), 0x100u);
    }
  }
  auto client = TlsClient::Create(ClientConfig());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start());
  // A message header announcing 16 MB, then data up to the limit.
  auto big = testhex::Bytes("02ffffff");
  auto r = (*client)->ProvideData(EncryptionLevel::kInitial, big);
  // Eight 64 KiB chunks give 512 KiB after the header; the client must refuse before the loop
  // ends, and the loop stops at the first refusal.
  std::vector<std::byte> chunk(64 * 1024);
  for (int i = 0; i < 8 && r; ++i) r = (*client)->ProvideData(EncryptionLevel::kInitial, chunk);
  ASSERT_FALSE(r);
}

// One CRYPTO frame (RFC 9000 §19.6) in a protected Initial packet, padded to a full datagram.
std::vector<std::byte> InitialDatagram(const ConnectionId& dcid, const ConnectionId& scid,
                                       std::span<const std::byte> crypto, std::uint64_t pn,
                                       PacketProtection& keys) {
  LongHeader header{PacketType::kInitial, kVersion1, dcid, scid, {}};
  // No packet has been acknowledged yet, so the length is chosen from pn alone.
  std::size_t pn_length = PacketNumberLength(pn, std::nullopt);
  std::size_t header_size = LongHeaderSize(header, pn_length);
  // The plaintext fills the datagram exactly: kMinInitialDatagramSize minus the header and the
  // AEAD tag.
  std::size_t plaintext = kMinInitialDatagramSize - header_size - kAeadTagSize;
  std::vector<std::byte> datagram(kMinInitialDatagramSize);
  EXPECT_TRUE(WriteLongHeader(header, pn, pn_length, plaintext + kAeadTagSize, datagram));
  wire::Writer frame{std::span(datagram).subspan(header_size, plaintext)};
  // The frame holds its type byte, offset 0 and the length, followed by the handshake bytes.
  frame.Byte(0x06);
  frame.Varint(0);
  frame.Varint(crypto.size());
  frame.Bytes(crypto);
  EXPECT_TRUE(frame.Ok());  // the zeros after it are PADDING frames
  // Encrypts and header-protects in place; the result must be the whole datagram.
  auto size = ProtectPacket(datagram, header_size, plaintext, pn, keys);
  EXPECT_TRUE(size);
  EXPECT_EQ(size.value_or(0), kMinInitialDatagramSize);
  return datagram;
}

// The CRYPTO data of the only Initial packet in a datagram.
std::vector<std::byte> OpenInitial(std::vector<std::byte>& datagram, std::size_t dcid_length,
                                   PacketProtection& keys) {
  // dcid_length is what the parser uses for short headers; the datagram must hold exactly one
  // packet, and it must be an Initial.
  auto packets = ParseDatagram(datagram, dcid_length);
  EXPECT_EQ(packets.count, 1u);
  if (packets.count != 1) return {};
  const ParsedPacket& p = packets.packets[0];
  EXPECT_EQ(p.type, PacketType::kInitial);
  auto opened = UnprotectPacket(std::span(datagram).subspan(p.offset, p.length), p.pn_offset, keys,
                                std::nullopt);
  EXPECT_TRUE(opened);
  if (!opened) return {};
  // Expects exactly the layout InitialDatagram writes, a CRYPTO frame at offset 0; the padding
  // after it is not read.
  wire::Reader r(opened->payload);
  EXPECT_EQ(r.Byte(), 0x06);
  EXPECT_EQ(r.Varint(), 0u);
  auto length = r.Varint();
  auto data = length ? r.Bytes(*length) : std::nullopt;
  EXPECT_TRUE(data);
  if (!data) return {};
  return {data->begin(), data->end()};
}

// Walks the first flight through real Initial protection. The client's keys come from
// DeriveInitialKeys, while the server's are built from the same secrets with AES-128-GCM, reading
// with the client secret and writing with the server secret. The ClientHello must survive
// protection unchanged, and the ServerHello must release Handshake keys that match the server's.
TEST(TlsClientTest, ClientHelloTravelsInAPaddedProtectedInitial) {
  auto client = TlsClient::Create(ClientConfig());
  ASSERT_TRUE(client);
  MemoryServer server({});
  ConnectionId dcid = ConnectionId::Random(8);
  ConnectionId client_scid = ConnectionId::Random(8);
  ConnectionId server_scid = ConnectionId::Random(5);
  auto client_keys = DeriveInitialKeys(dcid.Span());
  auto secrets = DeriveInitialSecrets(dcid.Span());
  ASSERT_TRUE(client_keys && secrets);
  auto server_read = PacketProtection::FromSecret(CipherSuite::kAes128Gcm, secrets->client);
  auto server_write = PacketProtection::FromSecret(CipherSuite::kAes128Gcm, secrets->server);
  ASSERT_TRUE(server_read && server_write);

  ASSERT_TRUE((*client)->Start());
  auto hello = (*client)->TakePendingData(EncryptionLevel::kInitial);
  auto datagram = InitialDatagram(dcid, client_scid, hello, 0, client_keys->write);
  auto received_hello = OpenInitial(datagram, 8, *server_read);
  EXPECT_EQ(received_hello, hello);
  ASSERT_TRUE(server.Provide(EncryptionLevel::kInitial, received_hello));

  auto server_hello = std::exchange(server.pending[EncryptionLevel::kInitial], {});
  // The reply is addressed to the client's source ID; both IDs are 8 bytes, which is the length
  // OpenInitial is given.
  auto reply = InitialDatagram(client_scid, server_scid, server_hello, 0, *server_write);
  auto received_server_hello = OpenInitial(reply, 8, client_keys->read);
  ASSERT_TRUE((*client)->ProvideData(EncryptionLevel::kInitial, received_server_hello));
  auto handshake_read = (*client)->TakeReadKeys(EncryptionLevel::kHandshake);
  auto handshake_write = (*client)->TakeWriteKeys(EncryptionLevel::kHandshake);
  ASSERT_TRUE(handshake_read && handshake_write);
  EXPECT_TRUE(std::ranges::equal(handshake_read->Secret(),
                                 server.write_secrets[EncryptionLevel::kHandshake]));
  EXPECT_TRUE(std::ranges::equal(handshake_write->Secret(),
                                 server.read_secrets[EncryptionLevel::kHandshake]));
}

// Create must refuse an unparsable trust anchor, an empty server name and an empty ALPN entry.
TEST(TlsClientTest, InvalidConfigurationIsRefused) {
  auto config = ClientConfig();
  config.extra_trust_anchors_pem = {"not a certificate"};
  EXPECT_FALSE(TlsClient::Create(config));
  config = ClientConfig("");
  EXPECT_FALSE(TlsClient::Create(config));
  config = ClientConfig();
  config.alpn = {""};
  EXPECT_FALSE(TlsClient::Create(config));
}

}  // namespace
}  // namespace quic
