#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/signal.h"

namespace base {

// What one read or write did: the bytes moved and, when it stopped short, why. A read returns
// either bytes or an error; a write may return both (the bytes written before it failed).
struct IoResult {
  std::size_t count = 0;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  static IoResult Done(std::size_t n) { return IoResult{n, std::nullopt}; }
  static IoResult Failed(Error e, std::size_t n = 0) { return IoResult{n, std::move(e)}; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until at least one byte is there or the source fails; the clean end of the source is
  // an error of kind kEndOfData. An empty buffer returns 0 at once.
  virtual IoResult Read(std::span<std::byte> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Blocks until every byte is written or the destination fails.
  virtual IoResult Write(std::span<const std::byte> data) = 0;
};

// A blocking byte stream (TCP, TLS, a QUIC stream, a WebSocket). One reader and one writer may
// run at once; Close may come from any thread at any time, wakes both, and is idempotent.
class Conn : public Reader, public Writer {
 public:
  // Ends our direction of the stream; reading goes on.
  virtual Status CloseWrite() = 0;
  virtual void Close() = 0;
  // Ends the connection as failed, waking both like Close: the peer sees a reset (TCP RST, QUIC
  // RESET_STREAM and STOP_SENDING, WebSocket close 1011), never an orderly end, so a transfer cut
  // short cannot pass for a complete one. Where nothing better exists it is Close.
  virtual void Abort() { Close(); }
  // Deadlines for later and running reads and writes; Clock::time_point::max() (or the zero
  // time point) clears one.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  virtual void SetWriteDeadline(Clock::time_point deadline) = 0;
  virtual std::string LocalAddress() const { return {}; }
  virtual std::string RemoteAddress() const { return {}; }
};

// Reads exactly buffer.size() bytes: the end of data before the first byte is kEndOfData ("EOF"),
// after some of them kUnexpectedEnd ("unexpected EOF").
Status ReadFull(Reader& reader, std::span<std::byte> buffer);
// Writes all of data, looping over short writes.
Status WriteAll(Writer& writer, std::span<const std::byte> data);

inline std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}
inline std::span<std::byte> AsWritableBytes(std::string& text) {
  return std::as_writable_bytes(std::span<char>(text.data(), text.size()));
}

}  // namespace base
