/*
 * Converts between bytes and hexadecimal text. Decoding reads the text in pairs and stops at the
 * first bad byte. It reports that byte's offset together with the whole UTF-8 character that
 * begins there, quoted with readable escapes, so the message shows the character that was typed
 * rather than a lone byte. Encoding always writes lower-case digits.
 */
#include "crypto/hex.h"

#include <fmt/format.h>

namespace crypto {
namespace {

// Returns -1 for a non-hex byte; callers treat any negative value as failure.
int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 character that starts at pos, or the single byte when none starts there.
std::string_view CharacterAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  // Lead bytes from 0xF5 to 0xFF, 0x80 to 0xC1 and all ASCII keep length 1. After that, only the
  // continuation pattern of the following bytes is checked.
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    len = 2;
  }
  // A sequence that would run past the end of the text is reported as its lead byte alone.
  if (pos + len > text.size()) len = 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return text.substr(pos, 1);
  }
  return text.substr(pos, len);
}

// The character as a quoted character literal, escapes as a reader would expect them.
std::string Quoted(std::string_view ch) {
  if (ch.size() == 1) {
    const auto c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '\n':
        return "'\\n'";
      case '\r':
        return "'\\r'";
      case '\t':
        return "'\\t'";
      case '\0':
        return "'\\0'";
      case '\'':
        return "'\\''";
      case '\\':
        return "'\\\\'";
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F || c >= 0x80) return fmt::format("'\\u{{{:x}}}'", c);
  }
  return fmt::format("'{}'", ch);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> HexDecode(std::string_view text) {
  // Length is checked before any digit, so "zzz" reports the odd count rather than the 'z'.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = DigitValue(static_cast<unsigned char>(text[i]));
    // The high digit is tested before the low one, so "zz00" reports position 0.
    if (hi < 0) {
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", Quoted(CharacterAt(text, i)), i));
    }
    const int lo = DigitValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) {
      return std::unexpected(fmt::format("Invalid character {} at position {}",
                                         Quoted(CharacterAt(text, i + 1)), i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace crypto
