#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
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
    constexpr std::byte kVersion1[] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};
    if (d.size() >= 5 && std::ranges::equal(d.subspan(1, 4), kVersion1)) ++version_in_clear_;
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
