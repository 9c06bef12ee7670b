#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace quic::frame {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes a variable-length integer takes (RFC 9000 section 16); value must be <= kMaxVarint.
constexpr std::size_t VarintSize(std::uint64_t value) {
  return value < 64 ? 1 : value < 16384 ? 2 : value < (1u << 30) ? 4 : 8;
}

// A bounds-checked cursor over received bytes; every read fails rather than run past the end.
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
  std::optional<std::span<const std::byte>> Bytes(std::uint64_t n) {
    if (n > Remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::span<const std::byte> Rest() {
    auto out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

// A cursor writing into a caller's buffer; a write that does not fit sets the overflow flag and
// writes nothing, so callers size first or check Ok() once at the end.
class Writer {
 public:
  explicit Writer(std::span<std::byte> out) : out_(out) {}

  std::size_t Size() const { return pos_; }
  std::size_t Remaining() const { return out_.size() - pos_; }
  bool Ok() const { return !overflow_; }
  std::span<std::byte> Written() const { return out_.first(pos_); }

  void Varint(std::uint64_t v) {
    std::size_t len = VarintSize(v);
    if (!Fits(len)) return;
    static constexpr std::uint8_t kPrefix[] = {0, 0, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    for (std::size_t i = 0; i < len; ++i) {
      out_[pos_ + len - 1 - i] = static_cast<std::byte>(v & 0xff);
      v >>= 8;
    }
    out_[pos_] |= static_cast<std::byte>(kPrefix[len]);
    pos_ += len;
  }
  void Byte(std::uint8_t b) {
    if (!Fits(1)) return;
    out_[pos_++] = static_cast<std::byte>(b);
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

}  // namespace quic::frame
