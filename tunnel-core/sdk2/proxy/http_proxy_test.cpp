/*
 * Drives the HTTP proxy end to end through the ProxyTest fixture: clients send raw request bytes
 * to the listener, and each test checks the exact answer, what reached the test origin or the fake
 * tunnel, and the events raised. UseTunnel installs a tunnel whose Targets() records each connect
 * it was asked for, optionally refusing them, and SetAdapter fixes the adapter the route rule
 * picks. The cases cover answering without a tunnel, CONNECT through the tunnel and direct, host
 * and port parsing, rewriting of plain requests and responses, requests that get no answer,
 * keep-alive origins, and many concurrent plain requests.
 */
#include "sdk2/proxy/http_proxy.h"

#include <gtest/gtest.h>

#include "sdk2/proxy/testing/http_origin.h"
#include "testing/proxy_fixture.h"

namespace tunnelcore::proxy {
namespace {

using testing::AsText;
using testing::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class HttpProxyTest : public testing::ProxyTest {
 protected:
  // Sends one whole request and returns what came back; an empty string means the proxy answered
  // nothing.
  std::string Ask(std::string_view request) { return AsText(Exchange(B(request))); }
};

TEST_F(HttpProxyTest, NoTunnelAnswers502BeforeReading) {
  // No UseTunnel here, so the CONNECT is refused before its head is read.
  EXPECT_EQ(Ask("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  // 28 bytes: the 24 of "HTTP/1.1 502 Bad Gateway" plus two CRLFs, the same answer the CONNECT
  // got.
  EXPECT_EQ(Ask("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n").size(), 28u);
  EXPECT_TRUE(events->Has("tunnel_error", "Http Proxy:Tunnel not running"));
}

TEST_F(HttpProxyTest, ConnectThroughTunnelForwardsBytesSentWithTheRequest) {
  testing::EchoServer origin;
  auto tunnel = UseTunnel(origin.Port());
  auto c = Dial();
  // The client's first bytes ride in the same segment as the request.
  ASSERT_TRUE(WriteAll(*c, AsBytes("CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n"
                                   "early bytes")));
  // 19 bytes of status line and blank line, then the 11 early bytes echoed back through the
  // tunnel.
  EXPECT_EQ(AsText(testing::ReadN(*c, 19 + 11)), "HTTP/1.1 200 OK\r\n\r\nearly bytes");
  c->Close();
  ASSERT_EQ(tunnel->Targets().size(), 1u);
  // An IPv4 literal still travels as a domain address.
  EXPECT_EQ(tunnel->Targets()[0].type, protocol::AddressType::DOMAIN);
  EXPECT_EQ(tunnel->Targets()[0].host, "10.0.0.1");
  EXPECT_EQ(tunnel->Targets()[0].port, 443u);
}

TEST_F(HttpProxyTest, ConnectSplitsIPv6AndRefusesBadPorts) {
  // A refusing tunnel still records the target, which shows how the bracketed host was split.
  auto tunnel = UseTunnel(1, /*refuse=*/true);
  EXPECT_EQ(Ask("CONNECT [::1]:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  ASSERT_EQ(tunnel->Targets().size(), 1u);
  EXPECT_EQ(tunnel->Targets()[0].host, "::1");
  EXPECT_TRUE(
      events->Has("tunnel_error", "Http Proxy:Failed to connect: connect refused by the node"));

  // Each authority fails host or port parsing, so the client gets no answer at all.
  for (const char* authority : {"host:-1", "host:70000", "host:0", "host:abc", "host", "a:b:1"}) {
    EXPECT_EQ(Ask(std::string("CONNECT ") + authority + " HTTP/1.1\r\n\r\n"), "") << authority;
  }
  EXPECT_EQ(tunnel->Targets().size(), 1u);  // none of them reached the tunnel
  EXPECT_TRUE(events->Has(
      "proxy_error",
      "Http Proxy:Failed to convert port to integer: parsing \"-1\": port out of range"));
  EXPECT_TRUE(events->Has(
      "proxy_error",
      "Http Proxy:Failed to convert port to integer: parsing \"70000\": port out of range"));
  EXPECT_TRUE(events->Has(
      "proxy_error",
      "Http Proxy:Failed to split host and port: address host: missing port in address"));
  EXPECT_TRUE(events->Has(
      "proxy_error",
      "Http Proxy:Failed to split host and port: address a:b:1: too many colons in address"));
}

TEST_F(HttpProxyTest, DirectConnectRelaysOrAnswers502) {
  testing::EchoServer origin;
  auto tunnel = UseTunnel(1);
  // The route rule now picks DIRECT, so CONNECT dials the target itself instead of the tunnel.
  SetAdapter("DIRECT");
  auto c = Dial();
  ASSERT_TRUE(
      WriteAll(*c, AsBytes(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nhi", origin.Port()))));
  // 21 = 19 bytes of status line and blank line plus the echoed "hi".
  EXPECT_EQ(AsText(testing::ReadN(*c, 21)), "HTTP/1.1 200 OK\r\n\r\nhi");
  c->Close();
  EXPECT_TRUE(
      events->Has("debug", fmt::format("Http Proxy:Direct request: 127.0.0.1:{}", origin.Port())));
  EXPECT_TRUE(events->Has("debug", fmt::format("handleHttpDirect: 127.0.0.1:{}", origin.Port())));

  std::uint16_t closed_port;
  {
    // The listener closes when this block ends, and the test relies on nothing listening on that
    // port afterwards.
    auto l = TcpListener::Listen("127.0.0.1", 0);
    closed_port = (*l)->Port();
  }
  EXPECT_EQ(Ask(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", closed_port)),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  // Neither direct dial touched the tunnel.
  EXPECT_TRUE(tunnel->Targets().empty());
}

TEST_F(HttpProxyTest, PlainRequestDropsHopHeadersAndKeepsThePathAsSent) {
  testing::HttpOrigin origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Origin: yes\r\n\r\nhello");
  });
  UseTunnel(origin.Port());
  // One request carrying user information, a fragment, percent-escapes, a lowercase field and
  // hop-by-hop fields.
  std::string answer = Ask(
      fmt::format("GET http://user:pw@127.0.0.1:{}/a%2Fb/%3F%23%25?q=%2F&x#frag HTTP/1.1\r\n"
                  "Host: 127.0.0.1\r\nConnection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n"
                  "accept: */*\r\nTe: trailers\r\n\r\n",
                  origin.Port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("X-Origin: yes\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello"));
  auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& got = requests[0];
  // User information and fragment are gone; every escape reaches the origin as sent.
  EXPECT_TRUE(got.starts_with("GET /a%2Fb/%3F%23%25?q=%2F&x HTTP/1.1\r\n")) << got;
  // Host is rewritten to the URL's authority with its port, not the client's bare 127.0.0.1.
  EXPECT_NE(got.find(fmt::format("Host: 127.0.0.1:{}\r\n", origin.Port())), std::string::npos);
  // The lowercase accept field arrives in canonical form.
  EXPECT_NE(got.find("Accept: */*\r\n"), std::string::npos);
  EXPECT_EQ(got.find("Connection"), std::string::npos);
  EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(got.find("Te:"), std::string::npos);
  // The plain request reached the origin through the listener's own SOCKS5 side.
  EXPECT_TRUE(events->Has(
      "debug",
      fmt::format("Socks5 Proxy:Proxy request: 127.0.0.1:{} (type: IPV4)", origin.Port())));
}

TEST_F(HttpProxyTest, PlainRequestReturnsRedirectsAndDechunksBodies) {
  testing::HttpOrigin origin([](const std::string& request) -> std::string {
    if (request.starts_with("GET /moved")) {
      return "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/\r\nContent-Length: 0\r\n\r\n";
    }
    if (request.starts_with("POST /echo")) {
      auto body = request.substr(request.find("\r\n\r\n") + 4);
      return "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nge"
             "t\r\n" +
             fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    }
    return "HTTP/1.1 404 Not Found\r\n\r\n";
  });
  UseTunnel(origin.Port());
  std::string redirect =
      Ask(fmt::format("GET http://127.0.0.1:{}/moved HTTP/1.1\r\nHost: x\r\n\r\n", origin.Port()));
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 302 Found\r\n")) << redirect;
  EXPECT_NE(redirect.find("Location: http://elsewhere.test/\r\n"), std::string::npos);
  EXPECT_EQ(origin.Requests().size(), 1u);  // not followed

  // A chunked request body, which the proxy decodes and sends on with a length.
  std::string posted = Ask(fmt::format(
      "POST http://127.0.0.1:{}/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nbody\r\n0\r\n\r\n",
      origin.Port()));
  // The chunked response arrives decoded as "get" + "body", Transfer-Encoding is gone and
  // Connection: close is added.
  EXPECT_EQ(posted, "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\ngetbody");
  EXPECT_NE(origin.Requests()[1].find("Content-Length: 4\r\n\r\nbody"), std::string::npos);
}

TEST_F(HttpProxyTest, RequestsThatCannotBeServedGetNoAnswer) {
  testing::HttpOrigin origin(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  UseTunnel(origin.Port());
  // Origin form has no scheme, so handleHttp refuses it.
  EXPECT_EQ(Ask("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
  // Not a request line, so reading the request fails.
  EXPECT_EQ(Ask("not http at all\r\n\r\n"), "");
  // The length-taking constructor keeps the NUL byte inside the header value, which a plain C
  // string would cut off.
  const std::string nul_header("X-A: a\0b\r\n\r\n", 13);
  EXPECT_EQ(Ask(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n", origin.Port()) + nul_header),
            "");
  // None of the three reached the origin.
  EXPECT_TRUE(origin.Requests().empty());
}

// A plain request whose host the rule set sends direct, to an origin that answers as a Node
// server does: it keeps the connection open after each answer, framed by its length or in
// chunks. The client, like Node's, sends no end of its own and waits for the answer.
TEST_F(HttpProxyTest, PlainRequestSentDirectToAKeepAliveOrigin) {
  // An 8 MiB body, which crosses many reads and relay chunks.
  const std::string big(8 << 20, 'x');
  const std::string node_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
      "Keep-Alive: timeout=5\r\n";
  testing::HttpOrigin origin(
      [&](const std::string& request) -> std::string {
        if (request.starts_with("GET /chunked ")) {
          return node_head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        }
        if (request.starts_with("GET /big ")) {
          return node_head + fmt::format("Content-Length: {}\r\n\r\n", big.size()) + big;
        }
        // A field the origin names as one of its connection's own goes no further either.
        return node_head +
               "Connection: X-Hop-Note\r\nX-Hop-Note: origin leg\r\n"
               "Content-Length: 5\r\n\r\nhello";
      },
      "127.0.0.2", /*keep_alive=*/true);
  // A refusing tunnel: any request that took the tunnel path would fail.
  auto tunnel = UseTunnel(1, /*refuse=*/true);
  SetAdapter("DIRECT");
  struct Case {
    std::string path;
    std::string body;
  };
  for (const Case& c : {Case{"/short", "hello"}, Case{"/chunked", "hello"}, Case{"/big", big}}) {
    auto client = Dial();
    ASSERT_TRUE(WriteAll(
        *client,
        AsBytes(fmt::format("GET http://127.0.0.2:{0}{1} HTTP/1.1\r\nHost: 127.0.0.2:{0}\r\n"
                            "Connection: keep-alive\r\n\r\n",
                            origin.Port(), c.path))));
    // The read ends only when the proxy closes, since the origin keeps its side open after
    // answering.
    std::string answer = AsText(testing::ReadAll(*client));
    client->Close();
    // head ends with the CRLF of its last field, so each field search below can anchor on a CRLF
    // at both ends.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.path << ": " << answer.size();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.path;
    // The proxy ends the connection after this answer: the client must not keep it for another
    // request, as it would on the origin's word (a reused one finds it closed).
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.path << ": " << head;
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << c.path << ": " << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << c.path << ": " << head;
    EXPECT_EQ(head.find("X-Hop-Note"), std::string::npos) << c.path << ": " << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << c.path;
  }
  // One origin request per case: nothing was retried.
  EXPECT_EQ(origin.Requests().size(), 3u);
  EXPECT_TRUE(tunnel->Targets().empty());
  // The routing choice was made on the listener's SOCKS5 side, which plain requests pass through.
  EXPECT_TRUE(events->Has("debug",
                          "Socks5 Proxy:Route rule: 127.0.0.2 adapter: DIRECT "
                          "matchedRule: Type=Test, Payload=, Adapter=DIRECT"));
}

TEST(HttpProxyPartsTest, HeaderChecksAndPorts) {
  EXPECT_EQ(hopHeaders.size(), 8u);
  EXPECT_TRUE(containsHeader("Proxy-Authenticate"));
  EXPECT_FALSE(containsHeader("connection"));  // names are compared in canonical form
  EXPECT_EQ(CanonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("TE"), "Te");
  EXPECT_TRUE(HasControlBreak("a\r\nInjected: 1"));
  EXPECT_TRUE(HasControlBreak(std::string_view("a\0b", 3)));
  EXPECT_FALSE(HasControlBreak("text/html; q=1"));
  EXPECT_EQ(ParsePort("443").value(), 443u);
  EXPECT_EQ(ParsePort("65535").value(), 65535u);
  // Negative, zero, too large, empty, trailing text and a number past long long's range all fail.
  for (const char* bad : {"-1", "0", "65536", "70000", "", "8o", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
  auto v6 = SplitHostPortText("[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "2001:db8::1");
  // DialText puts the brackets back around an IPv6 host.
  EXPECT_EQ(DialText(v6->first, 443), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace tunnelcore::proxy

namespace tunnelcore::proxy {
namespace {

// Each plain request holds its SOCKS5 connection to the listener while it waits; more of them
// than half the pool's workers must still all reach the origin together. The origin holds
// every answer until the last request has arrived, so each client waits for its answer as long
// as the origin may hold it: the first ones wait while all the others are set up, which takes
// seconds on a slow build (ThreadSanitizer).
TEST_F(HttpProxyTest, ManyPlainRequestsAtOnceDoNotStarveThePool) {
  // 300 requests, far above half the pool's workers.
  constexpr int kRequests = 300;
  constexpr auto kHeld = std::chrono::seconds(120);
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  testing::HttpOrigin origin([&](const std::string&) {
    std::unique_lock lock(mu);
    ++arrived;
    all_in.notify_all();
    // Each origin handler blocks until all 300 have arrived or kHeld passes; a timed-out one
    // answers 503, so ok reaches kRequests only when every request was in flight at once.
    bool together = all_in.wait_for(lock, kHeld, [&] { return arrived >= kRequests; });
    return std::string(together ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  });
  UseTunnel(origin.Port());
  SetAdapter("DIRECT");  // the tunnel path would let only 64 through at a time
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      // Each client connects straight to the listener from its own thread.
      auto c = DialTcp("127.0.0.1", proxy->Port(), std::chrono::seconds(30));
      if (!c) return;
      std::string req =
          fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", origin.Port());
      if (!WriteAll(**c, AsBytes(req))) return;
      // Reads a little longer than the origin may hold the answer.
      std::string answer = AsText(testing::ReadAll(**c, kHeld + std::chrono::seconds(10)));
      if (answer.ends_with("\r\n\r\nok")) ok.fetch_add(1);
      (*c)->Close();
    });
  }
  for (auto& t : clients) t.join();
  // Every client must have got the 200 answer with body "ok".
  EXPECT_EQ(ok.load(), kRequests);
}

}  // namespace
}  // namespace tunnelcore::proxy
