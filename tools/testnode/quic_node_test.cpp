#include "testnode/quic_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/cipher/quic_cipher.h"
#include "testing/test_ca.h"
#include "testnode/quic_ngtcp2_client.h"
#include "testnode/quic_sniff_socket.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

const std::string kBuiltIn(tunnelcore::cipher::DefaultObfuscationKey);

Bytes NodeText(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return Bytes(b.begin(), b.end());
}

// Deterministic bytes from seed, each taken from the top 8 bits of a linear congruential step.
// Different seeds give different payloads, so a mix-up between streams or clients shows as a
// mismatch.
Bytes NodePattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::byte>(x >> 24);
  }
  return b;
}

// The certificate is issued for localhost, which the client checks unless server_name overrides
// it.
QuicNodeOptions NodeOptions() {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  return o;
}

// Trusts the shared CA and uses the built-in key. The tests that keep the node's default key
// connect with it.
Ngtcp2ClientOptions ClientOptions(const QuicNode& node) {
  Ngtcp2ClientOptions o;
  o.server = node.Address();
  o.ca_pem = testing_fixtures::SharedTestCa().CertPem();
  o.obfuscation_key = kBuiltIn;
  return o;
}

// On failure it records a test failure and returns null, so callers assert on the result.
std::unique_ptr<QuicNode> StartNode(QuicNodeOptions o = NodeOptions()) {
  auto node = QuicNode::Start(std::move(o));
  EXPECT_TRUE(node) << node.error().Text();
  return node ? std::move(*node) : nullptr;
}

std::unique_ptr<Ngtcp2Client> DialNode(const Ngtcp2ClientOptions& o) {
  auto c = Ngtcp2Client::Connect(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// The node publishes what it saw once per turn of its loop, so a test waits for it.
std::function<bool(const QuicNodeStats&)> HandshakesAre(std::uint64_t n) {
  // Exact equality, so an extra handshake also fails the wait.
  return [n](const QuicNodeStats& s) { return s.handshakes_completed == n; };
}

// The client's handshake ends a moment before the node's (the client's Finished is in flight).
void WaitForHandshake(const QuicNode& node) {
  ASSERT_TRUE(node.WaitFor([](const QuicNodeStats& s) { return s.handshakes_completed >= 1; }, 5s));
}

// Sends data on a new stream and returns what came back before the node's FIN. Writes from a
// thread of its own so that both directions flow at once.
Bytes Echo(Ngtcp2Client& client, const Bytes& data) {
  // Passing true to Write ends the stream after the data, which ends the node's echo too.
  auto id = client.OpenStream();
  EXPECT_TRUE(id) << id.error().Text();
  if (!id) return {};
  std::thread writer([&] { EXPECT_TRUE(client.Write(*id, data, true)); });
  auto back = client.ReadToEnd(*id, 20s);
  writer.join();
  EXPECT_TRUE(back) << back.error().Text();
  return back.value_or(Bytes{});
}

TEST(QuicNodeTest, HandshakeSelectsH3AndEchoesAStream) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Stats().alpn, "h3");
  EXPECT_EQ(Echo(*client, NodeText("hello node")), NodeText("hello node"));

  // 10 is the length of "hello node". The count is awaited because the client can read the echo
  // before the node publishes it.
  ASSERT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return s.stream_bytes_sent == 10; }, 5s));
  auto stats = node->Stats();
  EXPECT_EQ(stats.handshakes_completed, 1u);
  EXPECT_EQ(stats.alpn_selected, std::vector<std::string>{"h3"});
  EXPECT_EQ(stats.streams_opened_by_client, 1u);
  EXPECT_EQ(stats.stream_bytes_received, 10u);
  EXPECT_EQ(stats.connections_active, 1u);
}

// The client offers no protocol the node accepts, so the handshake fails. The count is read
// without waiting since it must stay 0.
TEST(QuicNodeTest, RefusesAClientWithoutAnAcceptedProtocol) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto o = ClientOptions(*node);
  o.alpn = {"h2", "http/1.1"};
  o.handshake_timeout = 2s;
  EXPECT_FALSE(Ngtcp2Client::Connect(o));
  EXPECT_EQ(node->Stats().handshakes_completed, 0u);
}

