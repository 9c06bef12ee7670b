#include "internal/cipher/quic_cipher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#ifndef OSTRAND_OBFUSCATION_KEY
#error "OSTRAND_OBFUSCATION_KEY must be defined by the build"
#endif

namespace tunnelcore::cipher {

const std::string_view DefaultObfuscationKey = OSTRAND_OBFUSCATION_KEY;

namespace {

constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kBlockSize = 64;

// BLAKE2s (RFC 7693), unkeyed with a 32-byte digest, computed for kLanes messages at once: each
// word of the state is a vector of one word per message. Every message of a group has the same
// length and the same leading bytes, so the block counters and the state before the first
// block that differs are shared.
constexpr std::size_t kLanes = 8;
using Lanes = std::uint32_t __attribute__((vector_size(kLanes * sizeof(std::uint32_t))));

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Bytes of the blocks of each lane's message still to hash.
struct LaneBlocks {
  alignas(64) std::array<std::array<std::uint8_t, 2 * kBlockSize>, kLanes> bytes{};
};

std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

#define OSTRAND_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

// Hashes the next `length` bytes of every lane (at most two blocks) into h, after `hashed`
// bytes; the last of them ends the message when `final`.
[[gnu::always_inline]] inline void CompressLanesWith(Lanes* h, const LaneBlocks& in,
                                                     std::uint64_t hashed, std::size_t length,
                                                     bool final) {
  const std::size_t blocks = (length + kBlockSize - 1) / kBlockSize;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The block's words, lane by lane, as one vector each.
    alignas(sizeof(Lanes)) std::uint32_t words[16][kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      for (std::size_t w = 0; w < 16; ++w) {
        words[w][lane] = LoadLe32(in.bytes[lane].data() + b * kBlockSize + 4 * w);
      }
    }
    Lanes m[16];
    std::memcpy(m, words, sizeof m);
    const std::uint64_t t = hashed + std::min(length, (b + 1) * kBlockSize);
    Lanes v[16];
    for (std::size_t i = 0; i < 8; ++i) {
      v[i] = h[i];
      v[i + 8] = Lanes{} + kIv[i];
    }
    v[12] ^= static_cast<std::uint32_t>(t);
    v[13] ^= static_cast<std::uint32_t>(t >> 32);
    if (final && b + 1 == blocks) v[14] = ~v[14];
    for (const auto& s : kSigma) {
      auto g = [&](int a, int b2, int c, int d, int x, int y) {
        v[a] = v[a] + v[b2] + m[x];
        v[d] = OSTRAND_ROTR(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b2] = OSTRAND_ROTR(v[b2] ^ v[c], 12);
        v[a] = v[a] + v[b2] + m[y];
        v[d] = OSTRAND_ROTR(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b2] = OSTRAND_ROTR(v[b2] ^ v[c], 7);
      };
      g(0, 4, 8, 12, s[0], s[1]);
      g(1, 5, 9, 13, s[2], s[3]);
      g(2, 6, 10, 14, s[4], s[5]);
      g(3, 7, 11, 15, s[6], s[7]);
      g(0, 5, 10, 15, s[8], s[9]);
      g(1, 6, 11, 12, s[10], s[11]);
      g(2, 7, 8, 13, s[12], s[13]);
      g(3, 4, 9, 14, s[14], s[15]);
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }
}

// The same, built once for processors with AVX2 and once for any; picked at the first call.
// (Not by the loader's indirect functions: those run before a sanitizer's runtime is ready.)
#if defined(__x86_64__)
[[gnu::target("avx2")]] void CompressLanesAvx2(Lanes* h, const LaneBlocks& in, std::uint64_t hashed,
                                               std::size_t length, bool final) {
  CompressLanesWith(h, in, hashed, length, final);
}
#endif

void CompressLanes(Lanes* h, const LaneBlocks& in, std::uint64_t hashed, std::size_t length,
                   bool final) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return CompressLanesAvx2(h, in, hashed, length, final);
#endif
  CompressLanesWith(h, in, hashed, length, final);
}

#undef OSTRAND_ROTR

// XORs every byte but the last kSaltSize with the digest, repeated.
void XorBody(std::span<std::byte> datagram, const std::array<std::uint8_t, kDigestSize>& digest) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(datagram.data());
  const std::size_t body = datagram.size() - kSaltSize;
  std::size_t i = 0;
  for (; i + kDigestSize <= body; i += kDigestSize) {
    for (std::size_t j = 0; j < kDigestSize; ++j) bytes[i + j] ^= digest[j];
  }
  for (std::size_t j = 0; i < body; ++i, ++j) bytes[i] ^= digest[j];
}

}  // namespace

