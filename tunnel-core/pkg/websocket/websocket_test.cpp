/*
 * Tests the WebSocket code end to end: frame header encoding and decoding, payload masking,
 * message reads and writes over TLS and plain loopback TCP, the close handshake and close codes,
 * URL parsing, proxy selection and dialling through a CONNECT proxy. Most tests build a Pair,
 * which performs a real upgrade between Dial and ServerHandshake on loopback. Where a writer could
 * fill the socket buffers before the reader drains them, writes run on a separate thread so the
 * two cannot block each other.
 */
#include "pkg/websocket/websocket.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "pkg/tcp.h"
#include "pkg/tls/tls_conn.h"
#include "pkg/websocket/dialer.h"
#include "pkg/websocket/handshake.h"
#include "pkg/websocket/proxy.h"
#include "pkg/websocket/url.h"
#include "testing/test_ca.h"
#include "testing/wait_for.h"

namespace tunnelcore::websocket {
namespace {

using namespace std::chrono_literals;

// Views a string's bytes as a payload without copying.
std::span<const std::byte> B(std::string_view s) { return AsBytes(s); }

TEST(FrameTest, HeadersRoundTripAtEveryLengthForm) {
  // The lengths sit on both sides of each length form: up to 125 inline, 126 to 65535 in 16 bits,
  // and larger values in 64 bits.
  for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    for (bool masked : {false, true}) {
      FrameHeader h{false,
                    Opcode::kBinary,
                    masked,
                    {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}},
                    len};
      std::array<std::byte, kMaxHeaderSize> buf;
      std::size_t n = EncodeFrameHeader(h, buf);
      // A truncated header asks for more.
      auto part = DecodeFrameHeader(std::span(buf).first(n - 1));
      // The outer result is an error for a bad frame; an empty inner result means more bytes are
      // needed.
      ASSERT_TRUE(part.has_value());
      EXPECT_FALSE(part->has_value());
      auto d = DecodeFrameHeader(std::span(buf).first(n));
      ASSERT_TRUE(d.has_value() && d->has_value());
      EXPECT_EQ((*d)->size, n);
      EXPECT_EQ((*d)->header.length, len);
      EXPECT_EQ((*d)->header.masked, masked);
      EXPECT_FALSE((*d)->header.fin);
    }
  }
}

TEST(FrameTest, RefusesFramesThatBreakTheProtocol) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {0xC2, 0x00},                             // reserved bit
      {0x83, 0x00},                             // unknown opcode
      {0x09, 0x00},                             // fragmented ping
      {0x89, 0x7E, 0x00, 0x7E},                 // ping longer than 125
      {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},  // 64-bit length with the top bit set
  };
  for (const auto& b : bad) {
    // Each of these must come back as an error, not as a request for more bytes.
    auto d = DecodeFrameHeader(std::as_bytes(std::span(b)));
    EXPECT_FALSE(d.has_value());
  }
}

