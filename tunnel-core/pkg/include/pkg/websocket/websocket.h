#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/conn.h"
#include "pkg/websocket/frame.h"

namespace tunnelcore::websocket {

enum class MessageType { kText = 1, kBinary = 2 };
enum class Role { kClient, kServer };

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// The error a read returns once the peer's close has arrived (or the connection ended without
// one, as 1006): "websocket: close <code> (<meaning>)[: <reason>]".
Error CloseError(int code, std::string_view reason = {});
// The close code of an error made by CloseError, also under a wrapping prefix.
std::optional<int> CloseCodeOf(const Error& error);

// One WebSocket (RFC 6455) over a byte stream, after the upgrade. Text and binary messages are
// delivered as they are, with no UTF-8 check (peers carry binary encodings in text messages).
// Pings are answered and a peer's close is echoed from the reading side, so writes of both
// sides share one lock; there is one reader at a time.
class WebSocket {
 public:
  // `prefetched` holds bytes that arrived behind the upgrade response.
  WebSocket(std::shared_ptr<Conn> conn, Role role, std::string prefetched = {});
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Opens the next text or binary message, skipping what is left of the open one.
  Result<MessageType> NextMessage();
  // Reads from the open message; its end is kEndOfData.
  IoResult ReadMessagePart(std::span<std::byte> buffer);
  // Whether bytes from the connection wait in the read buffer: a read of the open message or
  // the next header can start without waiting for the connection.
  bool Buffered() const { return rend_ > rpos_; }
  // The next whole message, refused (and the connection closed with 1009) past `limit` bytes.
  Result<std::pair<MessageType, std::string>> ReadMessage(std::size_t limit);

  // One message as one frame.
  Status WriteMessage(MessageType type, std::span<const std::byte> data);
  // Several messages, each as one frame, in one write to the connection: the same bytes as
  // one WriteMessage per part, sent together.
  Status WriteMessages(MessageType type, std::span<const std::span<const std::byte>> parts);
  // Sends a message split into frames of at most `fragment` bytes (the test node's fault mode).
  Status WriteFragmented(MessageType type, std::span<const std::byte> data, std::size_t fragment);
  Status WritePing(std::span<const std::byte> payload);
  // Sends our close (once); reading goes on until the peer's close arrives.
  Status WriteClose(int code, std::string_view reason = {});

  // By default a peer's close is answered at once. A relay that still has data to send turns
  // that off and sends its own close when its data has ended.
  void SetEchoClose(bool echo) { echo_close_ = echo; }

  // Closes the network connection, waking a blocked reader and writer.
  void Close() { conn_->Close(); }
  Conn& NetConn() { return *conn_; }
  const std::shared_ptr<Conn>& NetConnPtr() const { return conn_; }
  std::string RemoteAddress() const { return conn_->RemoteAddress(); }

 private:
  Status WriteFrame(Opcode opcode, bool fin, std::span<const std::byte> payload);
  // Adds a frame to wbuf_ (write_mu_ held).
  void AppendFrame(Opcode opcode, bool fin, std::span<const std::byte> payload);
  // Writes out wbuf_ (write_mu_ held).
  Status FlushFrames();
  // Reads the next frame header, answering control frames, until a data frame arrives.
  Result<FrameHeader> NextDataFrame();
  Status FillAtLeast(std::size_t n);
  // Reads payload bytes of the current frame, unmasking them.
  IoResult ReadPayload(std::span<std::byte> buffer);
  Status ReadControlPayload(std::size_t length, std::string& out);
  Error Fatal(Error error, int close_code);
  Error Sticky(Error error);

  std::shared_ptr<Conn> conn_;
  const Role role_;

  // Reading side (one reader at a time).
  std::vector<std::byte> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool in_message_ = false;
  bool message_fin_ = true;
  std::uint64_t frame_left_ = 0;
  std::uint64_t frame_offset_ = 0;
  bool frame_masked_ = false;
  std::array<std::byte, 4> frame_mask_{};
  std::optional<Error> read_error_;
  bool echo_close_ = true;

  // Writing side.
  std::mutex write_mu_;
  bool close_sent_ = false;
  std::vector<std::byte> wbuf_;
};

}  // namespace tunnelcore::websocket
