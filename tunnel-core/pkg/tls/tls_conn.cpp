/*
 * Runs a GnuTLS session over a TcpConn. The session's pull and push callbacks read and write
 * through that connection, so its deadlines, Close and error kinds also govern TLS. Pull reads up
 * to 64 KiB ahead into pulled_ and hands GnuTLS slices of it. During a Write, Push collects
 * records in gathered_ instead of sending them, and Write flushes them in large sends. Client or
 * Server configure the session, then Established installs the callbacks and runs the handshake.
 * Errors the transport saw are kept in pull_error_ and push_error_, so results report the real
 * cause rather than GnuTLS's generic pull or push error.
 */
#include "pkg/tls/tls_conn.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "tls_context_data.h"

namespace tunnelcore {
namespace {

// The socket bytes read at once ahead of the session: several full records.
constexpr std::size_t kReadAhead = 64 * 1024;
// A write's records go to the socket in sends of about this size; a relay's batch of four 32 KiB
// WebSocket messages leaves in one.
constexpr std::size_t kGatherLimit = 192 * 1024;
// A TLS record's header: content type, version, length.
constexpr std::size_t kRecordHeader = 5;

// The connection whose write runs on this thread: its records are gathered, not sent one by one.
// Per thread, since the reading thread may have the session send too (a key update's answer).
thread_local const void* gathering_for = nullptr;

// Marks the calling thread's connection as gathering for the lifetime of one Write. The destructor
// clears the mark rather than restoring a previous one.
class Gathering {
 public:
  explicit Gathering(const void* conn) { gathering_for = conn; }
  ~Gathering() { gathering_for = nullptr; }
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
};

// The datums point into the strings' own storage, so the names must outlive the list. Both callers
// pass it to GnuTLS within the same scope.
struct AlpnList {
  std::vector<gnutls_datum_t> data;
  explicit AlpnList(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      data.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(n.data())),
                      static_cast<unsigned int>(n.size())});
    }
  }
};

bool IsIpLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos);
}

}  // namespace

// creds_owner_ keeps the context, and with it the credentials the session uses, alive as long as
// the connection.
TlsConn::TlsConn(Private, std::shared_ptr<TcpConn> raw, std::shared_ptr<const void> creds_owner)
    : raw_(std::move(raw)), creds_owner_(std::move(creds_owner)) {}

TlsConn::~TlsConn() {
  // Left null when gnutls_init failed, so there is nothing to free.
  if (session_ != nullptr) gnutls_deinit(session_);
}

ssize_t TlsConn::Pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* c = static_cast<TlsConn*>(self);
  // Reads from the socket only when the read-ahead is used up. For example, with 20000 bytes
  // buffered, a 5-byte request for a record header copies 5 and leaves the rest.
  if (c->pulled_from_ == c->pulled_to_) {
    if (c->pulled_.empty()) c->pulled_.resize(kReadAhead);
    IoResult r = c->raw_->Read(c->pulled_);
    if (r.count == 0) {
      // Only a clean end reaches GnuTLS as 0. Any other failure is kept so SessionError can return
      // it, and GnuTLS sees a pull error.
      if (r.error && r.error->OwnKind() == Error::Kind::kEndOfData) return 0;
      c->pull_error_ = r.error;
      gnutls_transport_set_errno(c->session_, ECONNRESET);
      return -1;
    }
    c->pulled_from_ = 0;
    c->pulled_to_ = r.count;
  }
  const std::size_t n = std::min(size, c->pulled_to_ - c->pulled_from_);
  std::memcpy(data, c->pulled_.data() + c->pulled_from_, n);
  c->pulled_from_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t TlsConn::Push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* c = static_cast<TlsConn*>(self);
  // While this thread writes on this connection, records are only appended and reported as fully
  // sent. FlushGathered does the real send.
  if (gathering_for == c) {
    const auto* bytes = static_cast<const std::byte*>(data);
    c->gathered_.insert(c->gathered_.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }
  IoResult r = c->raw_->Write(std::span(static_cast<const std::byte*>(data), size));
  // A partial count is returned as it is; GnuTLS calls again for the rest.
  if (r.count > 0) return static_cast<ssize_t>(r.count);
  c->push_error_ = r.error;
  gnutls_transport_set_errno(c->session_, EPIPE);
  return -1;
}

// GnuTLS asks this only to learn whether a read would find data; our reads block with the
// connection's own deadlines, so a wait on the socket is all it needs.
int TlsConn::PullTimeout(gnutls_transport_ptr_t self, unsigned int ms) {
  auto* c = static_cast<TlsConn*>(self);
  // Buffered bytes mean a read will find data without touching the socket.
  if (c->pulled_from_ < c->pulled_to_) return 1;
  pollfd pfd{c->raw_->NativeHandle(), POLLIN, 0};
  int timeout = ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms);
  int rc = ::poll(&pfd, 1, timeout);
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

