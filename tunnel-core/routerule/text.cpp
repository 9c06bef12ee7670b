#include "routerule/text.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "base/ascii.h"

namespace tunnelcore::routerule {
namespace {

constexpr char32_t kInvalid = 0xFFFD;

// Decodes one UTF-8 character starting at text[i]; returns its width, 1 for an invalid byte
// (reported as kInvalid).
std::size_t Decode(std::string_view text, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  *out = kInvalid;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t need = 0;
  char32_t cp = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    need = 2, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    need = 3, cp = c & 0x07, min = 0x10000;
  else
    return 1;
  if (i + need >= text.size()) return 1;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  *out = cp;
  return need + 1;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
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
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t w = Decode(text, begin, &c);
    if (w == 1 && c == kInvalid) break;
    if (!IsSpace(c)) break;
    begin += w;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    std::size_t w = Decode(text, start, &c);
    if (start + w != end || (w == 1 && c == kInvalid) || !IsSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = line.find(',', start);
    std::string_view piece = TrimSpace(line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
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
    char32_t cp;
    i += Decode(text, i, &cp);
    Encode(Lower(cp), &out);
  }
  return out;
}

}  // namespace tunnelcore::routerule
