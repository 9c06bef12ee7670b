#pragma once

// Test and benchmark stand-ins for a running tunnel and its far side, all on loopback.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/signal.h"
#include "pkg/tcp.h"
#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/pool/pool.h"
#include "sdk2/tunnel/tunnel.h"

namespace tunnelcore::proxy::testing {

struct TunnelTarget {
  protocol::AddressType type;
  std::string host;
  std::uint32_t port;
};

// A tunnel whose far end is a loopback port: Connect records the target and dials the origin
// (whatever target was asked for); Forward relays like a real tunnel, counting the bytes.
class LoopbackTunnel final : public tunnel::Tunnel {
 public:
  explicit LoopbackTunnel(std::uint16_t origin_port, bool refuse = false)
      : origin_port_(origin_port), refuse_(refuse) {}

  Result<tunnel::StreamHandle> Connect(protocol::AddressType type, const std::string& address,
                                       std::uint32_t port) override {
    {
      std::lock_guard lock(mu_);
      targets_.push_back({type, address, port});
    }
    // The target is recorded before refusing, so a test can still check what a refused connect
    // asked for.
    if (refuse_) return Fail("connect refused by the node");
    // The requested address and port are ignored; every stream reaches the origin port given to
    // the constructor.
    auto conn = DialTcp("127.0.0.1", origin_port_, std::chrono::seconds(5));
    if (!conn) return std::unexpected(conn.error());
    return tunnel::StreamHandle(*conn);
  }

  Status Forward(std::shared_ptr<Conn> local, tunnel::StreamHandle stream) override {
    auto upload_done = std::make_shared<Signal>();
    pool::RelayHalves().Submit([local, stream, upload_done] {
      (void)tunnel::CopyUpload(*stream, *local);
      (void)stream->CloseWrite();
      upload_done->Fire();
    });
    (void)tunnel::CopyDownload(*local, *stream);
    // Closing both ends after the download finishes unblocks an upload half still reading `local`.
    // The wait is bounded at 30 s, and Forward returns Ok either way.
    local->Close();
    stream->Close();
    upload_done->WaitFor(std::chrono::seconds(30));
    return Ok();
  }

  nlohmann::json GetStats() override { return {}; }
  std::string GetType() override { return "loopback"; }
  Status Start() override { return Ok(); }
  void Stop() override {}

  std::vector<TunnelTarget> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  std::uint16_t origin_port_;
  bool refuse_;
  std::mutex mu_;
  std::vector<TunnelTarget> targets_;
};

// An echo server on 127.0.0.1 with one thread for all its connections.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // The accept is queued before run() starts, so run() has work and does not return at once.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    void Read() {
      socket.async_read_some(boost::asio::buffer(buf),
                             [self = shared_from_this()](auto ec, std::size_t n) {
                               if (ec) {
                                 boost::system::error_code ignored;
                                 // Any read error, including end of stream, half-closes the send
                                 // side, so the client reads its end after the last echoed bytes.
                                 self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                                 return;
                               }
                               self->Write(n);
                             });
    }
    void Write(std::size_t n) {
      boost::asio::async_write(socket, boost::asio::buffer(buf, n),
                               [self = shared_from_this()](auto ec, std::size_t) {
                                 // After a failed write nothing is queued again, so the last
                                 // shared_ptr goes away and the session's socket is destroyed.
                                 if (!ec) self->Read();
                               });
    }
    tcp::socket socket;
    std::array<char, 16384> buf;
  };
  void Accept() {
    acceptor_.async_accept([this](auto ec, tcp::socket s) {
      // An accept error, as happens once io_ stops, ends the accept loop.
      if (ec) return;
      std::make_shared<Session>(std::move(s))->Read();
      Accept();
    });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace tunnelcore::proxy::testing
