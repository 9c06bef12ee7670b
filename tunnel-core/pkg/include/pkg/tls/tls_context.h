#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/error.h"

namespace tunnelcore {

// What a TLS client checks and offers. The peer's certificate is always verified, for
// server_name, against the system trust store and the extra anchors.
struct TlsClientConfig {
  // The name the certificate must carry (a DNS name or an IP literal); also sent as SNI when it
  // is a DNS name.
  std::string server_name;
  // Application protocols offered, in order of preference; empty offers none.
  std::vector<std::string> alpn;
  // PEM certificates trusted besides the system store (tests add their own CA here).
  std::vector<std::string> extra_root_pems;
};

struct TlsContextData;

// Credentials loaded once and shared by every session made from them; loading the system trust
// store per connection would cost more than the handshake itself.
class TlsClientContext {
 public:
  static Result<std::shared_ptr<const TlsClientContext>> Make(TlsClientConfig config);
  const TlsClientConfig& Config() const { return config_; }
  const std::shared_ptr<TlsContextData>& Data() const { return data_; }

  // The same credentials, verified for another name (the anchors are not loaded again).
  std::shared_ptr<const TlsClientContext> ForServerName(std::string server_name) const;

 private:
  TlsClientContext(TlsClientConfig config, std::shared_ptr<TlsContextData> data)
      : config_(std::move(config)), data_(std::move(data)) {}
  TlsClientConfig config_;
  std::shared_ptr<TlsContextData> data_;
};

// A server's certificate chain and key, and the application protocols it accepts.
class TlsServerContext {
 public:
  static Result<std::shared_ptr<const TlsServerContext>> Make(const std::string& cert_pem,
                                                              const std::string& key_pem,
                                                              std::vector<std::string> alpn = {});
  const std::vector<std::string>& Alpn() const { return alpn_; }
  const std::shared_ptr<TlsContextData>& Data() const { return data_; }

 private:
  TlsServerContext(std::vector<std::string> alpn, std::shared_ptr<TlsContextData> data)
      : alpn_(std::move(alpn)), data_(std::move(data)) {}
  std::vector<std::string> alpn_;
  std::shared_ptr<TlsContextData> data_;
};

}  // namespace tunnelcore
