#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/error.h"

namespace tunnelcore::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool IsControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  std::array<std::byte, 4> mask{};
  std::uint64_t length = 0;
};

inline constexpr std::size_t kMaxHeaderSize = 14;

// Writes the header into out and returns its size (2 to 14 bytes).
std::size_t EncodeFrameHeader(const FrameHeader& header, std::span<std::byte, kMaxHeaderSize> out);

struct DecodedHeader {
  FrameHeader header;
  std::size_t size = 0;  // bytes of the header
};

// Decodes a header from the front of data: nothing when more bytes are needed, an error for a
// frame that breaks the protocol (reserved bits, unknown opcodes, control frames that are long
// or fragmented, lengths with the top bit set).
Result<std::optional<DecodedHeader>> DecodeFrameHeader(std::span<const std::byte> data);

// Writes `from` XORed with the mask to `to` (as long as `from`; it may be the same bytes), `from`
// starting at `offset` bytes into the frame's payload.
void MaskInto(std::span<const std::byte> from, std::span<std::byte> to,
              const std::array<std::byte, 4>& mask, std::uint64_t offset);

// XORs data with the mask, data starting at `offset` bytes into the frame's payload.
inline void ApplyMask(std::span<std::byte> data, const std::array<std::byte, 4>& mask,
                      std::uint64_t offset) {
  MaskInto(data, data, mask, offset);
}

}  // namespace tunnelcore::websocket
