#pragma once

#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/signal.h"

namespace quic {

namespace internal {
class ConnectionDriver;
struct StreamHandleState;
}  // namespace internal

// One bidirectional QUIC stream as a blocking byte stream. One reader thread, one writer thread
// and cancels or closes from any thread may run at once.
//  - Read ends with kEndOfData ("EOF") after the peer's FIN; a reset by the peer, a local
//    CancelRead, the connection's end and the read deadline are errors.
//  - Write waits for flow-control credit and send-buffer space.
class Stream final : public base::Conn {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint64_t Id() const;

  base::IoResult Read(std::span<std::byte> buffer) override;
  base::IoResult Write(std::span<const std::byte> data) override;
  // Sends the FIN after the buffered data; idempotent.
  base::Status CloseWrite() override;
  // CloseWrite, and reading stops (STOP_SENDING with code 0 unless the FIN was read).
  void Close() override;
  // STOP_SENDING with the code; buffered and later data is dropped.
  void CancelRead(std::uint64_t code);
  // RESET_STREAM with the code; no effect once the FIN has been queued.
  void CancelWrite(std::uint64_t code);
  // CancelWrite and CancelRead with code 0: the peer sees the stream fail, not end.
  void Abort() override;
  void SetReadDeadline(base::Clock::time_point deadline) override;
  void SetWriteDeadline(base::Clock::time_point deadline) override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;

  // Fires once the sending side is closed or reset, locally or by the peer's STOP_SENDING, or
  // the connection ends.
  const base::Signal& WriteClosed() const;

 private:
  friend class internal::ConnectionDriver;
  Stream(std::shared_ptr<internal::ConnectionDriver> driver,
         std::shared_ptr<internal::StreamHandleState> state);
  std::shared_ptr<internal::ConnectionDriver> driver_;
  std::shared_ptr<internal::StreamHandleState> state_;
};

}  // namespace quic