// Only the client's name check fails here; the node is set up as usual.
TEST(QuicNodeTest, ClientRejectsACertificateForAnotherName) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto o = ClientOptions(*node);
  o.server_name = "other.example";
  o.handshake_timeout = 2s;
  EXPECT_FALSE(Ngtcp2Client::Connect(o));
}

// Equal keys, a custom one, or no key on either side connect. A wrong key, or a key on one side
// only, does not. Failing cases use a short timeout.
TEST(QuicNodeTest, ObfuscationKeysMustMatch) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> node_key, client_key;
    bool connects;
  } cases[] = {
      {kBuiltIn, kBuiltIn, true}, {std::string("node-7"), std::string("node-7"), true},
      {none, none, true},         {kBuiltIn, std::string("wrong key"), false},
      {kBuiltIn, none, false},    {none, kBuiltIn, false},
  };
  for (const auto& c : cases) {
    auto o = NodeOptions();
    o.obfuscation_key = c.node_key;
    auto node = StartNode(o);
    ASSERT_TRUE(node);
    auto co = ClientOptions(*node);
    co.obfuscation_key = c.client_key;
    co.handshake_timeout = c.connects ? 5s : 500ms;
    auto client = Ngtcp2Client::Connect(co);
    EXPECT_EQ(client.has_value(), c.connects)
        << c.node_key.value_or("(none)") << " / " << c.client_key.value_or("(none)");
    if (client) {
      EXPECT_EQ(Echo(**client, NodeText("x")), NodeText("x"));
    }
    if (c.connects) {
      // The node's count lags the client, so it is awaited.
      EXPECT_TRUE(node->WaitFor(HandshakesAre(1), 5s));
    } else {
      EXPECT_EQ(node->Stats().handshakes_completed, 0u);
    }
  }
}

// Forwards datagrams between one client and the node. What goes toward the node is written
// through a sniffing socket, optionally under the obfuscation wrapper (which then also undoes the
// node's answers).
class SniffingRelay {
 public:
  // Both threads start at once. The client's address is learned from its first datagram, and
  // answers from the node before that are dropped.
  SniffingRelay(quic::UdpAddress node, std::optional<std::string> wrap_key) : node_(node) {
    client_side_ = quic::UdpSocket::Bind("127.0.0.1", 0).value();
    auto sniff = std::make_unique<SniffSocket>(quic::UdpSocket::Bind("127.0.0.1", 0).value());
    sniff_ = sniff.get();
    if (wrap_key) {
      node_side_ = tunnelcore::cipher::NewQuicCipherConn(std::move(sniff), *wrap_key);
    } else {
      node_side_ = std::move(sniff);
    }
    forward_ = std::thread([this] { Forward(); });
    backward_ = std::thread([this] { Backward(); });
  }
  // Closing both sockets makes the blocked ReadFrom calls fail, so both threads return before the
  // joins.
  ~SniffingRelay() {
    client_side_->Close();
    node_side_->Close();
    forward_.join();
    backward_.join();
  }
  quic::UdpAddress Address() const { return client_side_->LocalAddr(); }
  int Written() const { return sniff_->Written(); }
  int VersionInClear() const { return sniff_->VersionInClear(); }
  // The largest datagram the node sent.
  std::size_t LargestFromNode() const { return largest_from_node_.load(); }

 private:
  void Forward() {
    std::vector<std::byte> buf(2048);
    quic::UdpAddress from;
    for (;;) {
      auto n = client_side_->ReadFrom(buf, from);
      if (!n) return;
      {
        std::lock_guard lock(mu_);
        client_ = from;
      }
      (void)node_side_->WriteTo(std::span(buf).first(*n), node_);
    }
  }
  void Backward() {
    std::vector<std::byte> buf(2048);
    quic::UdpAddress from;
    for (;;) {
      auto n = node_side_->ReadFrom(buf, from);
      if (!n) return;
      // Sizes are read after unwrapping, since node_side_ returns plain datagrams.
      if (*n > largest_from_node_.load()) largest_from_node_.store(*n);
      std::optional<quic::UdpAddress> to;
      {
        std::lock_guard lock(mu_);
        to = client_;
      }
      if (to) (void)client_side_->WriteTo(std::span(buf).first(*n), *to);
    }
  }

  quic::UdpAddress node_;
  std::unique_ptr<quic::UdpSocket> client_side_;
  std::unique_ptr<quic::DatagramSocket> node_side_;
  SniffSocket* sniff_;
  std::mutex mu_;
  std::optional<quic::UdpAddress> client_;
  std::atomic<std::size_t> largest_from_node_{0};
  std::thread forward_, backward_;
};

