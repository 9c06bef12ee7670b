/*
 * Text helpers for rule lines: splitting a line into trimmed comma-separated fields, and Unicode
 * lower-casing of UTF-8. ToLower takes ASCII on a fast path; any other character is decoded,
 * mapped through towlower_l in the C.UTF-8 locale, and encoded back by Encode.
 */
#include "routerule/text.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tunnelcore::routerule {
namespace {

// Writes one code point as UTF-8 in one to four bytes; U+00E4 becomes 0xC3 (0xC0 | 0xE4 >> 6) and
// 0xA4 (0x80 | 0xE4 & 0x3F).
void Encode(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// glibc's C.UTF-8 carries the full Unicode case tables; made once, never freed.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(base::AsciiLower(static_cast<char>(c)));
  locale_t loc = Utf8Locale();
  // If the locale could not be made, non-ASCII characters are left unchanged.
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = line.find(',', start);
    std::string_view piece = base::TrimUnicodeSpace(line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Pieces that are empty or only white space are dropped, so ",,," yields no fields.
    if (!piece.empty()) fields.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(base::AsciiLower(static_cast<char>(c)));
      ++i;
      continue;
    }
    // A byte that does not start a well-formed sequence becomes one U+FFFD on its own.
    const base::Utf8Sequence sequence = base::NextUtf8Sequence(text, i);
    // Skipping a single byte on a bad sequence lets decoding resume at the very next byte, so one
    // bad byte costs only one replacement character.
    i += sequence.well_formed ? sequence.length : 1;
    Encode(Lower(sequence.code_point), &out);
  }
  return out;
}

}  // namespace tunnelcore::routerule
