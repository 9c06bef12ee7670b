#pragma once

#include <memory>

#include "message_writer.h"
#include "pkg/conn.h"
#include "pkg/websocket/websocket.h"

namespace tunnelcore::tunnel {

// Bytes of the binary messages of one WebSocket, message boundaries invisible; text messages
// are skipped; a close from the peer ends reading with its close error.
class WssReader final : public Reader {
 public:
  explicit WssReader(std::shared_ptr<websocket::WebSocket> ws) : ws(std::move(ws)) {}
  IoResult Read(std::span<std::byte> buffer) override;

  std::shared_ptr<websocket::WebSocket> ws;
  bool r = false;  // a binary message is open
};

// Each write leaves as one binary message.
class WssWriter final : public Writer {
 public:
  explicit WssWriter(std::shared_ptr<websocket::WebSocket> ws) : ws(std::move(ws)) {}
  IoResult Write(std::span<const std::byte> data) override;

  std::shared_ptr<websocket::WebSocket> ws;
};

// The stream handle of the WebSocket tunnel: the connected WebSocket itself. Several writes can
// go at once, each as one binary message.
class WssStream final : public Conn, public MessageWriter {
 public:
  explicit WssStream(std::shared_ptr<websocket::WebSocket> ws)
      : ws_(ws), reader_(ws), writer_(ws) {}
  IoResult Read(std::span<std::byte> buffer) override { return reader_.Read(buffer); }
  IoResult Write(std::span<const std::byte> data) override { return writer_.Write(data); }
  Status WriteEach(std::span<const std::span<const std::byte>> parts) override {
    return ws_->WriteMessages(websocket::MessageType::kBinary, parts);
  }
  Status CloseWrite() override { return ws_->WriteClose(websocket::kCloseNormal); }
  void Close() override { ws_->Close(); }
  // Our close with 1011, so the node knows the local side failed, then the connection.
  void Abort() override {
    (void)ws_->WriteClose(websocket::kCloseInternalError);
    ws_->Close();
  }
  void SetReadDeadline(Clock::time_point d) override { ws_->NetConn().SetReadDeadline(d); }
  void SetWriteDeadline(Clock::time_point d) override { ws_->NetConn().SetWriteDeadline(d); }
  std::string LocalAddress() const override { return ws_->NetConnPtr()->LocalAddress(); }
  std::string RemoteAddress() const override { return ws_->RemoteAddress(); }

  const std::shared_ptr<websocket::WebSocket>& WebSocket() const { return ws_; }

 private:
  std::shared_ptr<websocket::WebSocket> ws_;
  WssReader reader_;
  WssWriter writer_;
};

}  // namespace tunnelcore::tunnel