TEST(FrameTest, MaskIsItsOwnInverseFromAnyOffset) {
  std::string data(1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  const std::array<std::byte, 4> mask{std::byte{0x12}, std::byte{0x34}, std::byte{0x56},
                                      std::byte{0x78}};
  std::string whole = data;
  // Masking in three pieces with running offsets must equal masking all at once, since the offset
  // picks the mask byte.
  ApplyMask(AsWritableBytes(whole), mask, 0);
  std::string pieces = data;
  auto bytes = AsWritableBytes(pieces);
  ApplyMask(bytes.first(3), mask, 0);
  ApplyMask(bytes.subspan(3, 500), mask, 3);
  ApplyMask(bytes.subspan(503), mask, 503);
  EXPECT_EQ(pieces, whole);
  // XORing with the same mask twice gives the original data back.
  ApplyMask(AsWritableBytes(whole), mask, 0);
  EXPECT_EQ(whole, data);
}

// The word-wide mask is the byte-wise one of RFC 6455 at every offset into the payload and every
// length, in place and into another buffer.
TEST(FrameTest, MaskIntoMatchesTheBytewiseMaskAtEveryOffsetAndLength) {
  const std::array<std::byte, 4> mask{std::byte{0xA1}, std::byte{0x02}, std::byte{0x5C},
                                      std::byte{0xF7}};
  std::vector<std::size_t> lengths;
  // Every length up to 70 covers partial words at both ends of the span; the larger lengths cover
  // long runs.
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 1000, 4099, 32768}) lengths.push_back(n);
  // Offsets 0 to 7 start the mask at each of its four bytes twice.
  for (std::uint64_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n : lengths) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << ", length " << n);
      std::vector<std::byte> data(n + 3);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte((i * 37 + offset) & 0xFF);
      // Unaligned on purpose: the source starts one byte in, the destination three.
      const auto from = std::span<const std::byte>(data).subspan(1, n);
      std::vector<std::byte> want(n);
      // The expected bytes follow the byte-wise rule: payload byte i is XORed with mask byte
      // (offset + i) mod 4.
      for (std::size_t i = 0; i < n; ++i) want[i] = from[i] ^ mask[(offset + i) & 3];
      std::vector<std::byte> out(n + 3, std::byte{0xEE});
      MaskInto(from, std::span(out).subspan(3, n), mask, offset);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 3));
      // The byte ahead of the destination must stay untouched.
      EXPECT_EQ(out[0], std::byte{0xEE});
      std::vector<std::byte> in_place(from.begin(), from.end());
      ApplyMask(in_place, mask, offset);
      EXPECT_EQ(in_place, want);
    }
  }
}

// Frames of every length form, shorter and longer than a TLS record and split across records at
// every place, arrive whole both ways (masked from the client, plain from the server), read in
// pieces of any size.
TEST(WebSocketTest, FramesSplitAcrossTlsRecordsArriveWholeBothWays) {
  // Port 0 lets the system pick a free port, which is read back with Port().
  auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  auto server_ctx = *TlsServerContext::Make(pair.cert_pem, pair.key_pem);
  std::shared_ptr<Conn> server_tls;
  // The TLS server handshake runs on its own thread, because the client and server handshakes each
  // wait on the other.
  std::thread accept([&] {
    auto raw = listener->Accept();
    ASSERT_TRUE(raw.has_value());
    auto tls =
        TlsConn::Server(*raw, server_ctx, Clock::now() + testing_fixtures::kLoopbackStepLimit);
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    server_tls = *tls;
  });
  TlsClientConfig cfg;
  cfg.server_name = "localhost";
  cfg.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
  auto raw = DialTcp("127.0.0.1", listener->Port(), testing_fixtures::kLoopbackStepLimit);
  ASSERT_TRUE(raw.has_value());
  auto client_tls = TlsConn::Client(*raw, *TlsClientContext::Make(cfg),
                                    Clock::now() + testing_fixtures::kLoopbackStepLimit);
  accept.join();
  ASSERT_TRUE(client_tls.has_value()) << client_tls.error().Text();
  ASSERT_TRUE(server_tls);
  WebSocket client(*client_tls, Role::kClient);
  WebSocket server(server_tls, Role::kServer);

  // The sizes sit around the 125/126 length forms, the 16 KiB TLS record limit, and 32 KiB and 64
  // KiB, with an empty and a tiny message last.
  const std::vector<std::size_t> sizes = {1,     125,   126,   16370, 16377,  16384, 16385,
                                          32768, 32775, 65535, 65536, 100000, 0,     3};
  auto message = [](std::size_t n, std::size_t k) {
    std::vector<std::byte> m(n);
    // The content also depends on the message index, so a message delivered in the wrong place
    // fails the comparison.
    for (std::size_t i = 0; i < n; ++i) m[i] = std::byte((i * 13 + k * 101) & 0xFF);
    return m;
  };
  for (const bool from_client : {true, false}) {
    WebSocket& writer = from_client ? client : server;
    WebSocket& reader = from_client ? server : client;
    // Pieces of 7 bytes, 4 KiB and 40000 bytes make reads much shorter than, close to, and longer
    // than a TLS record.
    for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{40000}}) {
      SCOPED_TRACE(::testing::Message() << (from_client ? "from the client" : "from the server")
                                        << ", read in pieces of " << piece);
      // Writes run on their own thread because a 100000-byte message can fill the socket buffers
      // before the reader starts, which would block a writer on this thread for good.
      std::thread send([&] {
        for (std::size_t k = 0; k < sizes.size(); ++k) {
          EXPECT_TRUE(writer.WriteMessage(MessageType::kBinary, message(sizes[k], k)));
        }
      });
      std::vector<std::byte> buf(piece);
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        auto type = reader.NextMessage();
        ASSERT_TRUE(type.has_value()) << type.error().Text();
        std::vector<std::byte> got;
        for (;;) {
          IoResult r = reader.ReadMessagePart(buf);
          // Bytes that arrive together with the final result are kept before the error is checked.
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
          if (r.error) {
            ASSERT_TRUE(r.error->IsEndOfData()) << r.error->Text();
            break;
          }
        }
        EXPECT_TRUE(got == message(sizes[k], k)) << "message " << k;
      }
      send.join();
    }
  }
  client.Close();
  server.Close();
}

