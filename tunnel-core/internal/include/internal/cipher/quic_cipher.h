#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/error.h"
#include "pkg/signal.h"
#include "quic/datagram_socket.h"

namespace tunnelcore::cipher {

// The key client and node share when a server URL names none; a build setting
// (OSTRAND_OBFUSCATION_KEY).
extern const std::string_view DefaultObfuscationKey;

// XORs every byte but the last 8 of a datagram longer than 8 bytes with BLAKE2s-256(key ||
// last 8 bytes), repeated. Applying it twice with the same key gives the datagram back.
void Obfuscate(std::span<std::byte> datagram, std::string_view key);

// Obfuscate with one key, prepared once for many datagrams: the hash state after the key's
// leading whole blocks is kept, and the digests of several datagrams are computed side by side.
class Obfuscator {
 public:
  explicit Obfuscator(std::string_view key);
  // Obfuscate(datagram, key).
  void Apply(std::span<std::byte> datagram) const { ApplyEach(std::span(&datagram, 1)); }
  // Apply for each datagram.
  void ApplyEach(std::span<const std::span<std::byte>> datagrams) const;

 private:
  std::array<std::uint32_t, 8> state_;  // after prefix_bytes_ bytes of the key
  std::uint64_t prefix_bytes_ = 0;
  std::string tail_;  // the key's bytes after those
};

// A datagram socket that obfuscates every datagram it sends and undoes it on every datagram it
// receives, so the QUIC packets never show on the wire in their usual form.
class QuicCipherConn final : public quic::DatagramSocket {
 public:
  QuicCipherConn(std::unique_ptr<quic::DatagramSocket> socket, std::string key);

  // Transforms the datagram in place, then sends it. A datagram that did not go out is given
  // back as it came, so a caller that sends it again does not undo the transformation (applying
  // it twice gives the plain packet).
  Result<std::size_t> WriteTo(std::span<std::byte> datagram, const quic::UdpAddress& to) override;
  Result<std::size_t> ReadFrom(std::span<std::byte> buffer, quic::UdpAddress& from) override;
  // The inner socket's batched calls, with the same transformation per datagram; those of a
  // batch that did not go out are given back as they came.
  Result<std::size_t> WriteBatchTo(std::span<const std::span<std::byte>> datagrams,
                                   const quic::UdpAddress& to) override;
  Result<std::size_t> ReadBatch(std::span<quic::ReceivedDatagram> slots) override;
  void SetReadDeadline(Clock::time_point deadline) override { socket_->SetReadDeadline(deadline); }
  void SetWriteDeadline(Clock::time_point deadline) override {
    socket_->SetWriteDeadline(deadline);
  }
  quic::UdpAddress LocalAddr() const override { return socket_->LocalAddr(); }
  std::optional<quic::UdpAddress> RemoteAddr() const override { return socket_->RemoteAddr(); }
  void Close() override { socket_->Close(); }
  int PollHandle() const override { return socket_->PollHandle(); }
  bool Buffered() const override { return socket_->Buffered(); }

 private:
  std::unique_ptr<quic::DatagramSocket> socket_;
  // Both directions share one key today; kept apart as the wire format allows different ones.
  const Obfuscator keyR_;
  const Obfuscator keyW_;
};

std::unique_ptr<QuicCipherConn> NewQuicCipherConn(std::unique_ptr<quic::DatagramSocket> socket,
                                                  std::string_view key);

}  // namespace tunnelcore::cipher
