#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quic_bulk {

// What a client asks of the node in the first bytes of its stream: the direction and the size.
//  'U' then the upload: the node swallows size bytes up to the FIN, then answers with the count
//      it received (8 bytes, little-endian) and its FIN.
//  'D' and the FIN: the node sends size bytes and its FIN.
inline constexpr std::size_t kRequestSize = 9;
enum class Direction : char { kUpload = 'U', kDownload = 'D' };

inline std::array<std::byte, kRequestSize> EncodeRequest(Direction d, std::uint64_t size) {
  std::array<std::byte, kRequestSize> r;
  r[0] = static_cast<std::byte>(d);
  for (int i = 0; i < 8; ++i) r[1 + i] = static_cast<std::byte>(size >> (8 * i));
  return r;
}

inline std::uint64_t DecodeCount(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace quic_bulk
