#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/conn.h"

namespace tunnelcore::proxy {

// An accepted connection with bytes handed back in front of its stream: the byte read to choose
// the protocol, or what the HTTP parser read past a CONNECT request's head. A read first hands
// out those bytes, never joined with fresh bytes in the same read; every other operation passes
// straight to the connection.
class ConnReader final : public Conn {
 public:
  ConnReader(std::shared_ptr<Conn> conn, std::vector<std::byte> buf)
      : conn_(std::move(conn)), buf_(std::move(buf)) {}

  IoResult Read(std::span<std::byte> buffer) override;
  // The connection itself once every handed-back byte has been read (from then on this passes
  // every call straight on), else none.
  std::shared_ptr<Conn> Drained();
  IoResult Write(std::span<const std::byte> data) override { return conn_->Write(data); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  void Abort() override { conn_->Abort(); }
  void SetReadDeadline(Clock::time_point deadline) override { conn_->SetReadDeadline(deadline); }
  void SetWriteDeadline(Clock::time_point deadline) override { conn_->SetWriteDeadline(deadline); }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

 private:
  std::shared_ptr<Conn> conn_;
  std::mutex mu_;  // over buf_ and offset_; never held across a read of the connection
  std::vector<std::byte> buf_;
  std::size_t offset_ = 0;
};

}  // namespace tunnelcore::proxy