TEST(QuicNodeTest, NoObfuscatedDatagramShowsTheVersionInClear) {
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::optional<std::string> client_key, relay_key, node_key;
    bool clear;
  } cases[] = {
      // An ngtcp2 client over the wrapper, as our client will sit on it.
      {"through the wrapper", none, kBuiltIn, kBuiltIn, false},
      {"obfuscating client", kBuiltIn, none, kBuiltIn, false},
      // Plain QUIC proves the check sees long headers when they are there.
      {"plain", none, none, none, true},
  };
  for (const auto& c : cases) {
    auto o = NodeOptions();
    o.obfuscation_key = c.node_key;
    auto node = StartNode(o);
    ASSERT_TRUE(node);
    SniffingRelay relay(node->Address(), c.relay_key);
    auto co = ClientOptions(*node);
    co.server = relay.Address();
    co.obfuscation_key = c.client_key;
    auto client = DialNode(co);
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(Echo(*client, NodePattern(5000, 1)), NodePattern(5000, 1)) << c.name;
    EXPECT_GT(relay.Written(), 0) << c.name;
    EXPECT_EQ(relay.VersionInClear() > 0, c.clear) << c.name;
  }
}

TEST(QuicNodeTest, PacketsGrowPastTheMinimumSizeOnceAPathProbeIsAnswered) {
  auto o = NodeOptions();
  o.obfuscation_key = std::nullopt;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  SniffingRelay relay(node->Address(), std::nullopt);
  auto co = ClientOptions(*node);
  co.server = relay.Address();
  co.obfuscation_key = std::nullopt;
  auto client = DialNode(co);
  ASSERT_TRUE(client);
  // 1 MiB gives the node enough to send that it fills full-sized packets.
  const Bytes data = NodePattern(1 << 20, 7);
  EXPECT_TRUE(Echo(*client, data) == data);
  // 1200 bytes is the size every path must carry; loopback carries the largest the client takes.
  EXPECT_GT(relay.LargestFromNode(), 1200u);
}

TEST(QuicNodeTest, RetryComesFirstWhenAsked) {
  auto o = NodeOptions();
  o.send_retry = true;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Stats().retry_received);
  EXPECT_EQ(Echo(*client, NodeText("after retry")), NodeText("after retry"));
  // Exactly 1: the second Initial carries a valid token, so no second Retry follows.
  EXPECT_EQ(node->Stats().retries_sent, 1u);
  EXPECT_TRUE(node->WaitFor(HandshakesAre(1), 5s));
}

TEST(QuicNodeTest, LimitsOpenStreamsAndMakesRoomWhenOneCloses) {
  auto o = NodeOptions();
  o.max_streams_bidi = 2;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  auto a = client->OpenStream();
  auto b = client->OpenStream();
  ASSERT_TRUE(a && b);
  auto c = client->OpenStream();
  // With a limit of 2 the third open fails on the client side.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "stream limit reached");

  ASSERT_TRUE(client->Write(*a, NodeText("one"), true));
  EXPECT_EQ(client->ReadToEnd(*a, 5s).value(), NodeText("one"));
  // The node grants the new stream only when stream a closes, and that grant reaches the client a
  // little later, so the test polls.
  tunnelcore::Result<std::int64_t> next = std::unexpected(tunnelcore::Error("not yet"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!next && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    next = client->OpenStream();
  }
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE(client->Write(*next, NodeText("three"), true));
  EXPECT_EQ(client->ReadToEnd(*next, 5s).value(), NodeText("three"));
}

TEST(QuicNodeTest, InitiatesAKeyUpdateAndTheTransferSurvives) {
  auto o = NodeOptions();
  // 64 KiB is crossed early in the 2 MiB transfer, and the node starts exactly one update.
  o.key_update_after_bytes = 64 * 1024;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  auto before = client->Stats().key_updates;
  const Bytes data = NodePattern(2 << 20, 2);
  EXPECT_EQ(Echo(*client, data), data);
  EXPECT_TRUE(
      node->WaitFor([](const QuicNodeStats& s) { return s.key_updates_initiated == 1; }, 5s));
  EXPECT_GT(client->Stats().key_updates, before);
}

TEST(QuicNodeTest, AnswersAKeyUpdateOfTheClient) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  // The first echo makes sure the connection works before the client changes keys.
  EXPECT_EQ(Echo(*client, NodeText("confirm")), NodeText("confirm"));
  ASSERT_TRUE(client->InitiateKeyUpdate());
  EXPECT_EQ(Echo(*client, NodePattern(300000, 3)), NodePattern(300000, 3));
}

