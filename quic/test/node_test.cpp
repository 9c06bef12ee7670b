/*
 * Runs end-to-end tests of the client against a test QuicNode on loopback, which serves a
 * localhost certificate from the shared test CA. The cases cover the handshake under each cipher
 * suite, an application close seen by the node, a name mismatch, Retry with a two-stream limit, a
 * large transfer across a key update, and the idle timeout with and without keep-alive. StartNode
 * and ClientOptions supply matching defaults, Echo round-trips one stream, and DialWith picks the
 * TLS settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connection/tls_crypto_layer.h"
#include "quic/connection.h"
#include "testing/test_ca.h"
#include "tools/testnode/quic_node.h"

namespace quic {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// 16 << 20 is 16 MiB.
constexpr std::size_t kTransferBytes = std::size_t{16} << 20;  // sanitizers are slow
#else
// 256 MiB, far past the 1 MiB key-update threshold used below.
constexpr std::size_t kTransferBytes = std::size_t{256} << 20;
#endif

using tunnelcore::Context;

struct Node {
  std::unique_ptr<testnode::QuicNode> node;
};

// tweak runs after the defaults, so a test can override them. On failure the helper records a
// non-fatal failure and returns nullptr, so callers must ASSERT_TRUE the result.
std::unique_ptr<testnode::QuicNode> StartNode(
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

Options ClientOptions() {
  Options o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  // The node's certificate comes from this CA for "localhost", so trusting the CA and naming
  // localhost lets verification pass.
  o.extra_trust_anchor_pems = {testing_fixtures::SharedTestCa().CertPem()};
  o.handshake_timeout = std::chrono::seconds(5);
  return o;
}

// Returns the echoed text, or a message that names the failing step, so comparing the result with
// msg both checks the echo and reports the error.
std::string Echo(Connection& c, const std::string& msg) {
  auto s = c.OpenStreamSync(Context::Background());
  if (!s) return "open: " + s.error().Text();
  if (!tunnelcore::WriteAll(**s, tunnelcore::AsBytes(msg))) return "write failed";
  (void)(*s)->CloseWrite();
  std::string got(msg.size(), '\0');
  if (auto r = tunnelcore::ReadFull(**s, tunnelcore::AsWritableBytes(got)); !r) {
    return "read: " + r.error().Text();
  }
  // One more read must report end of data, which shows the node sent back exactly msg.size() bytes
  // and then closed its side.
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

// On any failure, returns a Dialed with null members after recording a non-fatal failure, so
// callers check conn.
Dialed DialWith(const testnode::QuicNode& node, internal::TlsCryptoSettings settings) {
  Dialed d;
  auto socket = UdpSocket::Bind("127.0.0.1", 0);
  EXPECT_TRUE(socket) << socket.error().Text();
  if (!socket) return d;
  d.socket = std::shared_ptr<DatagramSocket>(std::move(*socket));
  auto c = internal::ConnectionDriver::Dial(d.socket, node.Address(), ClientOptions(),
                                            Context::Background(),
                                            internal::TlsCryptoFactory(std::move(settings)));
  EXPECT_TRUE(c) << c.error().Text();
  if (c) d.conn = std::move(*c);
  return d;
}

TEST(NodeTest, HandshakeAndEchoWithEachCipherSuite) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  const std::pair<CipherSuite, const char*> cases[] = {
      {CipherSuite::kAes128Gcm, "AES-128-GCM"},
      {CipherSuite::kAes256Gcm, "AES-256-GCM"},
      {CipherSuite::kChaCha20Poly1305, "CHACHA20-POLY1305"},
  };
  for (const auto& [suite, name] : cases) {
    SCOPED_TRACE(name);
    // Offering only one suite forces the node to negotiate that suite.
    Dialed d = DialWith(*node, {.cipher_suites = {suite}});
    ASSERT_TRUE(d.conn);
    EXPECT_EQ(Echo(*d.conn, std::string("over ") + name), std::string("over ") + name);
    // back() is the entry added for the most recent dial.
    EXPECT_EQ(node->Stats().ciphers_negotiated.back(), name);
  }
}

TEST(NodeTest, HandshakeEchoAndCloseSeenByTheNode) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto c = Dial(node->Address(), ClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Echo(**c, "hello node"), "hello node");
  // A round trip has completed, so the smoothed RTT must be above zero.
  EXPECT_GT((*c)->Rtt().smoothed.count(), 0);
  (*c)->CloseWithError(0x17, "done here");
  // The close reaches the node asynchronously, so the test polls its stats for up to three
  // seconds.
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.closes_received.empty(); },
                            std::chrono::seconds(3)));
  auto close = node->Stats().closes_received.front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0x17u);
  EXPECT_EQ(close.reason, "done here");
}

TEST(NodeTest, CertificateNameMismatchFailsTheDial) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto o = ClientOptions();
  o.server_name = "other.example";
  auto c = Dial(node->Address(), o, Context::Background());
  ASSERT_FALSE(c);
}

TEST(NodeTest, RetryAndManyStreamsOverALimitOfTwo) {
  auto node = StartNode([](auto& o) {
    o.send_retry = true;
    o.max_streams_bidi = 2;
  });
  ASSERT_TRUE(node);
  auto c = Dial(node->Address(), ClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(node->Stats().retries_sent, 1u);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 200 concurrent echoes share one connection whose node allows two bidirectional streams, and
  // every one is expected to succeed.
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      std::string m = "stream " + std::to_string(i);
      if (Echo(**c, m) == m) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(NodeTest, LargeTransferEachWayByteExactAcrossAPeerKeyUpdate) {
  auto node = StartNode([](auto& o) { o.key_update_after_bytes = 1 << 20; });
  ASSERT_TRUE(node);
  auto c = Dial(node->Address(), ClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  auto s = *(*c)->OpenStreamSync(Context::Background());
  const std::size_t total = kTransferBytes;
  std::vector<std::byte> chunk(64 * 1024);
  std::thread writer([&] {
    for (std::size_t off = 0; off < total; off += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        // Each byte is a function of its absolute offset, for example offset 9 gives 279 % 251 =
        // 28. Since 65536 % 251 is 25, successive chunks differ, and the reader recomputes the
        // pattern from its running count to catch loss, duplication or reordering.
        chunk[i] = static_cast<std::byte>((off + i) * 31 % 251);
      }
      if (!tunnelcore::WriteAll(*s, chunk)) return;
    }
    (void)s->CloseWrite();
  });
  std::size_t got = 0;
  bool exact = true;
  std::vector<std::byte> buf(64 * 1024);
  // The 60-second deadline makes a stall fail the test instead of hanging it.
  s->SetReadDeadline(tunnelcore::Clock::now() + std::chrono::seconds(60));
  for (;;) {
    auto r = s->Read(buf);
    if (!r.ok()) {
      // Reading ends on the first error, which must be end of data.
      EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
      break;
    }
    for (std::size_t i = 0; i < r.count; ++i) {
      exact = exact && buf[i] == static_cast<std::byte>((got + i) * 31 % 251);
    }
    got += r.count;
  }
  // The writer must finish before the totals are checked.
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_TRUE(exact);
  // The node is set to update keys after 1 MiB, and exactly one update is expected during the
  // transfer.
  EXPECT_EQ(node->Stats().key_updates_initiated, 1u);
}

TEST(NodeTest, IdleTimeoutWithoutKeepAliveAndNoneWithIt) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto o = ClientOptions();
  o.idle_timeout = std::chrono::milliseconds(600);
  auto quiet = Dial(node->Address(), o, Context::Background());
  // Both dials use the 600 ms idle timeout; only the second sends keep-alives every 150 ms, well
  // inside it.
  o.keep_alive_period = std::chrono::milliseconds(150);
  auto alive = Dial(node->Address(), o, Context::Background());
  ASSERT_TRUE(quiet && alive);
  // The quiet connection must end by itself within three seconds, and its error must be a timeout.
  ASSERT_TRUE((*quiet)->Done().WaitFor(std::chrono::seconds(3)));
  EXPECT_TRUE((*quiet)->Err()->IsTimeout()) << (*quiet)->Err()->Text();
  // Meanwhile the keep-alive connection is still open and still echoes.
  EXPECT_FALSE((*alive)->Done().Fired());
  EXPECT_EQ(Echo(**alive, "still here"), "still here");
}

}  // namespace
}  // namespace quic
