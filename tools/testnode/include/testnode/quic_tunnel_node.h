#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/error.h"
#include "testnode/quic_node.h"

namespace testnode {

// The QUIC side of a tunnel node: QuicNode speaking the tunnel's stream protocol, on 127.0.0.1
// with a localhost certificate of the shared test CA and the built-in obfuscation key.
//
//   auto node = QuicTunnelNode::Start({}).value();   // accepts the token "test-token"
//   config.Server = node->Server();                  // "127.0.0.1:<port>"; the client must trust
//   config.Token = "test-token";                     // QuicTunnelNode::CaPem()
//   ... run the client ...
//   node->WaitFor([](const QuicTunnelNodeStats& s) { return s.auth_accepted == 1; }, 5s);
//   node->Stats().quic.closes_received.back().reason  // "reconnect", "auth failed", "close"
//   node->SetSwitches({.reject_token = true});        // for the requests that come next
//   node->Kill();                                     // every connection, now
//   node->BlackHole(true);                            // a node that vanished
//   node->SetSwitches({.hold_auth = true});           // answer the auth when the test says:
//   node->WaitFor(auth_held == 1), ..., node->ReleaseHeldAuth();
//   options.quic.max_streams_bidi = 2;                // the stream limit, at Start
//
// Per connection, the first stream the client opens carries one framed AuthRequest (checked for
// version 1, client id "quic-v2-client" and the token; answered with an AuthResponse: success
// with accept_message, AUTH_FAILED with reject_message for a wrong token, AUTH_INVALID for a
// wrong version or client id) or one framed EchoRequest (answered with an EchoResponse of the
// same text; no authentication needed). Every later stream carries a framed ConnectRequest; on
// an authenticated connection the node dials the target (loopback only), answers with a
// ConnectResponse and relays raw bytes both ways until each side ends its data; otherwise it
// answers success false ("not authenticated", the refuse_error, or the dial's error). The node
// ends its side of the auth and echo streams after answering. Closes the client sends are in
// Stats().quic.closes_received, one per connection that ended so (a close sent before the
// handshake is confirmed arrives as a transport close without its reason).
struct QuicTunnelSwitches {
  bool reject_token = false;       // answer AUTH_FAILED to every AuthRequest
  bool silent_auth = false;        // never answer an AuthRequest
  bool hold_auth = false;          // keep the answers until ReleaseHeldAuth
  bool oversized_auth = false;     // answer an AuthRequest with a frame header over the limit
  bool connect_refuse = false;     // answer every ConnectRequest with success false
  bool silent_connect = false;     // never answer a ConnectRequest
  bool oversized_connect = false;  // answer a ConnectRequest with a frame header over the limit
  bool oversized_echo = false;     // answer an EchoRequest with a frame header over the limit
};

struct QuicTunnelNodeOptions {
  std::string token = "test-token";
  std::string accept_message = "welcome";  // AuthResponse message on success
  std::string reject_message = "invalid token";
  std::string refuse_error = "target refused by node";
  QuicTunnelSwitches switches;
  // Transport settings (obfuscation key, stream limit, ALPN, retry, windows...). An empty
  // certificate takes a localhost one of the shared test CA; the handler is the node's own.
  QuicNodeOptions quic;
};

// One request as the node received it.
struct QuicAuthSeen {
  std::uint64_t connection = 0;
  std::uint32_t version = 0;
  std::string token;
  std::string client_id;
  std::uint64_t timestamp = 0;
  std::uint32_t nonce = 0;
};
struct QuicConnectSeen {
  std::uint64_t connection = 0;
  int addr_type = 0;
  std::string address;
  std::uint32_t port = 0;
};

struct QuicTunnelNodeStats {
  // Transport view: connections_accepted, streams_opened_by_client, closes_received (the
  // application close codes and reasons the client sent, per connection)...
  QuicNodeStats quic;
  std::uint64_t auth_attempts = 0;
  std::uint64_t auth_accepted = 0;
  std::uint64_t auth_held = 0;  // answers kept back by hold_auth
  std::uint64_t echoes = 0;
  std::uint64_t connect_requests = 0;
  std::uint64_t relays_opened = 0;  // ConnectRequests answered with success
  std::uint64_t relays_active = 0;
  std::uint64_t relayed_to_target = 0;  // bytes
  std::uint64_t relayed_to_client = 0;  // bytes
  std::vector<QuicAuthSeen> auths;
  std::vector<QuicConnectSeen> connects;
};

class QuicTunnelNode {
 public:
  static tunnelcore::Result<std::unique_ptr<QuicTunnelNode>> Start(QuicTunnelNodeOptions options);
  // Closes every connection and relay, and waits for the relay threads.
  ~QuicTunnelNode();
  QuicTunnelNode(const QuicTunnelNode&) = delete;
  QuicTunnelNode& operator=(const QuicTunnelNode&) = delete;

  std::uint16_t Port() const;
  quic::UdpAddress Address() const;
  // "127.0.0.1:<port>".
  std::string Server() const;
  // The test CA's certificate, for a client to trust.
  static std::string CaPem();

  void SetSwitches(const QuicTunnelSwitches& switches);
  // Closes every connection at once (CONNECTION_CLOSE with the application code and reason;
  // one still in its handshake is refused); their streams and relays end with them.
  void Kill(std::uint64_t app_error_code = 0, const std::string& reason = "killed");
  // Sends the answers hold_auth kept back (the connections they admit count from now).
  void ReleaseHeldAuth();
  // While on, every datagram in both directions is dropped.
  void BlackHole(bool on);

  QuicTunnelNodeStats Stats() const;
  // Waits until pred holds for the stats, or the timeout passes; returns whether it held.
  bool WaitFor(const std::function<bool(const QuicTunnelNodeStats&)>& pred,
               std::chrono::milliseconds timeout) const;

  struct Hub;

 private:
  QuicTunnelNode(std::shared_ptr<Hub> hub, std::unique_ptr<QuicNode> node);
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<QuicNode> node_;
};

}  // namespace testnode
