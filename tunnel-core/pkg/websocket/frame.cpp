#include "frame.h"

#include <cstring>

namespace tunnelcore::websocket {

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
  if (data.size() < 2) return std::nullopt;
  const auto b0 = std::to_integer<std::uint8_t>(data[0]);
  const auto b1 = std::to_integer<std::uint8_t>(data[1]);
  DecodedHeader d;
  d.header.fin = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0) return Fail("websocket: reserved bits set without an extension");
  const std::uint8_t op = b0 & 0x0F;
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
    if ((len >> 63) != 0) return Fail("websocket: frame length out of range");
    n = 10;
  }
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
  d.size = n;
  return d;
}

void ApplyMask(std::span<std::byte> data, const std::array<std::byte, 4>& mask,
               std::uint64_t offset) {
  std::size_t i = 0;
  // Byte by byte up to a word boundary of the mask, then eight bytes at a time.
  while (i < data.size() && ((offset + i) & 3) != 0) {
    data[i] ^= mask[(offset + i) & 3];
    ++i;
  }
  std::uint64_t word;
  std::array<std::byte, 8> mask8;
  for (int k = 0; k < 8; ++k) mask8[k] = mask[k & 3];
  std::memcpy(&word, mask8.data(), 8);
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data.data() + i, 8);
    chunk ^= word;
    std::memcpy(data.data() + i, &chunk, 8);
  }
  for (; i < data.size(); ++i) data[i] ^= mask[(offset + i) & 3];
}

}  // namespace tunnelcore::websocket
