// Real clients against the proxy: curl through both protocols, and a thousand connections at once.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <cstdio>
#include <cstdlib>

#include "sdk2/proxy/testing/http_origin.h"
#include "testing/proxy_fixture.h"

namespace tunnelcore::proxy {
namespace {

// Runs curl with the proxy environment cleared, so only our options decide the path.
std::string Curl(const std::string& args) {
  // The shell command clears every proxy variable in both lower and upper case, so curl's route
  // depends only on the options in `args`. Stderr is folded into stdout, so when curl fails its
  // message shows up as the text the expectation compares against.
  std::string cmd =
      "env -u http_proxy -u https_proxy -u all_proxy -u no_proxy -u HTTP_PROXY -u HTTPS_PROXY "
      "-u ALL_PROXY -u NO_PROXY curl -s -S --max-time 10 " +
      args + " 2>&1";
  std::string out;
  // If popen fails, the function returns an empty string and the calling expectation fails on
  // that. Otherwise it reads until the pipe ends, which happens when curl exits or its 10 second
  // `--max-time` runs out.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class RealClientTest : public testing::ProxyTest {
 protected:
  void SetUp() override {
    // Skips the test before the proxy fixture starts when no curl is on PATH.
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
    ProxyTest::SetUp();
  }
  std::string Proxy() const { return fmt::format("127.0.0.1:{}", proxy->Port()); }
};

// The origin's reply body repeats the first line of the request it received. For example, "GET /t
// HTTP/1.1" becomes "origin saw: GET /t HTTP/1.1", so each expectation shows the path and form the
// origin actually got.
std::string Answer(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  std::string body = "origin saw: " + line;
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

TEST_F(RealClientTest, CurlThroughSocks5DirectAndTunnelled) {
  testing::HttpOrigin origin(Answer);
  // The tunnel is given the origin's port, so a request for the unresolvable name origin.test
  // still ends at this origin.
  auto tunnel = UseTunnel(origin.Port());
  // Through the tunnel: the name reaches the tunnel unresolved.
  EXPECT_EQ(
      Curl(fmt::format("--socks5-hostname {} http://origin.test:{}/t", Proxy(), origin.Port())),
      "origin saw: GET /t HTTP/1.1");
  // `--socks5-hostname` makes curl send the name rather than an address, and the recorded target
  // shows it arrived as a DOMAIN entry.
  ASSERT_EQ(tunnel->Targets().size(), 1u);
  EXPECT_EQ(tunnel->Targets()[0].host, "origin.test");
  EXPECT_EQ(tunnel->Targets()[0].type, protocol::AddressType::DOMAIN);

  SetAdapter("DIRECT");
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname {} http://127.0.0.1:{}/d", Proxy(), origin.Port())),
            "origin saw: GET /d HTTP/1.1");
  // The count stays at 1, which shows the DIRECT request did not go through the tunnel.
  EXPECT_EQ(tunnel->Targets().size(), 1u);
}

TEST_F(RealClientTest, CurlThroughHttpProxyPlainAndConnect) {
  testing::HttpOrigin origin(Answer);
  auto tunnel = UseTunnel(origin.Port());
  // Without `-p`, curl sends the absolute URL to the HTTP proxy. The origin must see the path and
  // query unchanged, with `%2F` still encoded.
  EXPECT_EQ(
      Curl(fmt::format("-x http://{} http://origin.test:{}/plain?a=%2F", Proxy(), origin.Port())),
      "origin saw: GET /plain?a=%2F HTTP/1.1");
  // With `-p`, curl opens a CONNECT tunnel first and then sends its GET inside it. The tunnel
  // therefore records a second target.
  EXPECT_EQ(
      Curl(fmt::format("-p -x http://{} http://origin.test:{}/tunnelled", Proxy(), origin.Port())),
      "origin saw: GET /tunnelled HTTP/1.1");
  auto targets = tunnel->Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].host, "origin.test");
  EXPECT_EQ(targets[1].host, "origin.test");

  SetAdapter("DIRECT");
  EXPECT_EQ(Curl(fmt::format("-p -x http://{} http://127.0.0.1:{}/direct", Proxy(), origin.Port())),
            "origin saw: GET /direct HTTP/1.1");
  EXPECT_EQ(
      Curl(fmt::format("-x http://{} http://127.0.0.1:{}/direct-plain", Proxy(), origin.Port())),
      "origin saw: GET /direct-plain HTTP/1.1");
  EXPECT_EQ(tunnel->Targets().size(), 2u);
}

