#pragma once

#include <string>
#include <string_view>

namespace base {

// Case and blanks of protocol texts (schemes, host names, header names and values, tokens), which
// are ASCII whatever the process's locale says: bytes outside A-Z (UTF-8 included) stay as they
// are.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// Equal but for the case of ASCII letters.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The blanks a caller trims: HTTP's optional white space, and what isspace counts in the "C"
// locale.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// The text without the given characters at either end.
std::string_view TrimAscii(std::string_view text, std::string_view blanks = kBlanks);

}  // namespace base
