#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/wakeup.h"
#include "pkg/error.h"
#include "sdk2/fakedns/dns_message.h"
#include "sdk2/fakedns/lru_cache.h"

namespace tunnelcore::fakedns {

// Answers DNS queries that reach the SOCKS5 UDP relay with fake addresses of 198.18.0.0/15, and
// maps those addresses back to the names, so the proxy can route and tunnel by name.
class FakeDNSServer : public std::enable_shared_from_this<FakeDNSServer> {
 public:
  static constexpr std::size_t kPoolSize = 1000;

  FakeDNSServer();
  ~FakeDNSServer();
  FakeDNSServer(const FakeDNSServer&) = delete;
  FakeDNSServer& operator=(const FakeDNSServer&) = delete;

  // Opens the relay socket on 127.0.0.1 (port chosen by the system), publishes the port and this
  // server, and starts the read loop. Returns the port as decimal text.
  Result<std::string> Start();
  // Ends the read loop and the socket. The core never stops its responder; tests do.
  void Close();

  // The name's fake address; an address whose name was used least recently is taken back when
  // the pool is full. None only when the pool has no slot at all.
  std::optional<IPv4> getOrAssignIP(const std::string& domain);
  // The name an address was given to, or "".
  std::string GetDomain(const std::string& address);

  // Serves one datagram from `client` (a sockaddr of `client_len` bytes).
  void handleUDPRequest(std::span<const std::uint8_t> datagram, const void* client,
                        std::uint32_t client_len);

  std::uint16_t Port() const { return port_; }

 private:
  void ReadLoop();
  void Send(std::span<const std::uint8_t> bytes, const void* client, std::uint32_t client_len,
            bool report_error);

  std::vector<IPv4> ipPool;
  std::mutex mu;
  LruCache<std::string, IPv4> ipCache{kPoolSize};
  std::unordered_map<std::string, std::string> ipUsed;

  int fd_ = -1;
  base::Wakeup wake_;
  std::atomic<bool> closed_{false};
  std::uint16_t port_ = 0;
};

std::shared_ptr<FakeDNSServer> NewFakeDNSServer();

// The running responder, none until a Start succeeded; replaced as a whole.
std::shared_ptr<FakeDNSServer> FakeDNS();
void SetFakeDNS(std::shared_ptr<FakeDNSServer> server);
// The relay's port, 0 until a Start succeeded.
std::uint16_t FakeDNSPort();
void SetFakeDNSPort(std::uint16_t port);

}  // namespace tunnelcore::fakedns
