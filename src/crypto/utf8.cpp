#include "crypto/utf8.h"

#include <fmt/format.h>

namespace crypto {

std::optional<std::string> Utf8Error(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the bytes that do form a valid prefix, as the message reports them.
    std::size_t good = 1;
    for (; good < len && i + good < bytes.size(); ++good) {
      const unsigned char c = at(i + good);
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      }
    }
    if (good < len) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    i += len;
  }
  return std::nullopt;
}

}  // namespace crypto
