#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quic/datagram_socket.h"

namespace testnode {

// A datagram socket for tests that passes everything to the socket it wraps and counts the
// datagrams written through it whose bytes 1 to 4 read as QUIC version 1, as a long header
// shows them in clear.
class SniffSocket final : public quic::DatagramSocket {
 public:
  explicit SniffSocket(std::unique_ptr<quic::DatagramSocket> inner) : inner_(std::move(inner)) {}

  base::Result<std::size_t> WriteTo(std::span<std::byte> d, const quic::UdpAddress& to) override {
    ++written_;
    const auto* b = reinterpret_cast<const std::uint8_t*>(d.data());
    if (d.size() >= 5 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 1) ++version_in_clear_;
    return inner_->WriteTo(d, to);
  }
  base::Result<std::size_t> ReadFrom(std::span<std::byte> b, quic::UdpAddress& from) override {
    return inner_->ReadFrom(b, from);
  }
  void SetReadDeadline(base::Clock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Clock::time_point t) override { inner_->SetWriteDeadline(t); }
  quic::UdpAddress LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<quic::UdpAddress> RemoteAddr() const override { return inner_->RemoteAddr(); }
  void Close() override { inner_->Close(); }
  int PollHandle() const override { return inner_->PollHandle(); }
  bool Buffered() const override { return inner_->Buffered(); }

  int Written() const { return written_.load(); }
  int VersionInClear() const { return version_in_clear_.load(); }

 private:
  std::unique_ptr<quic::DatagramSocket> inner_;
  std::atomic<int> written_{0};
  std::atomic<int> version_in_clear_{0};
};

}  // namespace testnode
