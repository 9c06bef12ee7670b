#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// One step of a UTF-8 scan: the sequence that starts at an offset, checked against the
// well-formed ranges (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Sequence {
  // For a well-formed sequence its length; otherwise the length of its maximal valid prefix
  // (at least 1), which is what a decoder replaces with one U+FFFD.
  std::size_t length = 0;
  bool well_formed = false;
  // Not well formed only because the bytes ended before the sequence did.
  bool truncated = false;
  // The character of a well-formed sequence, else U+FFFD.
  char32_t code_point = 0xFFFD;
};
Utf8Sequence NextUtf8Sequence(std::string_view bytes, std::size_t at);

// The ASCII blanks, U+0085, U+00A0 and the space separators of category Z.
bool IsUnicodeSpace(char32_t c);
// The text without Unicode white space at either end. Bytes that are not well-formed UTF-8 are
// not white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace base
