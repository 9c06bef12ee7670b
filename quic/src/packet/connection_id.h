#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quic {

inline constexpr std::size_t kMaxConnectionIdLength = 20;

// A connection ID of 0 to 20 bytes, held inline.
class ConnectionId {
 public:
  ConnectionId() = default;
  // nullopt when bytes is longer than 20.
  static std::optional<ConnectionId> FromBytes(std::span<const std::byte> bytes) {
    if (bytes.size() > kMaxConnectionIdLength) return std::nullopt;
    ConnectionId id;
    std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
    id.size_ = static_cast<std::uint8_t>(bytes.size());
    return id;
  }
  // A random ID of the given length (at most 20) from GnuTLS's generator.
  static ConnectionId Random(std::size_t length);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::byte* data() const { return bytes_.data(); }
  std::span<const std::byte> Span() const { return {bytes_.data(), size_}; }

  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return std::ranges::equal(a.Span(), b.Span());
  }

 private:
  std::array<std::byte, kMaxConnectionIdLength> bytes_{};
  std::uint8_t size_ = 0;
};

}  // namespace quic