// A client and a server WebSocket joined over loopback TCP, after a real upgrade.
struct Pair {
  std::shared_ptr<WebSocket> client;
  std::shared_ptr<WebSocket> server;
  UpgradeRequest request;
  // The server handshake runs on a thread so that Dial, on this one, can complete the upgrade
  // against it.
  Pair() {
    auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
    std::thread accept([&] {
      auto conn = listener->Accept();
      ASSERT_TRUE(conn.has_value());
      auto req = ServerHandshake(**conn);
      ASSERT_TRUE(req.has_value()) << req.error().Text();
      request = *req;
      // Bytes the handshake read past the request go to the server WebSocket, so a frame sent
      // right after the upgrade is not lost.
      server = std::make_shared<WebSocket>(*conn, Role::kServer, req->prefetched);
    });
    DialOptions opts;
    // An empty proxy setting keeps any proxy from the environment out of the loopback dial.
    opts.proxy = {};
    auto ws = Dial("ws://127.0.0.1:" + std::to_string(listener->Port()) + "/path?q=1", opts);
    accept.join();
    EXPECT_TRUE(ws.has_value()) << ws.error().Text();
    client = *ws;
  }
};

TEST(WebSocketTest, UpgradeSendsOnlyTheUpgradeHeaders) {
  Pair p;
  // The path and query of the dialled URL arrive as the request target.
  EXPECT_EQ(p.request.target, "/path?q=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : p.request.headers) names.push_back(name);
  // Exactly this list of header names is expected, so Dial adds no others.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
}

TEST(WebSocketTest, CarriesTextThatIsNotUtf8FragmentsAndAnswersPings) {
  Pair p;
  // These bytes are not valid UTF-8, yet they are sent as text; the reader must not validate them.
  const std::string not_utf8("\xff\xfe\x00\x80", 4);
  ASSERT_TRUE(p.server->WritePing(B("hi")).has_value());
  // Fragments of one byte give one text frame and three continuations, with the ping ahead of
  // them.
  ASSERT_TRUE(p.server->WriteFragmented(MessageType::kText, B(not_utf8), 1).has_value());
  // A zero-length message must still arrive as a message of its own.
  ASSERT_TRUE(p.server->WriteMessage(MessageType::kBinary, {}).has_value());
  // ReadMessage meets the ping first; NextDataFrame answers it with a pong and goes on to the text
  // frames.
  auto m = p.client->ReadMessage(1 << 20);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->first, MessageType::kText);
  EXPECT_EQ(m->second, not_utf8);
  auto empty = p.client->ReadMessage(1 << 20);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->first, MessageType::kBinary);
  EXPECT_EQ(empty->second, "");

  // The pong came back before the client's own message, through the same lock.
  ASSERT_TRUE(p.client->WriteMessage(MessageType::kBinary, B("after")).has_value());
  auto got = p.server->ReadMessage(100);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->second, "after");
}

