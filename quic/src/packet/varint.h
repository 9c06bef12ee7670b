/*
 * Encodes and decodes QUIC variable-length integers and reads and writes big-endian fixed-width
 * fields over byte spans the caller owns. ByteReader and ByteWriter each pair a span with a cursor
 * that only moves forward. Every method checks the remaining length before touching a byte, and on
 * failure it returns false without moving the cursor. The writer's varint methods use VarIntSize
 * to choose or check the encoding length. They then write the value big-endian and OR the two-bit
 * length prefix into its first byte.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quic {

// QUIC variable-length integers (RFC 9000 §16) and bounds-checked readers and writers over byte
// buffers. Every read checks the remaining length first, so decoders built on ByteReader never
// read past their input whatever it holds.

inline constexpr std::uint64_t kMaxVarInt = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes (1, 2, 4 or 8); 0 when v exceeds kMaxVarInt.
constexpr std::size_t VarIntSize(std::uint64_t v) {
  // Each threshold is the largest payload the length can carry, after the two-bit prefix: 6, 14,
  // 30 and 62 bits. For example, 63 takes 1 byte, 64 takes 2 and 16384 takes 4.
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  // Values of 2^62 and above have no encoding, and callers treat the returned 0 as failure.
  if (v <= kMaxVarInt) return 8;
  return 0;
}

class ByteReader {
 public:
  // The reader does not own the bytes, so the span must outlive it, and so must every span handed
  // out by Rest and ReadBytes.
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t Offset() const { return pos_; }
  std::size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  std::span<const std::uint8_t> Rest() const { return data_.subspan(pos_); }

  bool ReadU8(std::uint8_t& v) {
    if (Remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool ReadU16(std::uint16_t& v) {
    std::uint64_t x;
    if (!ReadBigEndian(2, x)) return false;
    v = static_cast<std::uint16_t>(x);
    return true;
  }
  bool ReadU32(std::uint32_t& v) {
    std::uint64_t x;
    if (!ReadBigEndian(4, x)) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  }
  // Assembles up to 8 bytes most-significant first, so bytes 01 02 with n=2 give 0x0102. n=0
  // succeeds and yields 0.
  bool ReadBigEndian(std::size_t n, std::uint64_t& v) {
    if (n > 8 || Remaining() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool ReadVarInt(std::uint64_t& v) {
    if (Remaining() < 1) return false;
    // The top two bits of the first byte choose the length: 00 gives 1 byte, 01 gives 2, 10 gives
    // 4 and 11 gives 8, which is 1 shifted left by the prefix.
    std::size_t n = std::size_t{1} << (data_[pos_] >> 6);
    // Input cut short of the announced length fails here, before pos_ moves.
    if (Remaining() < n) return false;
    // The prefix is masked off and the remaining bytes are shifted in. For example, 7b bd gives
    // 0x3b and then 0x3bbd = 15293.
    v = data_[pos_] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  // out points into the reader's input rather than holding a copy.
  bool ReadBytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (Remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}

  std::size_t Offset() const { return pos_; }
  std::size_t Remaining() const { return out_.size() - pos_; }
  // The bytes written so far, as a view into the output buffer.
  std::span<std::uint8_t> Written() const { return out_.first(pos_); }

  bool WriteU8(std::uint8_t v) { return WriteBigEndian(v, 1); }
  bool WriteU16(std::uint16_t v) { return WriteBigEndian(v, 2); }
  bool WriteU32(std::uint32_t v) { return WriteBigEndian(v, 4); }
  // Writes the low n bytes of v, most-significant first; any higher bytes of v are dropped.
  bool WriteBigEndian(std::uint64_t v, std::size_t n) {
    if (n > 8 || Remaining() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      out_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    pos_ += n;
    return true;
  }
  // The shortest encoding.
  bool WriteVarInt(std::uint64_t v) {
    std::size_t n = VarIntSize(v);
    // VarIntSize returns 0 past kMaxVarInt, and the n != 0 test turns that into failure before the
    // fixed-length overload runs.
    return n != 0 && WriteVarInt(v, n);
  }
  // An encoding of exactly n bytes (1, 2, 4 or 8), for length fields written before their value
  // is known; fails when v does not fit.
  bool WriteVarInt(std::uint64_t v, std::size_t n) {
    std::uint8_t prefix;
    switch (n) {
      case 1:
        prefix = 0x00;
        break;
      case 2:
        prefix = 0x40;
        break;
      case 4:
        prefix = 0x80;
        break;
      case 8:
        prefix = 0xc0;
        break;
      default:
        return false;
    }
    // Refuses a value too large for n bytes, such as 64 with n=1, which needs 2. Encodings longer
    // than the shortest are accepted: 37 in 2 bytes gives 40 25.
    if (VarIntSize(v) == 0 || VarIntSize(v) > n || Remaining() < n) return false;
    // The space was checked above, so this write succeeds. Because v fits the payload bits, the
    // top two bits of its first byte are zero, and OR-ing in the prefix below leaves the value
    // intact.
    WriteBigEndian(v, n);
    // pos_ has already advanced by n, so pos_ - n is the first byte of this encoding.
    out_[pos_ - n] |= prefix;
    return true;
  }
  bool WriteBytes(std::span<const std::uint8_t> bytes) {
    if (Remaining() < bytes.size()) return false;
    // An empty input skips memcpy, so data() of an empty span is never passed to it.
    if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace quic
