/*
 * Runs a loopback HTTP/1.1 server for tests, with one thread per connection. The constructor
 * listens on a free port and starts the accept thread. Each accepted connection gets a worker that
 * performs an optional TLS handshake, reads one request, records it, asks the handler for a
 * response and writes it with Connection: close. mutex_ guards the recorded requests, the
 * connection count, the open connections, the worker list and the stop flag. The destructor stops
 * accepting, closes every open connection, wakes workers that hang, and joins all threads.
 */
#include "cf_proxy/testing/http_test_server.h"

#include <algorithm>
#include <stdexcept>

#include "base/ascii.h"
#include "pkg/tcp.h"
#include "pkg/tls/tls_conn.h"
#include "testing/test_ca.h"

namespace edge_testing {
namespace {

using namespace std::chrono_literals;
using tunnelcore::AsBytes;

// Reads one request: the head up to its blank line, then Content-Length bytes of body.
std::optional<RecordedRequest> ReadRequest(tunnelcore::Conn& conn) {
  std::string data;
  std::byte buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // A head with no blank line within about 1 MiB is abandoned.
    if (data.size() > (1 << 20)) return std::nullopt;
    auto r = conn.Read(buf);
    // Reading stops only when a read returns no bytes together with an error; a read that returns
    // bytes is kept even when it also reports an error.
    if (r.count == 0 && r.error) return std::nullopt;
    data.append(reinterpret_cast<const char*>(buf), r.count);
  }
  RecordedRequest req;
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For example, "GET /echo HTTP/1.1" gives the method "GET" and the target "/echo".
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    // Lines without a colon are skipped; only spaces after the colon are trimmed, so a trailing
    // space stays in the value.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    // If Content-Length appears more than once, the last value wins; a value that is not a number
    // makes stoul throw.
    if (base::AsciiEqualFold(line.substr(0, colon), "content-length"))
      content_length = std::stoul(std::string(value));
  }
  // Body bytes that arrived in the same reads as the head are already in data.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    auto r = conn.Read(buf);
    if (r.count == 0 && r.error) return std::nullopt;
    req.body.append(reinterpret_cast<const char*>(buf), r.count);
  }
  return req;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::AsciiEqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::unique_ptr<HttpTestServer> HttpTestServer::Https(const std::vector<std::string>& cert_names,
                                                      Handler handler) {
  // The certificate comes from the same shared CA that the tests trust; ALPN offers only http/1.1.
  auto pair = testing_fixtures::SharedTestCa().IssueServer(cert_names);
  auto ctx = tunnelcore::TlsServerContext::Make(pair.cert_pem, pair.key_pem, {"http/1.1"});
  if (!ctx) throw std::runtime_error(ctx.error().Text());
  return std::unique_ptr<HttpTestServer>(new HttpTestServer(std::move(handler), *ctx));
}

std::unique_ptr<HttpTestServer> HttpTestServer::Http(Handler handler) {
  return std::unique_ptr<HttpTestServer>(new HttpTestServer(std::move(handler), nullptr));
}

HttpTestServer::HttpTestServer(Handler handler,
                               std::shared_ptr<const tunnelcore::TlsServerContext> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  // Port 0 lets the system choose a free port, which Port reports.
  auto listener = tunnelcore::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().Text());
  listener_ = std::move(*listener);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  // Closing the listener makes Accept fail so that AcceptLoop returns. Joining the acceptor first
  // ensures workers_ no longer grows before it is moved out. The workers are joined without the
  // lock, because Serve takes the lock itself.
  listener_->Close();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : open_) c->Close();
    workers = std::move(workers_);
  }
  stopped_cv_.notify_all();
  for (auto& t : workers) t.join();
}

std::uint16_t HttpTestServer::Port() const { return listener_->Port(); }

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpTestServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    auto raw = listener_->Accept();
    if (!raw) return;
    std::lock_guard lock(mutex_);
    // Counted before any TLS handshake or read, so a connection that never sends a request still
    // counts.
    ++connections_;
    open_.push_back(*raw);
    workers_.emplace_back([this, conn = *raw] { Serve(conn); });
  }
}

void HttpTestServer::Serve(std::shared_ptr<tunnelcore::Conn> conn) {
  if (tls_) {
    auto tls = tunnelcore::TlsConn::Server(std::static_pointer_cast<tunnelcore::TcpConn>(conn),
                                           tls_, tunnelcore::Clock::now() + 10s);
    if (!tls) return;
    conn = *tls;
    std::lock_guard lock(mutex_);
    // The TLS layer is registered as well, so the destructor closes it along with the raw socket.
    open_.push_back(conn);
  }
  auto req = ReadRequest(*conn);
  if (!req) return conn->Close();
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*req);
  }
  CannedResponse res = handler_(*req);
  if (res.hang) {
    std::unique_lock lock(mutex_);
    // Waits until the destructor sets stopping_; it has closed the connection by then.
    stopped_cv_.wait(lock, [this] { return stopping_; });
    return;
  }
  // The reason phrase is always X, so any statusText the relay returns cannot come from this
  // server.
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\n";
  for (const auto& [n, v] : res.headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req->method != "HEAD") out += res.body;
  (void)tunnelcore::WriteAll(*conn, AsBytes(out));
  (void)conn->CloseWrite();
  // Lets the client read everything before the socket goes.
  std::byte sink[256];
  // Drains the client's remaining input for up to 5 s, until it closes or the deadline ends the
  // reads.
  conn->SetReadDeadline(tunnelcore::Clock::now() + 5s);
  while (conn->Read(sink).ok()) {
  }
  conn->Close();
}

}  // namespace edge_testing