Error TlsConn::SessionError(const char* op, int rc, const std::optional<Error>& transport) const {
  // Our own Close makes every later session failure report closed.
  if (closed_.load()) return ClosedConn();
  // The transport's error carries the real cause, such as closed, timeout or reset. Without one, a
  // pull or push error still counts as a reset.
  if (transport && (rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR)) return *transport;
  if (rc == GNUTLS_E_PREMATURE_TERMINATION) {
    // The peer dropped TCP without close_notify; layers above frame their own data.
    return EndOfData();
  }
  return Error(fmt::format("tls: {}: {}", op, gnutls_strerror(rc)),
               rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR ? Error::Kind::kReset
                                                                      : Error::Kind::kGeneric);
}

Status TlsConn::Handshake(Clock::time_point deadline) {
  // The deadline applies to both directions only for the handshake and is cleared afterwards, so
  // later reads and writes start without one.
  raw_->SetReadDeadline(deadline);
  raw_->SetWriteDeadline(deadline);
  int rc;
  do {
    rc = gnutls_handshake(session_);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  raw_->SetReadDeadline(Clock::time_point::max());
  raw_->SetWriteDeadline(Clock::time_point::max());
  if (rc >= 0) return Ok();
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    unsigned status = gnutls_session_get_verify_cert_status(session_);
    gnutls_datum_t out{};
    std::string why = "certificate not trusted";
    if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session_),
                                                     &out, 0) == 0) {
      why.assign(reinterpret_cast<char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return Failf("tls: failed to verify certificate: {}", why);
  }
  // A transport failure explains a failed handshake better than the GnuTLS code, so it is reported
  // first.
  std::optional<Error> transport = pull_error_ ? pull_error_ : push_error_;
  if (transport) return WrapFail("tls: handshake: ", *transport);
  if (rc == GNUTLS_E_PREMATURE_TERMINATION) return Fail("tls: handshake: unexpected EOF");
  return Failf("tls: handshake: {}", gnutls_strerror(rc));
}

Result<std::shared_ptr<TlsConn>> TlsConn::Client(std::shared_ptr<TcpConn> raw,
                                                 const std::shared_ptr<const TlsClientContext>& ctx,
                                                 Clock::time_point deadline) {
  auto conn = std::make_shared<TlsConn>(Private{}, raw, ctx);
  int rc = gnutls_init(&conn->session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    // gnutls_init failed, so session_ is left null for the destructor. The raw connection is
    // closed on every failure path.
    conn->session_ = nullptr;
    raw->Close();
    return Failf("tls: init: {}", gnutls_strerror(rc));
  }
  gnutls_session_t s = conn->session_;
  const TlsClientConfig& cfg = ctx->Config();
  rc = gnutls_set_default_priority(s);
  if (rc >= 0) rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ctx->Data()->creds);
  // SNI carries host names only, so an IP literal is not sent.
  if (rc >= 0 && !cfg.server_name.empty() && !IsIpLiteral(cfg.server_name)) {
    rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, cfg.server_name.data(), cfg.server_name.size());
  }
  if (rc >= 0 && !cfg.alpn.empty()) {
    AlpnList alpn(cfg.alpn);
    rc = gnutls_alpn_set_protocols(s, alpn.data.data(), static_cast<unsigned>(alpn.data.size()), 0);
  }
  if (rc < 0) {
    raw->Close();
    return Failf("tls: setup: {}", gnutls_strerror(rc));
  }
  // The certificate is checked for the name we dialled; an empty name still verifies the chain.
  gnutls_session_set_verify_cert(s, cfg.server_name.empty() ? nullptr : cfg.server_name.c_str(), 0);
  return Established(std::move(conn), raw, deadline);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Server(std::shared_ptr<TcpConn> raw,
                                                 const std::shared_ptr<const TlsServerContext>& ctx,
                                                 Clock::time_point deadline) {
  auto conn = std::make_shared<TlsConn>(Private{}, raw, ctx);
  int rc = gnutls_init(&conn->session_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    conn->session_ = nullptr;
    raw->Close();
    return Failf("tls: init: {}", gnutls_strerror(rc));
  }
  gnutls_session_t s = conn->session_;
  rc = gnutls_set_default_priority(s);
  if (rc >= 0) rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ctx->Data()->creds);
  if (rc >= 0 && !ctx->Alpn().empty()) {
    AlpnList alpn(ctx->Alpn());
    rc = gnutls_alpn_set_protocols(s, alpn.data.data(), static_cast<unsigned>(alpn.data.size()), 0);
  }
  if (rc < 0) {
    raw->Close();
    return Failf("tls: setup: {}", gnutls_strerror(rc));
  }
  // The server does not ask the client for a certificate.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  return Established(std::move(conn), raw, deadline);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Established(std::shared_ptr<TlsConn> conn,
                                                      const std::shared_ptr<TcpConn>& raw,
                                                      Clock::time_point deadline) {
  gnutls_session_t s = conn->session_;
  // The callbacks get a raw pointer to the connection. The connection owns the session, so they
  // cannot run after it is gone.
  gnutls_transport_set_ptr(s, conn.get());
  gnutls_transport_set_pull_function(s, &TlsConn::Pull);
  gnutls_transport_set_push_function(s, &TlsConn::Push);
  gnutls_transport_set_pull_timeout_function(s, &TlsConn::PullTimeout);
  // Our deadlines bound the handshake, not GnuTLS's own timer.
  gnutls_handshake_set_timeout(s, 0);
  if (auto st = conn->Handshake(deadline); !st) {
    raw->Close();
    return std::unexpected(st.error());
  }
  // Errors from the handshake are dropped so that later reads and writes report only their own.
  conn->pull_error_.reset();
  conn->push_error_.reset();
  return conn;
}

