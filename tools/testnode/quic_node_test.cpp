#include "tools/testnode/quic_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/cipher/quic_cipher.h"
#include "testing/test_ca.h"
#include "tools/testnode/quic_ngtcp2_client.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

const std::string kBuiltIn(tunnelcore::cipher::DefaultObfuscationKey);

Bytes Text(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return Bytes(b.begin(), b.end());
}

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::byte>(x >> 24);
  }
  return b;
}

QuicNodeOptions NodeOptions() {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  return o;
}

Ngtcp2ClientOptions ClientOptions(const QuicNode& node) {
  Ngtcp2ClientOptions o;
  o.server = node.Address();
  o.ca_pem = testing_fixtures::SharedTestCa().CertPem();
  o.obfuscation_key = kBuiltIn;
  return o;
}

std::unique_ptr<QuicNode> StartNode(QuicNodeOptions o = NodeOptions()) {
  auto node = QuicNode::Start(std::move(o));
  EXPECT_TRUE(node) << node.error().Text();
  return node ? std::move(*node) : nullptr;
}

std::unique_ptr<Ngtcp2Client> Dial(const Ngtcp2ClientOptions& o) {
  auto c = Ngtcp2Client::Connect(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// The client's handshake ends a moment before the node's (the client's Finished is in flight).
void WaitForHandshake(const QuicNode& node) {
  ASSERT_TRUE(node.WaitFor([](const QuicNodeStats& s) { return s.handshakes_completed >= 1; }, 5s));
}

// Sends data on a new stream and returns what came back before the node's FIN. Writes from a
// thread of its own so that both directions flow at once.
Bytes Echo(Ngtcp2Client& client, const Bytes& data) {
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
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Stats().alpn, "h3");
  EXPECT_EQ(Echo(*client, Text("hello node")), Text("hello node"));

  ASSERT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return s.stream_bytes_sent == 10; }, 5s));
  auto stats = node->Stats();
  EXPECT_EQ(stats.handshakes_completed, 1u);
  EXPECT_EQ(stats.alpn_selected, std::vector<std::string>{"h3"});
  EXPECT_EQ(stats.streams_opened_by_client, 1u);
  EXPECT_EQ(stats.stream_bytes_received, 10u);
  EXPECT_EQ(stats.connections_active, 1u);
}

TEST(QuicNodeTest, RefusesAClientWithoutAnAcceptedProtocol) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto o = ClientOptions(*node);
  o.alpn = {"h2", "http/1.1"};
  o.handshake_timeout = 2s;
  EXPECT_FALSE(Ngtcp2Client::Connect(o));
  EXPECT_EQ(node->Stats().handshakes_completed, 0u);
}

TEST(QuicNodeTest, ClientRejectsACertificateForAnotherName) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto o = ClientOptions(*node);
  o.server_name = "other.example";
  o.handshake_timeout = 2s;
  EXPECT_FALSE(Ngtcp2Client::Connect(o));
}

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
    co.handshake_timeout = 500ms;
    auto client = Ngtcp2Client::Connect(co);
    EXPECT_EQ(client.has_value(), c.connects)
        << c.node_key.value_or("(none)") << " / " << c.client_key.value_or("(none)");
    if (client) {
      EXPECT_EQ(Echo(**client, Text("x")), Text("x"));
    }
    EXPECT_EQ(node->Stats().handshakes_completed, c.connects ? 1u : 0u);
  }
}

// Forwards datagrams between one client and the node and looks at what the client sends.
class SniffingRelay {
 public:
  explicit SniffingRelay(quic::UdpAddress node) : node_(node) {
    client_side_ = quic::UdpSocket::Bind("127.0.0.1", 0).value();
    node_side_ = quic::UdpSocket::Bind("127.0.0.1", 0).value();
    thread_ = std::thread([this] { Run(); });
  }
  ~SniffingRelay() {
    stop_.store(true);
    client_side_->Close();
    node_side_->Close();
    thread_.join();
  }
  quic::UdpAddress Address() const { return client_side_->LocalAddr(); }
  // Datagrams from the client whose bytes 1 to 4 read as QUIC version 1.
  int VersionInClear() const { return version_in_clear_.load(); }
  int Seen() const { return seen_.load(); }

