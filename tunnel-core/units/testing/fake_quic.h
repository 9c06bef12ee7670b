/*
 * FakeQuicProbes implements Probes. QuicDial looks up a FakeNode by the remote port and records
 * the dial options. It then either fails, or feeds the node's RTT samples to the metrics hook and
 * returns a Connection. Each OpenStreamSync links a loopback TCP pair and serves one echo exchange
 * on a thread. WsHandshake only records the URL and returns ws_result. mu_ guards the records,
 * while open_ and max_open_ count connections that are not yet closed.
 */
#pragma once

// A stand-in for the QUIC transport: "dialling" a node gives a connection whose streams are
// loopback TCP connections to a small echo server that behaves as the node is told to.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/protocol/message.h"
#include "pkg/tcp.h"
#include "units/common/probes.h"

namespace tunnelcore::units::fakes {

// Sets how one node behaves, from the dial through the echo exchange.
struct FakeNode {
  enum class Echo { kAnswer, kCloseWithoutAnswer, kSilent };
  std::optional<Error> dial_error = std::nullopt;  // the handshake fails with this
  std::optional<Error> stream_error = std::nullopt;
  Echo echo = Echo::kAnswer;
  std::chrono::milliseconds answer_delay{0};
  std::vector<double> rtt_samples_s = {};  // reported through the metrics hook during the dial
};

// Keeps the socket so that tests can check it was closed after the dial.
struct DialRecord {
  std::string server_name;
  std::vector<std::string> alpn;
  std::string key;
  std::chrono::milliseconds handshake_timeout{};
  std::uint16_t port = 0;
  std::shared_ptr<quic::DatagramSocket> socket;
};

class FakeQuicProbes : public Probes {
 public:
  // Nodes by the port of their address; set before the test runs.
  std::map<std::uint16_t, FakeNode> nodes;
  // Fails by default, so WebSocket attempts fail unless a test overrides this.
  Status ws_result = Fail("websocket: bad handshake");

  Result<std::unique_ptr<QuicConnection>> QuicDial(std::shared_ptr<quic::DatagramSocket> socket,
                                                   const quic::UdpAddress& remote,
                                                   const QuicDialOptions& options) override {
    // A port not in nodes gets a default FakeNode: the dial succeeds and the echo is answered,
    // with no samples.
    FakeNode node;
    {
      std::lock_guard lock(mu_);
      if (auto it = nodes.find(remote.Port()); it != nodes.end()) node = it->second;
      dials_.push_back(DialRecord{options.server_name, options.alpn, options.obfuscation_key,
                                  options.handshake_timeout, remote.Port(), socket});
    }
    // Returning before open_ is raised keeps failed dials out of the open counts.
    if (node.dial_error) return std::unexpected(*node.dial_error);
    for (double s : node.rtt_samples_s) {
      if (options.on_metrics) options.on_metrics(s);
    }
    const int now_open = ++open_;
    int seen = max_open_.load();
    // Raises max_open_ to now_open when it is higher. A failed compare_exchange_weak reloads seen,
    // and the loop ends once another thread has stored a value at least as high.
    while (now_open > seen && !max_open_.compare_exchange_weak(seen, now_open)) {
    }
    return std::make_unique<Connection>(*this, node);
  }

  Status WsHandshake(const std::string& url, const std::string&,
                     std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    ws_urls_.push_back(url);
    return ws_result;
  }

  std::vector<DialRecord> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::vector<std::string> WsUrls() {
    std::lock_guard lock(mu_);
    return ws_urls_;
  }
  int MaxOpen() const { return max_open_; }
  int Open() const { return open_; }
  std::vector<std::string> closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Counts as open until CloseWithError or destruction. closed_ stops the count from dropping
  // twice.
  class Connection : public QuicConnection {
   public:
    Connection(FakeQuicProbes& owner, FakeNode node) : owner_(owner), node_(std::move(node)) {}
    ~Connection() override {
      if (server_.joinable()) server_.join();
      if (!closed_) --owner_.open_;
    }
    Result<std::shared_ptr<Conn>> OpenStreamSync(Clock::time_point deadline) override {
      stream_deadline = deadline;
      // A stream error returns before any listener or thread exists, so nothing needs joining.
      if (node_.stream_error) return std::unexpected(*node_.stream_error);
      auto listener = TcpListener::Listen("127.0.0.1", 0);
      if (!listener) return std::unexpected(listener.error());
      auto client = DialTcp("127.0.0.1", (*listener)->Port(), std::chrono::seconds(2));
      if (!client) return std::unexpected(client.error());
      // The client's connect has already completed against the listener's backlog, so this Accept
      // returns at once.
      auto server = (*listener)->Accept();
      if (!server) return std::unexpected(server.error());
      // The thread gets its own copy of the node and of the accepted connection.
      server_ = std::thread([conn = *server, node = node_] { Serve(*conn, node); });
      return std::shared_ptr<Conn>(*client);
    }
    void CloseWithError(std::uint64_t code, const std::string& reason) override {
      // Joining waits for Serve to end. A silent node returns only when the client closes its
      // stream, so the stream must be closed before this call.
      if (server_.joinable()) server_.join();
      {
        std::lock_guard lock(owner_.mu_);
        owner_.closes_.push_back(std::to_string(code) + " " + reason);
      }
      if (!closed_) --owner_.open_;
      closed_ = true;
    }
    Clock::time_point stream_deadline{};

   private:
    // Reads one request and answers only in kAnswer mode, after answer_delay. kCloseWithoutAnswer
    // closes at once, so the client reads EOF. kSilent blocks on a read until the client closes.
    static void Serve(TcpConn& conn, const FakeNode& node) {
      auto request = protocol::ReadMessage(conn);
      if (request && node.echo == FakeNode::Echo::kAnswer) {
        socks5_protocol::EchoRequest in;
        in.ParseFromString(*request);
        std::this_thread::sleep_for(node.answer_delay);
        socks5_protocol::EchoResponse out;
        out.set_message(in.message());
        (void)protocol::WriteMessage(conn, out.SerializeAsString());
      }
      if (node.echo == FakeNode::Echo::kSilent) {
        std::byte b[1];
        (void)conn.Read(b);  // until the client gives up and closes
      }
      conn.Close();
    }

    FakeQuicProbes& owner_;
    FakeNode node_;
    std::thread server_;
    bool closed_ = false;
  };

  std::mutex mu_;
  std::vector<DialRecord> dials_;
  std::vector<std::string> ws_urls_;
  std::vector<std::string> closes_;
  std::atomic<int> open_{0};
  std::atomic<int> max_open_{0};
};

}  // namespace tunnelcore::units::fakes
