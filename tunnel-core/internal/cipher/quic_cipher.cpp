#include "internal/cipher/quic_cipher.h"

#include <blake2.h>

#include <algorithm>
#include <array>
#include <cstdint>

#ifndef OSTRAND_OBFUSCATION_KEY
#error "OSTRAND_OBFUSCATION_KEY must be defined by the build"
#endif

namespace tunnelcore::cipher {

const std::string_view DefaultObfuscationKey = OSTRAND_OBFUSCATION_KEY;

namespace {

constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kDigestSize = 32;

}  // namespace

void Obfuscate(std::span<std::byte> datagram, std::string_view key) {
  const std::size_t n = datagram.size();
  if (n <= kSaltSize) return;
  // Hashing the key and the salt one after the other reads the same bytes as hashing their
  // concatenation, without a copy of the key.
  std::array<std::uint8_t, kDigestSize> digest;
  blake2s_state state;
  blake2s_init(&state, kDigestSize);
  auto* bytes = reinterpret_cast<std::uint8_t*>(datagram.data());
  blake2s_update(&state, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  blake2s_update(&state, bytes + (n - kSaltSize), kSaltSize);
  blake2s_final(&state, digest.data(), digest.size());

  const std::size_t body = n - kSaltSize;
  std::size_t i = 0;
  for (; i + kDigestSize <= body; i += kDigestSize) {
    for (std::size_t j = 0; j < kDigestSize; ++j) bytes[i + j] ^= digest[j];
  }
  for (std::size_t j = 0; i < body; ++i, ++j) bytes[i] ^= digest[j];
}

QuicCipherConn::QuicCipherConn(std::unique_ptr<quic::DatagramSocket> socket, std::string key)
    : socket_(std::move(socket)), keyR_(key), keyW_(std::move(key)) {}

Result<std::size_t> QuicCipherConn::WriteTo(std::span<std::byte> datagram,
                                            const quic::UdpAddress& to) {
  Obfuscate(datagram, keyW_);
  auto sent = socket_->WriteTo(datagram, to);
  if (!sent) Obfuscate(datagram, keyW_);
  return sent;
}

Result<std::size_t> QuicCipherConn::WriteBatchTo(std::span<const std::span<std::byte>> datagrams,
                                                 const quic::UdpAddress& to) {
  for (std::span<std::byte> d : datagrams) Obfuscate(d, keyW_);
  auto sent = socket_->WriteBatchTo(datagrams, to);
  const std::size_t out = sent ? std::min(*sent, datagrams.size()) : 0;
  for (std::span<std::byte> d : datagrams.subspan(out)) Obfuscate(d, keyW_);
  return sent;
}

Result<std::size_t> QuicCipherConn::ReadFrom(std::span<std::byte> buffer, quic::UdpAddress& from) {
  auto n = socket_->ReadFrom(buffer, from);
  if (n && *n > kSaltSize) Obfuscate(buffer.first(*n), keyR_);
  return n;
}

Result<std::size_t> QuicCipherConn::ReadBatch(std::span<quic::ReceivedDatagram> slots) {
  auto n = socket_->ReadBatch(slots);
  if (n) {
    for (quic::ReceivedDatagram& slot : slots.first(std::min(*n, slots.size()))) {
      Obfuscate(slot.buffer.first(slot.size), keyR_);
    }
  }
  return n;
}

std::unique_ptr<QuicCipherConn> NewQuicCipherConn(std::unique_ptr<quic::DatagramSocket> socket,
                                                  std::string_view key) {
  return std::make_unique<QuicCipherConn>(std::move(socket), std::string(key));
}

}  // namespace tunnelcore::cipher
