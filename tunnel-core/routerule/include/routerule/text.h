#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunnelcore::routerule {

// The fields of one rule line: split at every ",", each piece trimmed of Unicode white space
// (base::TrimUnicodeSpace), empty pieces dropped.
std::vector<std::string_view> SplitFields(std::string_view line);

// The Unicode lower-case mapping of every character; a byte that is not valid UTF-8 becomes
// U+FFFD, so the result is always valid UTF-8.
std::string ToLower(std::string_view text);

}  // namespace tunnelcore::routerule
