#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/tcp.h"
#include "pkg/tls/tls_context.h"

namespace tunnelcore {

// A TLS session over a TCP connection (GnuTLS). One thread may read while another writes, which
// the two halves of a relay need; Close may come from any thread and wakes both.
class TlsConn final : public Conn {
 public:
  // Runs the client handshake, verifying the peer for the context's server name, within the
  // deadline. The TCP connection is closed on failure.
  static Result<std::shared_ptr<TlsConn>> Client(std::shared_ptr<TcpConn> raw,
                                                 const std::shared_ptr<const TlsClientContext>& ctx,
                                                 Clock::time_point deadline);
  static Result<std::shared_ptr<TlsConn>> Server(std::shared_ptr<TcpConn> raw,
                                                 const std::shared_ptr<const TlsServerContext>& ctx,
                                                 Clock::time_point deadline);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  IoResult Read(std::span<std::byte> buffer) override;
  IoResult Write(std::span<const std::byte> data) override;
  // Sends close_notify, then ends the TCP direction.
  Status CloseWrite() override;
  void Close() override;
  void SetReadDeadline(Clock::time_point deadline) override { raw_->SetReadDeadline(deadline); }
  void SetWriteDeadline(Clock::time_point deadline) override { raw_->SetWriteDeadline(deadline); }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }

  // The application protocol the handshake settled on, empty for none.
  std::string NegotiatedAlpn() const;
  // Whether a read of the session can return more bytes without waiting for the socket: decrypted
  // bytes are left over, or a whole record has been read ahead. Asked by the reading thread.
  bool RecordReady() const;

 private:
  struct Private {};

 public:
  TlsConn(Private, std::shared_ptr<TcpConn> raw, std::shared_ptr<const void> creds_owner);

 private:
  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static ssize_t Push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static int PullTimeout(gnutls_transport_ptr_t self, unsigned int ms);
  Status Handshake(Clock::time_point deadline);
  // Hooks the session to the socket and runs the handshake; shared by both sides.
  static Result<std::shared_ptr<TlsConn>> Established(std::shared_ptr<TlsConn> conn,
                                                      const std::shared_ptr<TcpConn>& raw,
                                                      Clock::time_point deadline);
  Error SessionError(const char* op, int rc, const std::optional<Error>& transport) const;
  // Sends the records gathered by a write; false when the socket failed (push_error_ says how).
  bool FlushGathered();

  std::shared_ptr<TcpConn> raw_;
  std::shared_ptr<const void> creds_owner_;
  gnutls_session_t session_ = nullptr;
  std::atomic<bool> closed_{false};
  // The transport failure behind the last failed record call, per direction, so a timeout or a
  // local close keeps its kind through GnuTLS.
  std::optional<Error> pull_error_;
  std::optional<Error> push_error_;

  // The reader's: socket bytes read ahead of the session. GnuTLS asks for each record's header
  // and body in two reads; one read of the socket serves several records.
  std::vector<std::byte> pulled_;
  std::size_t pulled_from_ = 0;
  std::size_t pulled_to_ = 0;
  // How a read ended that had already decrypted bytes to return; the next read returns it.
  std::optional<Error> read_end_;
  // The writer's: the records of one write, sent to the socket together.
  std::vector<std::byte> gathered_;
};

}  // namespace tunnelcore
