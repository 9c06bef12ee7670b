// Our own QUIC client against the node (libngtcp2's server), over the obfuscation wrapper as the
// tunnel dials it. Disabled until the client's TLS layer is joined to its connection (dialling
// fails with "quic: TLS handshake layer not available" until then); enable them with it.
#include <gtest/gtest.h>

#include "internal/cipher/quic_cipher.h"
#include "pkg/conn.h"
#include "pkg/context.h"
#include "quic/connection.h"
#include "testing/test_ca.h"
#include "testnode/quic_node.h"
#include "testnode/quic_sniff_socket.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;

// sniff points at the SniffSocket owned inside socket's wrapper and is valid only while socket
// lives.
struct Dialed {
  SniffSocket* sniff = nullptr;
  std::shared_ptr<quic::DatagramSocket> socket;
  std::unique_ptr<quic::Connection> conn;
};

// SniffSocket sits under the cipher wrapper, so it counts the datagrams as they leave, after
// wrapping. A 10 s context caps the dial beyond the 5 s handshake timeout.
Dialed DialNode(const QuicNode& node, std::string_view key) {
  Dialed d;
  auto sniff = std::make_unique<SniffSocket>(quic::UdpSocket::Bind("127.0.0.1", 0).value());
  d.sniff = sniff.get();
  d.socket = tunnelcore::cipher::NewQuicCipherConn(std::move(sniff), key);
  quic::Options o;
  o.alpn = {"h3", "h2", "http/1.1"};
  o.server_name = "localhost";
  o.extra_trust_anchor_pems = {testing_fixtures::SharedTestCa().CertPem()};
  o.handshake_timeout = 5s;
  auto ctx = tunnelcore::Context::WithTimeout(tunnelcore::Context::Background(), 10s);
  auto conn = quic::Dial(d.socket, node.Address(), o, ctx);
  EXPECT_TRUE(conn) << conn.error().Text();
  if (conn) d.conn = std::move(*conn);
  return d;
}

// No option is cleared, so the node runs with its defaults, which the wrapped dial with the
// default key has to match.
std::unique_ptr<QuicNode> StartInteropNode() {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  auto node = QuicNode::Start(o);
  EXPECT_TRUE(node) << node.error().Text();
  return node ? std::move(*node) : nullptr;
}

TEST(QuicClientInteropTest, EchoesOverTheWrapperWithoutShowingTheVersion) {
  auto node = StartInteropNode();
  ASSERT_TRUE(node);
  auto d = DialNode(*node, tunnelcore::cipher::DefaultObfuscationKey);
  ASSERT_TRUE(d.conn);
  auto ctx = tunnelcore::Context::WithTimeout(tunnelcore::Context::Background(), 10s);
  auto stream = d.conn->OpenStreamSync(ctx);
  ASSERT_TRUE(stream) << stream.error().Text();
  std::vector<std::byte> data(100000);
  // Byte i is i*13 truncated to a byte, so misplaced data changes the content.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 13);
  ASSERT_TRUE(tunnelcore::WriteAll(**stream, data));
  ASSERT_TRUE((*stream)->CloseWrite());
  std::vector<std::byte> back(data.size());
  ASSERT_TRUE(tunnelcore::ReadFull(**stream, back));
  EXPECT_EQ(back, data);

  d.conn->CloseWithError(0, "close");
  ASSERT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return !s.closes_received.empty(); }, 5s));
  auto seen = node->Stats().closes_received.at(0);
  EXPECT_TRUE(seen.application);
  EXPECT_EQ(seen.code, 0u);
  EXPECT_EQ(seen.reason, "close");
  EXPECT_GT(d.sniff->Written(), 0);
  // Bytes were sent, yet none showed the QUIC version in clear.
  EXPECT_EQ(d.sniff->VersionInClear(), 0);
}

TEST(QuicClientInteropTest, WrongKeyNeverCompletesAHandshake) {
  auto node = StartInteropNode();
  ASSERT_TRUE(node);
  auto sniff = std::make_unique<SniffSocket>(quic::UdpSocket::Bind("127.0.0.1", 0).value());
  std::shared_ptr<quic::DatagramSocket> socket =
      tunnelcore::cipher::NewQuicCipherConn(std::move(sniff), "not the node's key");
  quic::Options o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  o.extra_trust_anchor_pems = {testing_fixtures::SharedTestCa().CertPem()};
  // A short handshake timeout, since a wrong key cannot complete a handshake.
  o.handshake_timeout = 500ms;
  auto conn = quic::Dial(socket, node->Address(), o,
                         tunnelcore::Context::WithTimeout(tunnelcore::Context::Background(), 5s));
  EXPECT_FALSE(conn);
  // The node finished no handshake at all, not merely one this client failed to see.
  EXPECT_EQ(node->Stats().handshakes_completed, 0u);
}

}  // namespace
}  // namespace testnode
