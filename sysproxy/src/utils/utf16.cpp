/*
 * Converts between UTF-8 and UTF-16 by decoding the source into code points and encoding them
 * again. NextUtf8 validates while it decodes. AppendUtf8 writes UTF-8. Malformed input never
 * fails; it is replaced with U+FFFD.
 */
#include "utf16.h"

#include <cstdint>

namespace sysproxy {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Takes code points no larger than 0x10FFFF, which both callers keep to. For example, U+00E9
// becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at `i`, advancing it; invalid or overlong sequences give U+FFFD and
// consume one byte.
char32_t NextUtf8(std::string_view in, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = 0;
  // Leads 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms, and
  // 0xF5 and above would exceed U+10FFFF. A stray continuation byte (0x80–0xBF) also leaves length
  // 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  // Also covers a sequence cut short at the end of the input.
  if (length == 0 || i + length > in.size()) {
    ++i;
    return kReplacement;
  }
  // Keeps only the payload bits of the lead: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
  // for 4.
  char32_t cp = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    std::uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the offending byte is decoded again as a new start. For
      // example, "\xC3A" gives U+FFFD and then 'A'.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // The range of lead bytes already rules out two-byte overlongs, so only three- and four-byte
  // forms need this check.
  bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, and a four-byte sequence yields two, so this
  // reserve is always enough.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = NextUtf8(utf8, i);
    // Splits into a surrogate pair. For example, U+1F600 minus 0x10000 is 0xF600, which gives
    // 0xD83D and then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // Joins a high and a low surrogate into a single code point before encoding it as UTF-8.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A low surrogate alone, or a high one without a following low one, such as at the end of
      // the view.
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace sysproxy
