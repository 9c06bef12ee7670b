#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

// Nothing when the bytes are valid UTF-8, else the reason naming the byte position of the first
// bad sequence.
std::optional<std::string> Utf8Error(std::string_view bytes);

}  // namespace crypto
