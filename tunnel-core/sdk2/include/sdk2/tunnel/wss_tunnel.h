#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tls/tls_context.h"
#include "pkg/websocket/websocket.h"
#include "sdk2/tunnel/tunnel.h"

namespace tunnelcore::tunnel {

struct WssTunnelOptions {
  // Certificates trusted besides the system store ("wss" only); tests put their CA here.
  std::vector<std::string> extra_root_pems;
  // The bound on each of the node's answers (authentication, connect).
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(10);
};

// The WebSocket tunnel: one WebSocket per proxied connection, which authenticates, asks for the
// target and then carries the bytes as binary messages. Holds no mutable state.
class WssTunnel final : public Tunnel {
 public:
  static constexpr auto kDialTimeout = std::chrono::seconds(45);

  WssTunnel(std::string server, std::string token, std::string scheme,
            std::shared_ptr<const TlsClientContext> tls,
            std::chrono::milliseconds answer_timeout = std::chrono::seconds(10));

  // Dials scheme://server/.
  Result<std::shared_ptr<websocket::WebSocket>> StartServeer();
  Status Authenticate(websocket::WebSocket& ws);

  Result<StreamHandle> Connect(protocol::AddressType address_type, const std::string& address,
                               std::uint32_t port) override;
  Status Forward(std::shared_ptr<Conn> local, StreamHandle stream) override;
  nlohmann::json GetStats() override;
  std::string GetType() override;
  Status Start() override;
  // Clears GlobalTunnel and nothing else; connections being forwarded run on.
  void Stop() override;

  const std::string server;  // host, with the port when the URL names one
  const std::string token;
  const std::string scheme;  // "wss" or "ws"

 private:
  std::shared_ptr<const TlsClientContext> tls_;
  const std::chrono::milliseconds answer_timeout_;
};

// Makes the tunnel for a "ws" or "wss" server URL.
Result<std::shared_ptr<WssTunnel>> NewWssTunnel(const std::string& server_url,
                                                const std::string& token,
                                                const WssTunnelOptions& options = {});

}  // namespace tunnelcore::tunnel
