#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/conn.h"
#include "pkg/error.h"

namespace tunnelcore::units {

// The client side of a TLS session over a byte stream, for the diagnostics' handshakes and the
// few bytes they exchange after one. The transport must outlive the session.
class TlsClient {
 public:
  struct Options {
    std::string server_name;        // sent as SNI unless an IP literal; the certificate must match
    std::vector<std::string> alpn;  // none offered when empty
    std::string ca_pem;             // trusted roots; the system's when empty
    Clock::time_point deadline = Clock::time_point::max();  // for the handshake
  };

  static Result<std::unique_ptr<TlsClient>> Handshake(Conn& transport, const Options& options);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  Status Write(std::string_view data);
  // Some bytes, or kEndOfData once the peer has ended the session.
  Result<std::string> Read();

 private:
  struct Impl;
  explicit TlsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunnelcore::units