// Each client: SOCKS5 CONNECT, a payload of its own, the same bytes back, close.
class ThousandClients {
 public:
  // Client i's payload byte j is (i*7 + j) & 0xFF, so client 0 sends 0,1,2,… and client 1 sends
  // 7,8,9,…. An echo that reached the wrong client would not match.
  ThousandClients(std::uint16_t proxy_port, std::uint16_t origin_port, std::size_t count,
                  std::size_t payload)
      : proxy_(boost::asio::ip::make_address("127.0.0.1"), proxy_port) {
    for (std::size_t i = 0; i < count; ++i) {
      auto c = std::make_shared<Client>(io_);
      c->request = testing::Socks5ConnectLoopback(origin_port);
      c->payload.resize(payload);
      for (std::size_t j = 0; j < payload; ++j)
        c->payload[j] = static_cast<char>((i * 7 + j) & 0xFF);
      clients_.push_back(c);
    }
  }
  // Returns how many got their own bytes back.
  std::size_t Run() {
    for (auto& c : clients_) Start(c);
    // Any client that has not finished within 60 seconds keeps ok == false and counts as a
    // failure.
    io_.run_for(std::chrono::seconds(60));
    std::size_t ok = 0;
    for (auto& c : clients_) ok += c->ok;
    return ok;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Client {
    explicit Client(boost::asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::vector<std::uint8_t> request;
    // Twelve bytes hold the 2-byte method reply plus a 10-byte CONNECT reply that carries an IPv4
    // bound address.
    std::array<std::uint8_t, 12> reply{};
    std::string payload;
    std::string echoed;
    bool ok = false;
  };
  void Start(const std::shared_ptr<Client>& c) {
    // Each handler captures the shared_ptr, which keeps the Client alive until the last step
    // finishes. An error at any step ends that client's chain and leaves ok false.
    c->socket.async_connect(proxy_, [c](auto ec) {
      if (ec) return;
      boost::asio::async_write(c->socket, boost::asio::buffer(c->request), [c](auto ec, auto) {
        if (ec) return;
        boost::asio::async_read(c->socket, boost::asio::buffer(c->reply), [c](auto ec, auto) {
          // Index 3 is the CONNECT reply's status byte, since bytes 0–1 are the method reply and
          // byte 2 is the reply's version. Any nonzero status stops this client.
          if (ec || c->reply[3] != 0x00) return;
          boost::asio::async_write(c->socket, boost::asio::buffer(c->payload), [c](auto ec, auto) {
            if (ec) return;
            c->echoed.resize(c->payload.size());
            // The read fills exactly the payload's size, so `ok` requires the whole payload to
            // come back byte for byte.
            boost::asio::async_read(c->socket, boost::asio::buffer(c->echoed), [c](auto ec, auto) {
              c->ok = !ec && c->echoed == c->payload;
              boost::system::error_code ignored;
              c->socket.close(ignored);
            });
          });
        });
      });
    });
  }

  boost::asio::io_context io_;
  tcp::endpoint proxy_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(RealClientTest, ThousandSimultaneousRelaysDirectAndTunnelled) {
  // Called before about a thousand client sockets, plus the proxy's own, are opened at once.
  RaiseOpenFileLimit();
  testing::EchoServer origin;
  UseTunnel(origin.Port());
  SetAdapter("DIRECT");
  // With DIRECT the proxy relays to the echo origin itself. After SetAdapter(""), the same load
  // goes through the no-rule-set route.
  EXPECT_EQ(ThousandClients(proxy->Port(), origin.Port(), 1000, 32 * 1024).Run(), 1000u);
  SetAdapter("");
  EXPECT_EQ(ThousandClients(proxy->Port(), origin.Port(), 1000, 32 * 1024).Run(), 1000u);
  // The run must not have produced the tunnel error event for an exceeded connection limit.
  EXPECT_FALSE(events->Has("tunnel_error", "Socks5 Proxy:Tunnel connection limit exceeded"));
}

}  // namespace
}  // namespace tunnelcore::proxy