void Obfuscate(std::span<std::byte> datagram, std::string_view key) {
  Obfuscator(key).Apply(datagram);
}

Obfuscator::Obfuscator(std::string_view key) {
  state_ = kIv;
  state_[0] ^= 0x01010000u ^ kDigestSize;  // depth 1, fanout 1, no key, the digest's length
  // The key's whole blocks come first in every datagram's message, and never last (the salt
  // follows): hashed once here.
  const std::size_t whole = key.size() / kBlockSize;
  if (whole > 0) {
    Lanes h[8];
    for (std::size_t i = 0; i < 8; ++i) h[i] = Lanes{} + state_[i];
    for (std::size_t b = 0; b < whole; ++b) {
      LaneBlocks in;
      std::memcpy(in.bytes[0].data(), key.data() + b * kBlockSize, kBlockSize);
      CompressLanes(h, in, prefix_bytes_, kBlockSize, false);
      prefix_bytes_ += kBlockSize;
    }
    for (std::size_t i = 0; i < 8; ++i) state_[i] = h[i][0];
  }
  tail_.assign(key.substr(whole * kBlockSize));
}

void Obfuscator::ApplyEach(std::span<const std::span<std::byte>> datagrams) const {
  const std::size_t message = tail_.size() + kSaltSize;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    // The next kLanes datagrams that carry a salt; shorter ones pass unchanged.
    std::array<std::size_t, kLanes> pick;
    std::size_t lanes = 0;
    for (; next < datagrams.size() && lanes < kLanes; ++next) {
      if (datagrams[next].size() > kSaltSize) pick[lanes++] = next;
    }
    if (lanes == 0) break;
    LaneBlocks in;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      std::span<std::byte> d = datagrams[pick[lane]];
      std::memcpy(in.bytes[lane].data(), tail_.data(), tail_.size());
      std::memcpy(in.bytes[lane].data() + tail_.size(), d.data() + d.size() - kSaltSize, kSaltSize);
    }
    Lanes h[8];
    for (std::size_t i = 0; i < 8; ++i) h[i] = Lanes{} + state_[i];
    CompressLanes(h, in, prefix_bytes_, message, true);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      std::array<std::uint8_t, kDigestSize> digest;
      for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t w = h[i][lane];
        for (std::size_t k = 0; k < 4; ++k)
          digest[4 * i + k] = static_cast<std::uint8_t>(w >> 8 * k);
      }
      XorBody(datagrams[pick[lane]], digest);
    }
  }
}

QuicCipherConn::QuicCipherConn(std::unique_ptr<quic::DatagramSocket> socket, std::string key)
    : socket_(std::move(socket)), keyR_(key), keyW_(key) {}

Result<std::size_t> QuicCipherConn::WriteTo(std::span<std::byte> datagram,
                                            const quic::UdpAddress& to) {
  keyW_.Apply(datagram);
  auto sent = socket_->WriteTo(datagram, to);
  if (!sent) keyW_.Apply(datagram);
  return sent;
}

Result<std::size_t> QuicCipherConn::WriteBatchTo(std::span<const std::span<std::byte>> datagrams,
                                                 const quic::UdpAddress& to) {
  keyW_.ApplyEach(datagrams);
  auto sent = socket_->WriteBatchTo(datagrams, to);
  const std::size_t out = sent ? std::min(*sent, datagrams.size()) : 0;
  keyW_.ApplyEach(datagrams.subspan(out));
  return sent;
}

Result<std::size_t> QuicCipherConn::ReadFrom(std::span<std::byte> buffer, quic::UdpAddress& from) {
  auto n = socket_->ReadFrom(buffer, from);
  if (n) keyR_.Apply(buffer.first(std::min(*n, buffer.size())));
  return n;
}

Result<std::size_t> QuicCipherConn::ReadBatch(std::span<quic::ReceivedDatagram> slots) {
  auto n = socket_->ReadBatch(slots);
  if (!n) return n;
  std::array<std::span<std::byte>, 64> received;
  for (std::size_t i = 0, count = std::min(*n, slots.size()); i < count;) {
    std::size_t k = 0;
    for (; k < received.size() && i < count; ++k, ++i) {
      received[k] = slots[i].buffer.first(slots[i].size);
    }
    keyR_.ApplyEach(std::span(received).first(k));
  }
  return n;
}

std::unique_ptr<QuicCipherConn> NewQuicCipherConn(std::unique_ptr<quic::DatagramSocket> socket,
                                                  std::string_view key) {
  return std::make_unique<QuicCipherConn>(std::move(socket), std::string(key));
}

}  // namespace tunnelcore::cipher
