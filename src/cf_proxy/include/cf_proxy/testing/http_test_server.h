#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {
class Conn;
}  // namespace base
namespace tunnelcore {
class TcpListener;
using base::Conn;
class TlsServerContext;
}  // namespace tunnelcore

namespace edge_testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  // The value of the first header of that name (any case).
  std::optional<std::string> Header(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the request, then never answer (until the server stops).
  bool hang = false;
};

using Handler = std::function<CannedResponse(const RecordedRequest&)>;

// An HTTP/1.1 server on 127.0.0.1, one request per connection, plain or TLS with a certificate
// from the shared test CA. Records every request it read.
class HttpTestServer {
 public:
  static std::unique_ptr<HttpTestServer> Https(const std::vector<std::string>& cert_names,
                                               Handler handler);
  static std::unique_ptr<HttpTestServer> Http(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const;
  std::vector<RecordedRequest> Requests() const;
  std::size_t Connections() const;

 private:
  HttpTestServer(Handler handler, std::shared_ptr<const tunnelcore::TlsServerContext> tls);
  void AcceptLoop();
  void Serve(std::shared_ptr<tunnelcore::Conn> conn);

  Handler handler_;
  std::shared_ptr<const tunnelcore::TlsServerContext> tls_;
  std::unique_ptr<tunnelcore::TcpListener> listener_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<std::shared_ptr<tunnelcore::Conn>> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace edge_testing
