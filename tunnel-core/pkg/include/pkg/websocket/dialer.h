#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/context.h"
#include "pkg/tls/tls_context.h"
#include "pkg/websocket/proxy.h"
#include "pkg/websocket/websocket.h"

namespace tunnelcore::websocket {

struct DialOptions {
  // TCP (through a proxy when the environment names one), TLS for "wss", and the upgrade
  // together must end within this.
  Clock::duration timeout = std::chrono::seconds(45);
  ContextPtr ctx = Context::Background();
  // Trust for "wss"; the server name is set from the URL. Empty: the system store alone.
  std::shared_ptr<const TlsClientContext> tls;
  ProxyEnv proxy = ProxyEnv::FromProcess();
};

// Opens a client WebSocket to a "ws" or "wss" URL: no subprotocol, no extensions, no headers
// beyond the upgrade's own.
Result<std::shared_ptr<WebSocket>> Dial(const std::string& url, const DialOptions& options = {});

}  // namespace tunnelcore::websocket
