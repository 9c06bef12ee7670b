#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunnelcore::routerule {

// Strips leading and trailing Unicode white space (the ASCII blanks, U+0085, U+00A0 and the
// space separators of category Z). Bytes that are not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view text);

// The fields of one rule line: split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string_view> SplitFields(std::string_view line);

// The Unicode lower-case mapping of every character; a byte that is not valid UTF-8 becomes
// U+FFFD, so the result is always valid UTF-8.
std::string ToLower(std::string_view text);

}  // namespace tunnelcore::routerule