TEST(WebSocketTest, MessagesWrittenTogetherArriveEachAsItsOwnMessage) {
  Pair p;
  // These sizes put the 125/126 and 65535/65536 length forms and an empty message side by side in
  // one write.
  const std::vector<std::size_t> sizes = {32768, 1, 0, 125, 126, 65536, 32768, 7};
  std::vector<std::string> messages;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::string m(sizes[k], '\0');
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>((i * 7 + k * 53) & 0xFF);
    messages.push_back(std::move(m));
  }
  std::vector<std::span<const std::byte>> parts;
  for (const auto& m : messages) parts.push_back(B(m));
  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "from the client (masked)" : "from the server");
    WebSocket& writer = from_client ? *p.client : *p.server;
    WebSocket& reader = from_client ? *p.server : *p.client;
    // All the messages go out in one write, which may exceed the socket buffers, so the sender
    // runs on a thread while the reader drains.
    std::thread send([&] {
      EXPECT_TRUE(writer.WriteMessages(MessageType::kBinary, parts).has_value());
      EXPECT_TRUE(writer.WriteMessage(MessageType::kText, B("after")).has_value());
    });
    for (std::size_t k = 0; k < messages.size(); ++k) {
      auto m = reader.ReadMessage(1 << 20);
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_EQ(m->first, MessageType::kBinary);
      // Each message must come out whole and separate, even though all were written as one block.
      EXPECT_TRUE(m->second == messages[k]) << "message " << k;
    }
    // A message written after the batch must follow it, not be mixed into it.
    auto after = reader.ReadMessage(100);
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    EXPECT_EQ(after->first, MessageType::kText);
    EXPECT_EQ(after->second, "after");
    send.join();
  }
  // After our close nothing more goes out, together or not.
  ASSERT_TRUE(p.client->WriteClose(kCloseNormal).has_value());
  // WriteClose set close_sent_, so even a batch is refused.
  EXPECT_FALSE(p.client->WriteMessages(MessageType::kBinary, parts).has_value());
}

// Buffered tells whether the next read can start on bytes already taken from the connection.
TEST(WebSocketTest, BufferedHoldsWhileMessagesThatArrivedTogetherAreRead) {
  Pair p;
  EXPECT_FALSE(p.client->Buffered());
  const std::string first(1000, 'a'), second(2000, 'b');
  const std::vector<std::span<const std::byte>> parts = {B(first), B(second)};
  ASSERT_TRUE(p.server->WriteMessages(MessageType::kBinary, parts).has_value());
  // Both messages are in the client's socket before it reads.
  auto* tcp = dynamic_cast<TcpConn*>(&p.client->NetConn());
  ASSERT_NE(tcp, nullptr);
  // Server frames are unmasked, and lengths 1000 and 2000 use the 16-bit form, so each header is 2
  // + 2 bytes and the total is 3008 bytes.
  const std::size_t both = first.size() + second.size() + 2 * 4;  // two 4-byte headers
  // Waiting until the socket holds both messages lets the first read pull all of them into the
  // read buffer.
  ASSERT_TRUE(testing_fixtures::WaitFor(
      [&] {
        int n = 0;
        return ::ioctl(tcp->NativeHandle(), FIONREAD, &n) == 0 && std::size_t(n) >= both;
      },
      10s));
  auto m = p.client->ReadMessage(1 << 20);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->second, first);
  // The second message already sits in the read buffer.
  EXPECT_TRUE(p.client->Buffered());
  m = p.client->ReadMessage(1 << 20);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->second, second);
  // Reading the second message emptied the buffer.
  EXPECT_FALSE(p.client->Buffered());
}

TEST(WebSocketTest, CloseHandshakeAndCloseCodes) {
  Pair p;
  // The client sends close first; the server's read returns it as an error and echoes it back.
  ASSERT_TRUE(p.client->WriteClose(kCloseNormal).has_value());
  auto at_server = p.server->ReadMessage(100);
  ASSERT_FALSE(at_server.has_value());
  EXPECT_EQ(at_server.error().Text(), "websocket: close 1000 (normal)");
  // The server echoed; the client sees it as the end of its reads.
  auto at_client = p.client->NextMessage();
  ASSERT_FALSE(at_client.has_value());
  EXPECT_EQ(CloseCodeOf(at_client.error()), 1000);
  // The code is found through the cause of a wrapping error.
  EXPECT_EQ(CloseCodeOf(Error::Wrap("x: ", CloseError(1001, "bye"))), 1001);
  // "websocket: closed" does not start with "websocket: close ", so no code is read.
  EXPECT_EQ(CloseCodeOf(Error("websocket: closed")), std::nullopt);
  // A write after the client's own close is refused.
  EXPECT_FALSE(p.client->WriteMessage(MessageType::kBinary, B("late")).has_value());
}