 private:
  void Run() {
    std::vector<std::byte> buf(2048);
    std::optional<quic::UdpAddress> client;
    std::thread back([&] {
      std::vector<std::byte> b(2048);
      quic::UdpAddress from;
      while (!stop_.load()) {
        auto n = node_side_->ReadFrom(b, from);
        if (!n) break;
        std::optional<quic::UdpAddress> to;
        {
          std::lock_guard lock(mu_);
          to = client_addr_;
        }
        if (to) (void)client_side_->WriteTo(std::span(b).first(*n), *to);
      }
    });
    quic::UdpAddress from;
    while (!stop_.load()) {
      auto n = client_side_->ReadFrom(buf, from);
      if (!n) break;
      {
        std::lock_guard lock(mu_);
        client_addr_ = from;
      }
      ++seen_;
      const auto* d = reinterpret_cast<const std::uint8_t*>(buf.data());
      if (*n >= 5 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 1) ++version_in_clear_;
      (void)node_side_->WriteTo(std::span(buf).first(*n), node_);
    }
    back.join();
  }

  quic::UdpAddress node_;
  std::unique_ptr<quic::UdpSocket> client_side_, node_side_;
  std::mutex mu_;
  std::optional<quic::UdpAddress> client_addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0}, version_in_clear_{0};
  std::thread thread_;
};

TEST(QuicNodeTest, ObfuscatedClientNeverShowsTheVersionInClear) {
  for (bool obfuscate : {true, false}) {
    auto o = NodeOptions();
    if (!obfuscate) o.obfuscation_key.reset();
    auto node = StartNode(o);
    ASSERT_TRUE(node);
    SniffingRelay relay(node->Address());
    auto co = ClientOptions(*node);
    co.server = relay.Address();
    if (!obfuscate) co.obfuscation_key.reset();
    auto client = Dial(co);
    ASSERT_TRUE(client);
    EXPECT_EQ(Echo(*client, Pattern(5000, 1)), Pattern(5000, 1));
    EXPECT_GT(relay.Seen(), 0);
    // The plain run proves the check sees long headers when they are there.
    if (obfuscate) {
      EXPECT_EQ(relay.VersionInClear(), 0);
    } else {
      EXPECT_GT(relay.VersionInClear(), 0);
    }
  }
}

TEST(QuicNodeTest, RetryComesFirstWhenAsked) {
  auto o = NodeOptions();
  o.send_retry = true;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Stats().retry_received);
  EXPECT_EQ(Echo(*client, Text("after retry")), Text("after retry"));
  EXPECT_EQ(node->Stats().retries_sent, 1u);
  EXPECT_EQ(node->Stats().handshakes_completed, 1u);
}

TEST(QuicNodeTest, LimitsOpenStreamsAndMakesRoomWhenOneCloses) {
  auto o = NodeOptions();
  o.max_streams_bidi = 2;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  auto a = client->OpenStream();
  auto b = client->OpenStream();
  ASSERT_TRUE(a && b);
  auto c = client->OpenStream();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "stream limit reached");

  ASSERT_TRUE(client->Write(*a, Text("one"), true));
  EXPECT_EQ(client->ReadToEnd(*a, 5s).value(), Text("one"));
  tunnelcore::Result<std::int64_t> next = std::unexpected(tunnelcore::Error("not yet"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!next && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    next = client->OpenStream();
  }
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE(client->Write(*next, Text("three"), true));
  EXPECT_EQ(client->ReadToEnd(*next, 5s).value(), Text("three"));
}

