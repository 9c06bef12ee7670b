/*
 * Decodes one UTF-8 sequence at a time, with second-byte limits that reject overlong forms,
 * surrogates and code points above U+10FFFF. TrimUnicodeSpace uses this decoder to strip a fixed
 * set of white-space characters from both ends. Bytes that do not form a well-formed sequence are
 * never trimmed.
 */
#include "base/utf8.h"

namespace base {

Utf8Sequence NextUtf8Sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true, false, lead};
  std::size_t length = 0;
  // Range allowed for the second byte. Every later byte must be in 0x80-0xBF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    // E0 needs a second byte of A0 or higher, since lower is overlong. ED allows at most 9F, since
    // higher encodes surrogates.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    // F0 needs 90 or higher, and F4 allows at most 8F, which keeps code points at or below
    // U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 and above, and lone continuation bytes are each one invalid byte.
    return {1, false, false};
  }
  std::size_t good = 1;
  for (; good < length; ++good) {
    // When input ends mid-sequence, the result is marked truncated and its length counts only the
    // bytes present.
    if (at + good >= bytes.size()) return {good, false, true};
    const unsigned char c = byte(at + good);
    // A bad byte ends the sequence before it, so scanning resumes at that byte. For "\xE2\x80x"
    // the length is 2.
    if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) return {good, false, false};
    // Each continuation byte adds six bits. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code_point = code_point << 6 | (c & 0x3F);
  }
  return {length, true, false, code_point};
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  const auto space = [](const Utf8Sequence& s) {
    return s.well_formed && IsUnicodeSpace(s.code_point);
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence s = NextUtf8Sequence(text, begin);
    if (!space(s)) break;
    begin += s.length;
  }
  // A sequence never starts inside an earlier one, so a forward scan finds the trailing blanks.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Sequence s = NextUtf8Sequence(text, i);
    i += s.length;
    // end moves past each non-space sequence, so only the spaces after the last one are cut.
    if (!space(s)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base
