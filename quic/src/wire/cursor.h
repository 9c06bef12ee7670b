#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace quic::wire {

// QUIC variable-length integers (RFC 9000 section 16) and the bounds-checked cursors every
// encoder and decoder of the transport is built on: frames, packet headers and transport
// parameters alike. Every read checks the remaining length first, so a decoder built on Reader
// never reads past its input whatever it holds.

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of value takes (1, 2, 4 or 8); 0 when value exceeds kMaxVarint.
constexpr std::size_t VarintSize(std::uint64_t value) {
  return value < 64                         ? 1
         : value < 16384                    ? 2
         : value < (std::uint64_t{1} << 30) ? 4
         : value <= kMaxVarint              ? 8
                                            : 0;
}

// The byte type of the transport is std::byte; these view the octets of the libraries that speak
// std::uint8_t (GnuTLS, ngtcp2, libFuzzer) at their calls, without copying.
inline std::span<const std::byte> AsBytes(std::span<const std::uint8_t> b) {
  return std::as_bytes(b);
}
inline std::span<const std::uint8_t> AsOctets(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}
inline std::span<std::uint8_t> AsWritableOctets(std::span<std::byte> b) {
  return {reinterpret_cast<std::uint8_t*>(b.data()), b.size()};
}

// A constant of the protocol (a salt, a key, a nonce) written as the octets the RFC prints.
template <std::size_t N>
constexpr std::array<std::byte, N> ByteArray(const std::uint8_t (&octets)[N]) {
  std::array<std::byte, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::byte>(octets[i]);
  return out;
}

// A cursor over received bytes; a read that would run past the end yields nothing and consumes
// nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}

  std::size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  std::size_t Position() const { return pos_; }

  std::optional<std::uint64_t> Varint() {
    if (Empty()) return std::nullopt;
    auto first = static_cast<std::uint8_t>(data_[pos_]);
    std::size_t len = std::size_t{1} << (first >> 6);
    if (Remaining() < len) return std::nullopt;
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
    pos_ += len;
    return v;
  }
  std::optional<std::uint8_t> Byte() {
    if (Empty()) return std::nullopt;
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::optional<std::uint16_t> U16() {
    auto v = BigEndian(2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  std::optional<std::uint32_t> U32() {
    auto v = BigEndian(4);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  // An unsigned big-endian integer of n bytes (at most 8).
  std::optional<std::uint64_t> BigEndian(std::size_t n) {
    if (n > 8 || Remaining() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::optional<std::span<const std::byte>> Bytes(std::uint64_t n) {
    if (n > Remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  bool Skip(std::uint64_t n) { return Bytes(n).has_value(); }
  std::span<const std::byte> Rest() {
    auto out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

// A cursor writing into a caller's buffer; a write that does not fit (or a value its encoding
// cannot hold) sets the overflow flag and writes nothing, and so does every write after it, so
// callers size first or check Ok() once at the end.
class Writer {
 public:
  explicit Writer(std::span<std::byte> out) : out_(out) {}

  std::size_t Size() const { return pos_; }
  std::size_t Remaining() const { return out_.size() - pos_; }
  bool Ok() const { return !overflow_; }
  std::span<std::byte> Written() const { return out_.first(pos_); }

  // The shortest encoding.
  void Varint(std::uint64_t v) { PutVarint(v, VarintSize(v)); }
  // An encoding of exactly len bytes (1, 2, 4 or 8), for length fields written before their
  // value is known; fails when v does not fit in it.
  void Varint(std::uint64_t v, std::size_t len) {
    bool valid_length = len == 1 || len == 2 || len == 4 || len == 8;
    std::size_t shortest = VarintSize(v);
    PutVarint(v, valid_length && shortest != 0 && shortest <= len ? len : 0);
  }
  void Byte(std::uint8_t b) {
    if (!Fits(1)) return;
    out_[pos_++] = static_cast<std::byte>(b);
  }
  void U16(std::uint16_t v) { BigEndian(v, 2); }
  void U32(std::uint32_t v) { BigEndian(v, 4); }
  // The low n bytes of v (at most 8), most significant first.
  void BigEndian(std::uint64_t v, std::size_t n) {
    if (n > 8) {
      overflow_ = true;
      return;
    }
    if (!Fits(n)) return;
    for (std::size_t i = 0; i < n; ++i) {
      out_[pos_ + n - 1 - i] = static_cast<std::byte>(v & 0xff);
      v >>= 8;
    }
    pos_ += n;
  }
  // Hands out the next n bytes for the caller to fill (empty when they do not fit).
  std::span<std::byte> Reserve(std::size_t n) {
    if (!Fits(n)) return {};
    auto out = out_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void Bytes(std::span<const std::byte> data) {
    if (!Fits(data.size())) return;
    if (!data.empty()) std::memcpy(out_.data() + pos_, data.data(), data.size());
    pos_ += data.size();
  }

 private:
  // Writes v in len bytes, len being 1, 2, 4 or 8 and large enough; 0 marks a value that cannot
  // be written.
  void PutVarint(std::uint64_t v, std::size_t len) {
    static constexpr std::uint8_t kPrefix[] = {0, 0, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    if (len == 0) {
      overflow_ = true;
      return;
    }
    if (!Fits(len)) return;
    for (std::size_t i = 0; i < len; ++i) {
      out_[pos_ + len - 1 - i] = static_cast<std::byte>(v & 0xff);
      v >>= 8;
    }
    out_[pos_] |= static_cast<std::byte>(kPrefix[len]);
    pos_ += len;
  }
  bool Fits(std::size_t n) {
    if (overflow_ || n > Remaining()) {
      overflow_ = true;
      return false;
    }
    return true;
  }
  std::span<std::byte> out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace quic::wire