TEST(QuicNodeTest, InitiatesAKeyUpdateAndTheTransferSurvives) {
  auto o = NodeOptions();
  o.key_update_after_bytes = 64 * 1024;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  auto before = client->Stats().key_updates;
  const Bytes data = Pattern(2 << 20, 2);
  EXPECT_EQ(Echo(*client, data), data);
  EXPECT_EQ(node->Stats().key_updates_initiated, 1u);
  EXPECT_GT(client->Stats().key_updates, before);
}

TEST(QuicNodeTest, AnswersAKeyUpdateOfTheClient) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_EQ(Echo(*client, Text("confirm")), Text("confirm"));
  ASSERT_TRUE(client->InitiateKeyUpdate());
  EXPECT_EQ(Echo(*client, Pattern(300000, 3)), Pattern(300000, 3));
}

TEST(QuicNodeTest, RecordsTheClientsCloseCodeAndReason) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_EQ(Echo(*client, Text("bye")), Text("bye"));
  client->Close(0, "reconnect");
  ASSERT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return !s.closes_received.empty(); }, 5s));
  auto stats = node->Stats();
  ASSERT_EQ(stats.closes_received.size(), 1u);
  EXPECT_TRUE(stats.closes_received[0].application);
  EXPECT_EQ(stats.closes_received[0].code, 0u);
  EXPECT_EQ(stats.closes_received[0].reason, "reconnect");
  EXPECT_TRUE(node->WaitFor([](const QuicNodeStats& s) { return s.connections_active == 0; }, 5s));
}

TEST(QuicNodeTest, ClosesConnectionsWithAnApplicationCode) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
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
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  node->SetSilent(true);
  auto id = client->OpenStream().value();
  ASSERT_TRUE(client->Write(id, Text("anyone?"), true));
  auto r = client->Read(id, 100, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(node->Stats().stream_bytes_received, 0u);
  node->SetSilent(false);
  EXPECT_EQ(client->ReadToEnd(id, 8s).value(), Text("anyone?"));
}

TEST(QuicNodeTest, OpensAStreamTowardTheClient) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  WaitForHandshake(*node);
  EXPECT_EQ(node->OpenStreamToClient(Text("greetings")), 1u);
  auto first = client->Read(1, 100, 5s);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, Text("greetings"));
  auto peer = client->Stats().peer_streams;
  EXPECT_EQ(peer, std::vector<std::int64_t>{1});
  EXPECT_EQ(node->Stats().streams_opened_to_client, 1u);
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
      stream.Write(Text("index " + std::to_string(index_)));
      stream.Finish();
    }

   private:
    std::size_t index_;
  };
  auto o = NodeOptions();
  o.handler = [&](const QuicStreamInfo& info) -> std::unique_ptr<QuicStreamHandler> {
    std::lock_guard lock(seen.mu);
    seen.infos.push_back(info);
    return std::make_unique<IndexHandler>(info.index);
  };
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  EXPECT_EQ(Echo(*client, Text("a")), Text("index 0"));
  EXPECT_EQ(Echo(*client, Text("b")), Text("index 1"));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.infos.size(), 2u);
  EXPECT_EQ(seen.infos[0].connection, seen.infos[1].connection);
  EXPECT_TRUE(seen.infos[1].opened_by_client);
}

TEST(QuicNodeTest, ServesSeveralConnectionsAtOnce) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  constexpr int kClients = 4;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto client = Dial(ClientOptions(*node));
      if (!client) return;
      const Bytes data = Pattern(1 << 20, 10 + i);
      if (Echo(*client, data) == data && Echo(*client, Text("again")) == Text("again")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(node->Stats().handshakes_completed, static_cast<std::uint64_t>(kClients));
}

TEST(QuicNodeTest, CarriesALargeTransferBothWays) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto client = Dial(ClientOptions(*node));
  ASSERT_TRUE(client);
  const Bytes data = Pattern(32 << 20, 4);
  EXPECT_TRUE(Echo(*client, data) == data);
}

}  // namespace
}  // namespace testnode
