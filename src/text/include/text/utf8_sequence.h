#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// One step of a UTF-8 scan: the sequence that starts at an offset, checked against the
// well-formed ranges (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Sequence {
  // For a well-formed sequence its length; otherwise the length of its maximal valid prefix
  // (at least 1), which is what a decoder replaces with one U+FFFD.
  std::size_t length = 0;
  bool well_formed = false;
  // Not well formed only because the bytes ended before the sequence did.
  bool truncated = false;
};

inline Utf8Sequence NextUtf8Sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true, false};
  std::size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  std::size_t good = 1;
  for (; good < length; ++good) {
    if (at + good >= bytes.size()) return {good, false, true};
    const unsigned char c = byte(at + good);
    if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) return {good, false, false};
  }
  return {length, true, false};
}

}  // namespace text