TEST(QuicNodeTest, RecordsTheClientsCloseCodeAndReason) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_EQ(Echo(*client, NodeText("bye")), NodeText("bye"));
  client->Close(0, "reconnect");
  ASSERT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return !s.closes_received.empty(); }, 5s));
  auto stats = node->Stats();
  ASSERT_EQ(stats.closes_received.size(), 1u);
  EXPECT_TRUE(stats.closes_received[0].application);
  EXPECT_EQ(stats.closes_received[0].code, 0u);
  EXPECT_EQ(stats.closes_received[0].reason, "reconnect");
  // The node drops the connection on seeing the peer's close, so the active count falls to 0.
  EXPECT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return s.connections_active == 0; }, 5s));
}

TEST(QuicNodeTest, ClosesConnectionsWithAnApplicationCode) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  // The node's handshake must be done, or the node's close could reach the client in the
  // handshake's transport form.
  WaitForHandshake(*node);
  node->CloseConnections(7, "node going away");
  ASSERT_TRUE(client->WaitClosed(5s));
  auto seen = client->Stats().close_received.value();
  EXPECT_TRUE(seen.application);
  EXPECT_EQ(seen.code, 7u);
  EXPECT_EQ(seen.reason, "node going away");
  EXPECT_FALSE(client->OpenStream());
}

TEST(QuicNodeTest, SilenceDropsEverythingUntilLifted) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  node->SetSilent(true);
  auto id = client->OpenStream().value();
  ASSERT_TRUE(client->Write(id, NodeText("anyone?"), true));
  auto r = client->Read(id, 100, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  // Zero shows the node never read the datagrams while silent.
  EXPECT_EQ(node->Stats().stream_bytes_received, 0u);
  node->SetSilent(false);
  // After silence lifts, the client's resends carry the data and the echo comes back.
  EXPECT_EQ(client->ReadToEnd(id, 8s).value(), NodeText("anyone?"));
}

// A stream reset while its packets are lost: those bytes stay with ngtcp2 until it is done with
// them (it may still send them again), and the connection carries on.
TEST(QuicNodeTest, ResetsAStreamWhoseBytesAreStillInFlight) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  WaitForHandshake(*node);
  node->SetSilent(true);
  // The node sends 1 MiB while silent, so those packets are lost.
  ASSERT_EQ(node->OpenStreamToClient(NodePattern(1 << 20, 3)), 1u);
  ASSERT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return s.stream_bytes_sent > 0; }, 5s));
  // Connection 1 is the first the node accepts, and stream 1 its first node-initiated
  // bidirectional stream.
  node->PostToStream(1, 1, [](QuicNodeStream& s) { s.Reset(9); });
  // Posted tasks run in order, so silence lifts only after the reset.
  node->Post([&] { node->SetSilent(false); });
  tunnelcore::Result<Bytes> r;
  do {
    // Reads until the stream fails, which must be from the reset.
    r = client->Read(1, 1 << 20, 10s);
  } while (r);
  EXPECT_EQ(r.error().Text(), "stream reset with code 9");
  const Bytes data = NodePattern(256 << 10, 5);
  // A fresh echo shows the connection survived the reset.
  EXPECT_TRUE(Echo(*client, data) == data);
}

TEST(QuicNodeTest, OpensAStreamTowardTheClient) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  WaitForHandshake(*node);
  EXPECT_EQ(node->OpenStreamToClient(NodeText("greetings")), 1u);
  // Stream 1 is the first stream the node opens.
  auto first = client->Read(1, 100, 5s);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, NodeText("greetings"));
  auto peer = client->Stats().peer_streams;
  EXPECT_EQ(peer, std::vector<std::int64_t>{1});
  EXPECT_TRUE(
      node->WaitFor([](const QuicNodeStats& s) { return s.streams_opened_to_client == 1; }, 5s));
}