TEST(WebSocketTest, AbruptEndIsAbnormalClosure) {
  Pair p;
  // The server's connection ends without a close frame.
  p.server->Close();
  auto r = p.client->NextMessage();
  ASSERT_FALSE(r.has_value());
  // The client's read turns the end of data, or a reset, into 1006.
  EXPECT_EQ(CloseCodeOf(r.error()), kCloseAbnormal);
}

TEST(WebSocketTest, ReadLimitRefusesALongMessage) {
  Pair p;
  ASSERT_TRUE(p.server->WriteMessage(MessageType::kText, B(std::string(101, 'x'))).has_value());
  // 101 bytes is one over the limit of 100.
  auto r = p.client->ReadMessage(100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket: read limit exceeded");
  // The client's failed read sent close 1009, which the server receives as its close error.
  auto close = p.server->NextMessage();
  ASSERT_FALSE(close.has_value());
  EXPECT_EQ(CloseCodeOf(close.error()), kCloseTooBig);
}

TEST(UrlTest, SplitsWhatTheDialerNeeds) {
  // The scheme is lowercased, the host loses its brackets, the fragment is dropped, and HostPort
  // puts the brackets back.
  auto u = ParseUrl("WSS://[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path_and_query, "/a/b?x=1");
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  auto bare = ParseUrl("ws://node.example");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path_and_query, "/");
  EXPECT_EQ(bare->port, std::nullopt);
  // A port above 65535 is refused.
  EXPECT_FALSE(ParseUrl("ws://h:99999/").has_value());
  EXPECT_FALSE(ParseUrl("not a url").has_value());
}

TEST(ProxyTest, ChoosesByVariableAndHonoursNoProxy) {
  struct Case {
    std::string no_proxy;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> want;
  };
  const std::string h = "http://plain:3128", s = "http://secure:3128";
  // The cases cover the choice by the secure flag, the loopback and localhost bypass, and
  // wildcard, domain-suffix, port-specific, CIDR and IP-literal entries.
  const std::vector<Case> cases = {
      {"", false, "node.example", 80, h},
      {"", true, "node.example", 443, s},
      {"", true, "127.0.0.1", 443, std::nullopt},
      {"", true, "::1", 443, std::nullopt},
      {"", true, "localhost", 443, std::nullopt},
      {"*", true, "node.example", 443, std::nullopt},
      {"example", true, "node.example", 443, std::nullopt},
      {"other.example, .example", true, "a.b.example", 443, std::nullopt},
      {".example", true, "example", 443, s},
      {"node.example:8443", true, "node.example", 443, s},
      {"node.example:443", true, "node.example", 443, std::nullopt},
      {"10.0.0.0/8", true, "10.1.2.3", 443, std::nullopt},
      {"10.0.0.0/8", true, "11.1.2.3", 443, s},
      {"2001:db8::/32", true, "2001:db8::5", 443, std::nullopt},
      {"192.0.2.7", true, "192.0.2.7", 443, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.host);
    ProxyEnv env{h, s, c.no_proxy};
    EXPECT_EQ(ProxyFor(env, c.secure, c.host, c.port), c.want);
  }
  // With no variables set, no proxy is chosen.
  EXPECT_EQ(ProxyFor(ProxyEnv{}, true, "node.example", 443), std::nullopt);
}

TEST(DialTest, WssThroughAConnectProxyVerifiesTheNode) {
  // A one-shot CONNECT proxy on loopback in front of a WSS echo server.
  auto pair = testing_fixtures::SharedTestCa().IssueServer({"node.test"});
  auto server_ctx = *TlsServerContext::Make(pair.cert_pem, pair.key_pem);
  auto node = std::move(*TcpListener::Listen("127.0.0.1", 0));
  auto proxy = std::move(*TcpListener::Listen("127.0.0.1", 0));
  std::string connect_line;
  std::thread proxy_thread([&] {
    auto in = *proxy->Accept();
    std::string head;
    // The proxy reads one byte at a time so that nothing after the CONNECT header is taken from
    // the tunnel.
    std::byte c[1];
    while (!head.ends_with("\r\n\r\n") && in->Read(c).ok()) head.push_back(char(c[0]));
    connect_line = head.substr(0, head.find("\r\n"));
    auto out = *DialTcp("127.0.0.1", node->Port(), testing_fixtures::kLoopbackStepLimit);
    (void)WriteAll(*in, B("HTTP/1.1 200 Connection established\r\n\r\n"));
    // This thread pumps client to node while the outer one pumps node to client. When either
    // direction ends, it closes the far side, which ends the other pump.
    std::thread up([&] {
      std::array<std::byte, 4096> buf;
      for (IoResult r; (r = in->Read(buf)).ok();)
        (void)WriteAll(*out, std::span(buf).first(r.count));
      out->Close();
    });
    std::array<std::byte, 4096> buf;
    for (IoResult r; (r = out->Read(buf)).ok();) (void)WriteAll(*in, std::span(buf).first(r.count));
    in->Close();
    up.join();
  });
  std::thread node_thread([&] {
    auto raw = *node->Accept();
    auto tls =
        TlsConn::Server(raw, server_ctx, Clock::now() + testing_fixtures::kLoopbackStepLimit);
    ASSERT_TRUE(tls.has_value());
    auto req = ServerHandshake(**tls);
    ASSERT_TRUE(req.has_value());
    // The node's WebSocket starts on the bytes its handshake read ahead.
    WebSocket ws(*tls, Role::kServer, req->prefetched);
    auto m = ws.ReadMessage(100);
    ASSERT_TRUE(m.has_value());
    (void)ws.WriteMessage(MessageType::kBinary, B(m->second));
    (void)ws.ReadMessage(100);  // until the client's close
    ws.Close();
  });

  TlsClientConfig cfg;
  cfg.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
  DialOptions opts;
  opts.tls = *TlsClientContext::Make(cfg);
  // "node.test" resolves nowhere: only the proxy reaches the node, and TLS checks that name.
  opts.proxy = ProxyEnv{"", "127.0.0.1:" + std::to_string(proxy->Port()), ""};
  auto ws = Dial("wss://node.test:" + std::to_string(node->Port()) + "/", opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  ASSERT_TRUE((*ws)->WriteMessage(MessageType::kText, B("ping")).has_value());
  auto echo = (*ws)->ReadMessage(100);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->second, "ping");
  (void)(*ws)->WriteClose(kCloseNormal);
  (void)(*ws)->NextMessage();
  (*ws)->Close();
  node_thread.join();
  proxy_thread.join();
  // The proxy was given the node's name, not an address, so resolving it was left to the proxy.
  EXPECT_EQ(connect_line, "CONNECT node.test:" + std::to_string(node->Port()) + " HTTP/1.1");
}

TEST(DialTest, RefusesOtherSchemesAndBadAnswers) {
  // Only ws and wss dial; an http URL fails even though it is well formed.
  EXPECT_FALSE(Dial("http://127.0.0.1:1/").has_value());
  auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  std::thread t([&] {
    auto c = *listener->Accept();
    std::byte buf[1024];
    (void)c->Read(buf);
    (void)WriteAll(*c, B("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    c->Close();
  });
  DialOptions opts;
  opts.proxy = {};
  // The server answers 403 instead of 101, and the dial must fail with that status in its error.
  auto ws = Dial("ws://127.0.0.1:" + std::to_string(listener->Port()), opts);
  t.join();
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().Text(), "websocket: bad handshake: 403 Forbidden");
}

}  // namespace
}  // namespace tunnelcore::websocket
