#pragma once

#include <cstddef>
#include <string_view>

namespace desktop {

// The length of the longest prefix of `bytes` that is well-formed UTF-8 (no overlong forms, no
// surrogates, at most U+10FFFF).
std::size_t Utf8ValidPrefix(std::string_view bytes);
inline bool IsUtf8(std::string_view bytes) { return Utf8ValidPrefix(bytes) == bytes.size(); }

}  // namespace desktop
