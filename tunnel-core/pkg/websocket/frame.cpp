/*
 * Encodes and decodes WebSocket frame headers and masks payload bytes. Encoding writes a 2-, 4- or
 * 10-byte header, plus 4 mask bytes when masked. Decoding works on a partial buffer: it returns
 * nullopt while more bytes are needed, an error for a protocol violation, or the header together
 * with the number of bytes it used. MaskInto XORs a payload with the mask, and its offset lets a
 * payload be masked in pieces.
 */
#include "pkg/websocket/frame.h"

#include <cstring>

namespace tunnelcore::websocket {

// Length 0–125 fits in the second byte, 126–65535 uses marker 126 and 16 bits, and anything larger
// uses 127 and 64 bits, all big-endian; for example, 300 gives out[1] = mask|126, out[2] = 0x01,
// out[3] = 0x2C, so n is 4, or 8 when masked.
std::size_t EncodeFrameHeader(const FrameHeader& header, std::span<std::byte, kMaxHeaderSize> out) {
  out[0] = std::byte((header.fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(header.opcode));
  const std::byte mask_bit{static_cast<std::uint8_t>(header.masked ? 0x80 : 0x00)};
  std::size_t n = 2;
  if (header.length < 126) {
    out[1] = mask_bit | std::byte(header.length);
  } else if (header.length <= 0xFFFF) {
    out[1] = mask_bit | std::byte{126};
    out[2] = std::byte(header.length >> 8);
    out[3] = std::byte(header.length);
    n = 4;
  } else {
    out[1] = mask_bit | std::byte{127};
    for (int i = 0; i < 8; ++i) out[2 + i] = std::byte(header.length >> (56 - 8 * i));
    n = 10;
  }
  if (header.masked) {
    std::memcpy(out.data() + n, header.mask.data(), 4);
    n += 4;
  }
  return n;
}

Result<std::optional<DecodedHeader>> DecodeFrameHeader(std::span<const std::byte> data) {
  // nullopt means "not enough bytes yet", not an error, and each check comes before reading the
  // bytes it needs.
  if (data.size() < 2) return std::nullopt;
  const auto b0 = std::to_integer<std::uint8_t>(data[0]);
  const auto b1 = std::to_integer<std::uint8_t>(data[1]);
  DecodedHeader d;
  d.header.fin = (b0 & 0x80) != 0;
  // The three reserved bits must be zero, since no extension is ever agreed on.
  if ((b0 & 0x70) != 0) return Fail("websocket: reserved bits set without an extension");
  const std::uint8_t op = b0 & 0x0F;
  // Only continuation, text, binary, close, ping and pong pass.
  switch (op) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      break;
    default:
      return Failf("websocket: unknown opcode {}", op);
  }
  d.header.opcode = static_cast<Opcode>(op);
  d.header.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  std::size_t n = 2;
  if (len == 126) {
    if (data.size() < 4) return std::nullopt;
    len = (std::to_integer<std::uint64_t>(data[2]) << 8) | std::to_integer<std::uint64_t>(data[3]);
    n = 4;
  } else if (len == 127) {
    if (data.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | std::to_integer<std::uint64_t>(data[2 + i]);
    // The 64-bit length must keep its top bit clear.
    if ((len >> 63) != 0) return Fail("websocket: frame length out of range");
    n = 10;
  }
  // These checks come before the mask bytes are read, so a bad control frame fails even when its
  // header is incomplete.
  if (IsControl(d.header.opcode)) {
    if (len > 125) return Fail("websocket: control frame longer than 125 bytes");
    if (!d.header.fin) return Fail("websocket: fragmented control frame");
  }
  if (d.header.masked) {
    if (data.size() < n + 4) return std::nullopt;
    std::memcpy(d.header.mask.data(), data.data() + n, 4);
    n += 4;
  }
  d.header.length = len;
  // size is the header bytes used: 2, 4 or 10, plus 4 when masked.
  d.size = n;
  return d;
}

// offset is where from[0] sits in the whole payload, so masking in pieces gives the same bytes as
// masking all at once; with offset 6 the pattern starts at mask[2].
void MaskInto(std::span<const std::byte> from, std::span<std::byte> to,
              const std::array<std::byte, 4>& mask, std::uint64_t offset) {
  // The mask as it lines up with from[0], repeated over a word; then a block of four words at a
  // time (which the compiler turns into vector operations), a word at a time, and the rest
  // bytewise.
  std::array<std::byte, 8> lined_up;
  for (std::size_t k = 0; k < lined_up.size(); ++k) lined_up[k] = mask[(offset + k) & 3];
  std::uint64_t key;
  // Copying bytes into the word keeps their memory order, so XOR with the word is a bytewise XOR
  // on any endianness. This works because every block starts at a multiple of 8 from from[0] and
  // the 4-byte mask repeats exactly twice in 8 bytes.
  std::memcpy(&key, lined_up.data(), sizeof key);
  const std::size_t n = from.size();
  const std::byte* src = from.data();
  std::byte* dst = to.data();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, src + i, 8);
    std::memcpy(&w1, src + i + 8, 8);
    std::memcpy(&w2, src + i + 16, 8);
    std::memcpy(&w3, src + i + 24, 8);
    w0 ^= key;
    w1 ^= key;
    w2 ^= key;
    w3 ^= key;
    std::memcpy(dst + i, &w0, 8);
    std::memcpy(dst + i + 8, &w1, 8);
    std::memcpy(dst + i + 16, &w2, 8);
    std::memcpy(dst + i + 24, &w3, 8);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, sizeof word);
    word ^= key;
    std::memcpy(dst + i, &word, sizeof word);
  }
  // i counts from from[0], so i & 7 picks the same mask byte that the word loops used.
  for (; i < n; ++i) dst[i] = src[i] ^ lined_up[i & 7];
}

}  // namespace tunnelcore::websocket