// Tells whether another record can be decrypted without reading the socket. Either GnuTLS already
// holds decrypted bytes, or the read-ahead holds a whole record: header bytes 3 and 4 of 0x01 0x00
// give a length of 256, so 261 bytes must be buffered.
bool TlsConn::RecordReady() const {
  if (gnutls_record_check_pending(session_) > 0) return true;
  const std::size_t ahead = pulled_to_ - pulled_from_;
  if (ahead < kRecordHeader) return false;
  const std::byte* header = pulled_.data() + pulled_from_;
  const std::size_t length =
      std::to_integer<std::size_t>(header[3]) << 8 | std::to_integer<std::size_t>(header[4]);
  return ahead >= kRecordHeader + length;
}

IoResult TlsConn::Read(std::span<std::byte> buffer) {
  if (buffer.empty()) return IoResult::Done(0);
  // An end or error that arrived after bytes were already returned is delivered by the next call,
  // and only once.
  if (read_end_) {
    Error end = std::move(*read_end_);
    read_end_.reset();
    return IoResult::Failed(std::move(end));
  }
  std::size_t got = 0;
  for (;;) {
    // Once closed, bytes already copied are still returned, and the closed error comes with the
    // next call.
    if (closed_.load()) return got > 0 ? IoResult::Done(got) : IoResult::Failed(ClosedConn());
    ssize_t n = gnutls_record_recv(session_, buffer.data() + got, buffer.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      // Records that are here already fill the rest of the buffer; the read never waits once it
      // has bytes.
      if (got < buffer.size() && RecordReady()) continue;
      return IoResult::Done(got);
    }
    if (n < 0 && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED ||
                  gnutls_error_is_fatal(static_cast<int>(n)) == 0)) {
      // A warning alert or a post-handshake message: keep reading, unless bytes are in hand.
      if (got > 0) return IoResult::Done(got);
      continue;
    }
    // With bytes in hand, the end is kept for the next call so the bytes are not lost.
    Error end = n == 0 ? EndOfData() : SessionError("read", static_cast<int>(n), pull_error_);
    if (got == 0) return IoResult::Failed(std::move(end));
    read_end_ = std::move(end);
    return IoResult::Done(got);
  }
}

bool TlsConn::FlushGathered() {
  // The buffer is cleared whether or not the send succeeds. A failure keeps the raw error for
  // SessionError.
  if (gathered_.empty()) return true;
  IoResult r = raw_->Write(gathered_);
  gathered_.clear();
  if (!r.error) return true;
  push_error_ = r.error;
  return false;
}

IoResult TlsConn::Write(std::span<const std::byte> data) {
  const Gathering gathering(this);
  // Only records from this call are flushed; anything left from an earlier failed write is
  // dropped.
  gathered_.clear();
  std::size_t done = 0;    // the bytes whose records are in the socket
  std::size_t sealed = 0;  // the bytes made into records
  while (sealed < data.size()) {
    if (closed_.load()) return IoResult::Failed(ClosedConn(), done);
    ssize_t n = gnutls_record_send(session_, data.data() + sealed, data.size() - sealed);
    if (n > 0) {
      sealed += static_cast<std::size_t>(n);
      // Flushing in batches bounds the memory held. done advances only after a successful send, so
      // a failed write reports just the bytes known to be in the socket.
      if (gathered_.size() >= kGatherLimit) {
        if (!FlushGathered()) {
          return IoResult::Failed(SessionError("write", GNUTLS_E_PUSH_ERROR, push_error_), done);
        }
        done = sealed;
      }
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    return IoResult::Failed(SessionError("write", static_cast<int>(n), push_error_), done);
  }
  if (!FlushGathered()) {
    return IoResult::Failed(SessionError("write", GNUTLS_E_PUSH_ERROR, push_error_), done);
  }
  // Counts plaintext bytes. On success every byte is sealed and every record flushed, so this
  // equals data.size().
  return IoResult::Done(sealed);
}

Status TlsConn::CloseWrite() {
  if (closed_.load()) return std::unexpected(ClosedConn());
  int rc;
  do {
    // Sends close_notify before the TCP half-close. No Write is running on this thread, so Push
    // sends the alert directly.
    rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
  } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
  if (rc < 0) return std::unexpected(SessionError("close", rc, push_error_));
  return raw_->CloseWrite();
}

void TlsConn::Close() {
  if (closed_.exchange(true)) return;
  // Closing the TCP connection wakes any Pull or Push blocked in it, and SessionError then reports
  // closed.
  raw_->Close();
}

std::string TlsConn::NegotiatedAlpn() const {
  gnutls_datum_t proto{};
  // An empty string means no protocol was negotiated.
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<char*>(proto.data), proto.size);
}

}  // namespace tunnelcore
