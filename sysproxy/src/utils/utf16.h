#pragma once

#include <string>
#include <string_view>

namespace sysproxy {

// UTF-8 to UTF-16; the result's c_str() is the zero-terminated text the system calls take.
// Invalid UTF-8 sequences become U+FFFD.
std::u16string ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8, stopping at the first zero; unpaired surrogates become U+FFFD.
std::string FromUtf16(std::u16string_view utf16);

}  // namespace sysproxy
