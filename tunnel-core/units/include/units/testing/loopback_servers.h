#pragma once

// Loopback stand-ins for what the diagnostics reach out to: a UDP DNS responder and a TLS
// server that can also answer a WebSocket upgrade. Header-only; tests include it.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/websocket/handshake.h"
#include "testing/test_ca.h"

namespace tunnelcore::units::fakes {

// Binding port 0 lets the kernel pick a free port, and getsockname then reports it back through
// port. The descriptor is returned for the caller to read from or listen on.
inline int BindLoopback(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers A queries for its names with 127.0.0.1, AAAA queries for them with no record, and
// refuses every other name. Silent: counts queries and answers none.
class FakeDnsServer {
 public:
  // The socket is bound before the thread starts, so Port() is valid as soon as the constructor
  // returns.
  explicit FakeDnsServer(std::vector<std::string> names, bool silent = false)
      : names_(std::move(names)), silent_(silent) {
    fd_ = BindLoopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ first lets Serve leave its loop at the next poll timeout; the socket is closed
  // only after the join, so the thread never reads a closed descriptor.
  ~FakeDnsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  int Queries() const { return queries_; }

 private:
  // A datagram shorter than the 12-byte DNS header is ignored and not counted. Every other
  // datagram is counted, even in silent mode, so tests can see that a query arrived although no
  // answer came.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++queries_;
      if (silent_) continue;
      std::string name;
      // The question name follows the header as length-prefixed labels, e.g. 3 'foo' 3 'bar' 0
      // becomes "foo.bar".
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && buf[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + at + 1), buf[at]);
        at += buf[at] + 1;
      }
      // This skips the terminating zero label. The question's type and class take the next four
      // bytes, and the query is dropped when they are cut short.
      at += 1;
      if (at + 4 > static_cast<std::size_t>(n)) continue;
      const int qtype = buf[at] << 8 | buf[at + 1];
      at += 4;
      // The reply starts as a copy of the query's header and question, so its ID and question
      // match what the client sent.
      std::vector<std::uint8_t> out(buf, buf + at);
      const bool known = std::find(names_.begin(), names_.end(), name) != names_.end();
      // 0x81 sets the response bit and the recursion-desired bit in the flags byte.
      out[2] = 0x81 | (buf[2] & 0x01);
      out[3] = known ? 0x80 : 0x85;  // RA, then NOERROR or REFUSED
      // The answer, authority and additional counts are zeroed, while the question count in bytes
      // 4 and 5 stays as in the query.
      out[6] = 0;
      out[7] = 0;
      out[8] = out[9] = out[10] = out[11] = 0;
      // Only an A question (type 1) for a known name gets a record, so an AAAA query for that name
      // gets NOERROR with an empty answer.
      if (known && qtype == 1) {
        out[7] = 1;
        // The record is a compression pointer to offset 12 (the question name), type A, class IN,
        // TTL 60 and a 4-byte address 127.0.0.1.
        const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        out.insert(out.end(), std::begin(answer), std::end(answer));
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<std::string> names_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A TLS server on 127.0.0.1 with a certificate of the shared test CA for the given names.
class TlsTestServer {
 public:
  enum class Mode {
    kHandshake,        // completes the handshake, then waits for the client to go
    kWebSocket,        // answers an upgrade with 101 and the right accept key
    kRefuseWebSocket,  // answers an upgrade with 403
    kSilent,           // accepts TCP and never says a word
  };

  TlsTestServer(Mode mode, std::vector<std::string> names = {"localhost", "127.0.0.1"})
      : mode_(mode) {
    const auto pair = testing_fixtures::SharedTestCa().IssueServer(names);
    gnutls_certificate_allocate_credentials(&creds_);
    const gnutls_datum_t cert{
        reinterpret_cast<unsigned char*>(const_cast<char*>(pair.cert_pem.data())),
        static_cast<unsigned>(pair.cert_pem.size())};
    const gnutls_datum_t key{
        reinterpret_cast<unsigned char*>(const_cast<char*>(pair.key_pem.data())),
        static_cast<unsigned>(pair.key_pem.size())};
    gnutls_certificate_set_x509_key_mem(creds_, &cert, &key, GNUTLS_X509_FMT_PEM);
    fd_ = BindLoopback(SOCK_STREAM, port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // The credentials are freed last, after the join, when no session can still use them.
  ~TlsTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    gnutls_certificate_free_credentials(creds_);
  }
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  // Accepted() counts every accepted connection, including silent-mode ones that never reach TLS.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepted_;
      Handle(conn);
      ::close(conn);
    }
  }

  // Waits until the peer's bytes stop or the server is stopped.
  void Linger(int conn) {
    char sink[256];
    while (!stop_) {
      pollfd p{conn, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      // The loop returns when recv reports end of stream or an error. A poll timeout only rechecks
      // stop_, so a client that keeps the connection open holds the server until it is stopped.
      if (r > 0 && ::recv(conn, sink, sizeof sink, 0) <= 0) return;
    }
  }

  void Handle(int conn) {
    // Silent mode never starts TLS, so a client's handshake gets no bytes back and must time out
    // on its own side.
    if (mode_ == Mode::kSilent) return Linger(conn);
    // A 5 s receive timeout on the socket bounds each blocking read during the handshake and the
    // request.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    gnutls_session_t session;
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_transport_set_int(session, conn);
    int rc;
    // Non-fatal handshake codes are retried. A fatal code ends the connection with no answer and
    // no lingering.
    do {
      rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc == 0 && mode_ != Mode::kHandshake) Answer(session);
    if (rc == 0) Linger(conn);
    gnutls_deinit(session);
  }

  // Records are read until the blank line that ends the request head; if the peer closes or a read
  // fails first, nothing is sent.
  void Answer(gnutls_session_t session) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    // The key is the text after "Sec-WebSocket-Key: " up to the line end. The reply carries its
    // accept value, so a client that checks it accepts the upgrade.
    if (mode_ == Mode::kWebSocket) {
      const std::string tag = "Sec-WebSocket-Key: ";
      const auto at = head.find(tag) + tag.size();
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          websocket::AcceptKey(key) + "\r\n\r\n";
    } else {
      // Only kRefuseWebSocket reaches this branch, because kHandshake skips Answer and kSilent
      // never gets here.
      reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    }
    gnutls_record_send(session, reply.data(), reply.size());
  }

  Mode mode_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tunnelcore::units::fakes
