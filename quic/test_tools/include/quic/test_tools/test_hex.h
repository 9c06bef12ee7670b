/*
 * Converts between hex text and bytes in tests. Bytes parses the text and Hex formats bytes as
 * lowercase digits.
 */
#pragma once

// Hex helpers for tests only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quic::testhex {

// Ignores every non-hex character and pairs digits high nibble first, so "40 25" gives 0x40, 0x25.
// A trailing unpaired digit is dropped.
inline std::vector<std::byte> Bytes(std::string_view hex) {
  std::vector<std::byte> out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // spaces and line breaks of pasted vectors
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::byte>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Accepts any iterable whose elements convert to uint8_t and always emits lowercase, so expected
// strings must be lowercase.
template <typename Span>
std::string Hex(const Span& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    auto b = static_cast<std::uint8_t>(byte);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace quic::testhex
