/*
 * Runs the full QUIC client, the Connection layer, against the test node with a certificate from
 * the shared test CA. StartEchoNode and EchoClientOptions set both ends up, Echo does a one-stream
 * round trip, DialWith injects chosen TLS settings and EchoTransferOver checks a long patterned
 * echo byte by byte. The tests cover each cipher suite, closes the node sees, a certificate name
 * mismatch, Retry with a two-stream limit, key updates started by either side, the AEAD integrity
 * limit through a corrupting relay, and idle timeout against keep-alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connection/tls_crypto_layer.h"
#include "quic/connection.h"
#include "testing/impairment_relay.h"
#include "testing/test_ca.h"
#include "testnode/quic_node.h"

namespace quic {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// 16 MiB under the sanitizers, 256 MiB otherwise.
constexpr std::size_t kEchoTransferBytes = std::size_t{16} << 20;  // sanitizers are slow
#else
constexpr std::size_t kEchoTransferBytes = std::size_t{256} << 20;
#endif

using base::Context;

struct Node {
  std::unique_ptr<testnode::QuicNode> node;
};

// tweak runs after the defaults so a test can override them. A failed start gives nullptr with a
// non-fatal expectation, so callers ASSERT on the result.
std::unique_ptr<testnode::QuicNode> StartEchoNode(
    std::function<void(testnode::QuicNodeOptions&)> tweak = {}) {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  testnode::QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  o.obfuscation_key = std::nullopt;
  if (tweak) tweak(o);
  auto n = testnode::QuicNode::Start(std::move(o));
  EXPECT_TRUE(n) << n.error().Text();
  return n ? std::move(*n) : nullptr;
}

// server_name "localhost" matches the certificate from IssueLocalhost.
Options EchoClientOptions() {
  Options o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  o.extra_trust_anchor_pems = {testing_fixtures::SharedTestCa().CertPem()};
  o.handshake_timeout = std::chrono::seconds(5);
  return o;
}

// Returns the echoed text or an error text, so one comparison with msg checks both. Closing the
// write side lets the node end its echo; after exactly msg.size() bytes, one more read must report
// end of data, proving nothing extra came back.
std::string Echo(Connection& c, const std::string& msg) {
  auto s = c.OpenStreamSync(Context::Background());
  if (!s) return "open: " + s.error().Text();
  if (!base::WriteAll(**s, base::AsBytes(msg))) return "write failed";
  (void)(*s)->CloseWrite();
  std::string got(msg.size(), '\0');
  if (auto r = base::ReadFull(**s, base::AsWritableBytes(got)); !r) {
    return "read: " + r.error().Text();
  }
  std::array<std::byte, 1> b;
  auto r = (*s)->Read(b);
  if (r.ok() || !r.error->IsEndOfData()) return "no end of data";
  return got;
}

// A connection dialled with TLS settings of the test's choosing, over a socket it keeps.
struct Dialed {
  std::shared_ptr<DatagramSocket> socket;
  std::unique_ptr<Connection> conn;
};

// Dials through ConnectionDriver with a TlsCryptoFactory so the test picks cipher suites, key
// update and integrity limits; a failure leaves conn null.
Dialed DialWith(const UdpAddress& remote, internal::TlsCryptoSettings settings) {
  Dialed d;
  auto socket = UdpSocket::Bind("127.0.0.1", 0);
  EXPECT_TRUE(socket) << socket.error().Text();
  if (!socket) return d;
  d.socket = std::shared_ptr<DatagramSocket>(std::move(*socket));
  auto c =
      internal::ConnectionDriver::Dial(d.socket, remote, EchoClientOptions(), Context::Background(),
                                       internal::TlsCryptoFactory(std::move(settings)));
  EXPECT_TRUE(c) << c.error().Text();
  if (c) d.conn = std::move(*c);
  return d;
}

TEST(NodeTest, HandshakeAndEchoWithEachCipherSuite) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  const std::pair<CipherSuite, const char*> cases[] = {
      {CipherSuite::kAes128Gcm, "AES-128-GCM"},
      {CipherSuite::kAes256Gcm, "AES-256-GCM"},
      {CipherSuite::kChaCha20Poly1305, "CHACHA20-POLY1305"},
  };
  std::size_t handshakes = 0;
  for (const auto& [suite, name] : cases) {
    SCOPED_TRACE(name);
    internal::TlsCryptoSettings settings;
    settings.cipher_suites = {suite};
    Dialed d = DialWith(node->Address(), settings);
    ASSERT_TRUE(d.conn);
    EXPECT_EQ(Echo(*d.conn, std::string("over ") + name), std::string("over ") + name);
    // The node may answer the echo before it has run its handshake-completed callback.
    ++handshakes;
    ASSERT_TRUE(
        node->WaitFor([&](const auto& s) { return s.ciphers_negotiated.size() >= handshakes; },
                      std::chrono::seconds(3)));
    EXPECT_EQ(node->Stats().ciphers_negotiated.back(), name);
  }
}

TEST(NodeTest, HandshakeEchoAndCloseSeenByTheNode) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  auto c = Dial(node->Address(), EchoClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Echo(**c, "hello node"), "hello node");
  EXPECT_GT((*c)->Rtt().smoothed.count(), 0);
  (*c)->CloseWithError(0x17, "done here");
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.closes_received.empty(); },
                            std::chrono::seconds(3)));
  auto close = node->Stats().closes_received.front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0x17u);
  EXPECT_EQ(close.reason, "done here");
}

TEST(NodeTest, CertificateNameMismatchFailsTheDial) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  auto o = EchoClientOptions();
  o.server_name = "other.example";
  auto c = Dial(node->Address(), o, Context::Background());
  // The certificate names localhost, not other.example, so verification fails.
  ASSERT_FALSE(c);
}

TEST(NodeTest, RetryAndManyStreamsOverALimitOfTwo) {
  // With only two bidirectional streams allowed, the 200 concurrent echoes below must wait for
  // stream credit on one connection.
  auto node = StartEchoNode([](auto& o) {
    o.send_retry = true;
    o.max_streams_bidi = 2;
  });
  ASSERT_TRUE(node);
  auto c = Dial(node->Address(), EchoClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(node->Stats().retries_sent, 1u);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      std::string m = "stream " + std::to_string(i);
      if (Echo(**c, m) == m) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

// Sends total bytes of a known pattern on one stream while reading the echo; true when all of it
// came back intact.
::testing::AssertionResult EchoTransferOver(Connection& c, std::size_t total) {
  auto opened = c.OpenStreamSync(Context::Background());
  if (!opened) return ::testing::AssertionFailure() << "open: " << opened.error().Text();
  auto s = *opened;
  std::vector<std::byte> chunk(64 * 1024);
  std::thread writer([&] {
    for (std::size_t off = 0; off < total; off += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::byte>((off + i) * 31 % 251);
      }
      if (!base::WriteAll(*s, chunk)) return;
    }
    (void)s->CloseWrite();
  });
  std::size_t got = 0;
  bool exact = true;
  std::vector<std::byte> buf(64 * 1024);
  s->SetReadDeadline(base::Clock::now() + std::chrono::seconds(60));
  std::optional<base::Error> failure;
  for (;;) {
    auto r = s->Read(buf);
    if (!r.ok()) {
      if (!r.error->IsEndOfData()) failure = *r.error;
      break;
    }
    for (std::size_t i = 0; i < r.count; ++i) {
      exact = exact && buf[i] == static_cast<std::byte>((got + i) * 31 % 251);
    }
    got += r.count;
  }
  // Joined before returning because the writer captures locals by reference.
  writer.join();
  if (failure) return ::testing::AssertionFailure() << "read: " << failure->Text();
  if (got != total) return ::testing::AssertionFailure() << got << " of " << total << " bytes";
  if (!exact) return ::testing::AssertionFailure() << "the echo differs";
  return ::testing::AssertionSuccess();
}

TEST(NodeTest, LargeTransferEachWayByteExactAcrossAPeerKeyUpdate) {
  // The node starts one update after 1 MiB.
  auto node = StartEchoNode([](auto& o) { o.key_update_after_bytes = 1 << 20; });
  ASSERT_TRUE(node);
  auto c = Dial(node->Address(), EchoClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(EchoTransferOver(**c, kEchoTransferBytes));
  EXPECT_EQ(node->Stats().key_updates_initiated, 1u);
}

TEST(NodeTest, OurKeyUpdatesMidTransferKeepTheDataExact) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  // Without updates of ours the node prepares one phase per connection (the one after the first).
  Dialed quiet = DialWith(node->Address(), {});
  ASSERT_TRUE(quiet.conn);
  EXPECT_TRUE(EchoTransferOver(*quiet.conn, std::size_t{4} << 20));
  const std::uint64_t baseline = node->Stats().key_phases_begun;

  internal::TlsCryptoSettings settings;
  settings.key_update_after_packets = 250;
  Dialed d = DialWith(node->Address(), settings);
  ASSERT_TRUE(d.conn);
  EXPECT_TRUE(EchoTransferOver(*d.conn, std::size_t{16} << 20));
  // Some 14,000 packets of ours at 250 a phase, each update followed by the node. A phase lasts
  // longer than its 250 packets while the one before waits for its acknowledgement, which under
  // load can take thousands of packets; ten updates are still far within reach.
  const std::uint64_t updates = node->Stats().key_phases_begun - 2 * baseline;
  EXPECT_GE(updates, 10u);
  // Zero means every phase the node began followed one of ours.
  EXPECT_EQ(node->Stats().key_updates_initiated, 0u);
  EXPECT_FALSE(d.conn->Done().Fired());
}

TEST(NodeTest, PacketsFailingToOpenBeyondTheIntegrityLimitCloseTheConnection) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  testing_fixtures::ImpairmentRelay relay(node->Port(), 7);
  internal::TlsCryptoSettings settings;
  // After more than three packets fail to open, the client must close with AEAD_LIMIT_REACHED.
  settings.integrity_limit = 3;
  Dialed d = DialWith(*UdpAddress::FromIpPort("127.0.0.1", relay.Port()), settings);
  ASSERT_TRUE(d.conn);
  testing_fixtures::Impairment corrupt;
  corrupt.corrupt = 1;
  relay.Set(testing_fixtures::ImpairmentRelay::Direction::kToClient, corrupt);
  (void)Echo(*d.conn, "answered by forgeries");
  ASSERT_TRUE(d.conn->Done().WaitFor(std::chrono::seconds(5)));
  EXPECT_NE(d.conn->Err()->Text().find("AEAD_LIMIT_REACHED"), std::string::npos)
      << d.conn->Err()->Text();
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.closes_received.empty(); },
                            std::chrono::seconds(3)));
  EXPECT_FALSE(node->Stats().closes_received.front().application);
  // 0x0f is the transport error code of AEAD_LIMIT_REACHED.
  EXPECT_EQ(node->Stats().closes_received.front().code, 0x0fu);
}

TEST(NodeTest, IdleTimeoutWithoutKeepAliveAndNoneWithIt) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  auto o = EchoClientOptions();
  // The idle timeout is many keep-alive periods long, so that a machine too busy to run the node
  // for a while does not end the kept-alive connection: only the quiet one has to time out.
  o.idle_timeout = std::chrono::seconds(3);
  auto quiet = Dial(node->Address(), o, Context::Background());
  // 150 ms gives twenty keep-alives per 3 s timeout.
  o.keep_alive_period = std::chrono::milliseconds(150);
  auto alive = Dial(node->Address(), o, Context::Background());
  ASSERT_TRUE(quiet && alive);
  ASSERT_TRUE((*quiet)->Done().WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE((*quiet)->Err()->IsTimeout()) << (*quiet)->Err()->Text();
  EXPECT_FALSE((*alive)->Done().Fired());
  EXPECT_EQ(Echo(**alive, "still here"), "still here");
}

}  // namespace
}  // namespace quic