TEST(QuicNodeTest, RunsThePluggedHandlerPerStream) {
  struct Seen {
    std::mutex mu;
    std::vector<QuicStreamInfo> infos;
  } seen;
  // Answers with the stream's index on the connection, then ends.
  class IndexHandler : public QuicStreamHandler {
   public:
    explicit IndexHandler(std::size_t index) : index_(index) {}
    void OnData(QuicNodeStream& stream, std::span<const std::byte>, bool fin) override {
      if (!fin) return;
      stream.Write(NodeText("index " + std::to_string(index_)));
      stream.Finish();
    }

   private:
    std::size_t index_;
  };
  auto o = NodeOptions();
  // The factory runs on the node's thread and the test reads seen afterwards, hence the mutex.
  o.handler = [&](const QuicStreamInfo& info) -> std::unique_ptr<QuicStreamHandler> {
    std::lock_guard lock(seen.mu);
    seen.infos.push_back(info);
    return std::make_unique<IndexHandler>(info.index);
  };
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  // Each echo opens a new stream on the same connection, so the indexes run 0 then 1.
  EXPECT_EQ(Echo(*client, NodeText("a")), NodeText("index 0"));
  EXPECT_EQ(Echo(*client, NodeText("b")), NodeText("index 1"));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.infos.size(), 2u);
  EXPECT_EQ(seen.infos[0].connection, seen.infos[1].connection);
  EXPECT_TRUE(seen.infos[1].opened_by_client);
}

TEST(QuicNodeTest, AHandlerMayAnswerFromAnotherThread) {
  // Answers after the peer's FIN from a thread of its own, as a handler that dials would.
  class LaterHandler : public QuicStreamHandler {
   public:
    LaterHandler(std::atomic<QuicNode*>& node, std::vector<std::thread>& threads)
        : node_(node), threads_(threads) {}
    void OnData(QuicNodeStream& stream, std::span<const std::byte>, bool fin) override {
      if (!fin) return;
      auto info = stream.Info();
      QuicNode* node = node_.load();
      // The thread answers through PostToStream, since a handler's stream may be touched only on
      // the node's thread.
      threads_.emplace_back([node, info] {
        node->PostToStream(info.connection, info.stream_id, [](QuicNodeStream& s) {
          s.Write(NodeText("later"));
          s.Finish();
        });
      });
    }
    void OnClose(QuicNodeStream&) override { closed_ = true; }
    ~LaterHandler() override { EXPECT_TRUE(closed_); }

   private:
    std::atomic<QuicNode*>& node_;
    std::vector<std::thread>& threads_;  // touched on the node's thread only
    bool closed_ = false;
  };
  std::atomic<QuicNode*> node_ptr{nullptr};
  std::vector<std::thread> threads;
  auto o = NodeOptions();
  o.handler = [&](const QuicStreamInfo&) -> std::unique_ptr<QuicStreamHandler> {
    return std::make_unique<LaterHandler>(node_ptr, threads);
  };
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  // Set before any client dials, so handlers always read a non-null pointer.
  node_ptr = node.get();
  {
    auto client = DialNode(ClientOptions(*node));
    ASSERT_TRUE(client);
    EXPECT_EQ(Echo(*client, NodeText("now")), NodeText("later"));
  }
  // The echo has come back, so every posting thread has finished its post; destroying the node
  // runs OnClose for any stream still kept.
  node.reset();
  for (auto& t : threads) t.join();
}

TEST(QuicNodeTest, ServesSeveralConnectionsAtOnce) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  constexpr int kClients = 4;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    // Each client thread dials its own connection, so the node sees four handshakes.
    threads.emplace_back([&, i] {
      auto client = DialNode(ClientOptions(*node));
      if (!client) return;
      const Bytes data = NodePattern(1 << 20, 10 + i);
      if (Echo(*client, data) == data && Echo(*client, NodeText("again")) == NodeText("again"))
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_TRUE(node->WaitFor(HandshakesAre(kClients), 5s));
}

TEST(QuicNodeTest, CarriesALargeTransferBothWays) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = DialNode(ClientOptions(*node));
  ASSERT_TRUE(client);
  // 16 MiB is well past the node's 4 MiB queue limit, so the echo depends on credit being held
  // back and released as bytes are sent.
  const Bytes data = NodePattern(16 << 20, 4);
  EXPECT_TRUE(Echo(*client, data) == data);
}

}  // namespace
}  // namespace testnode
