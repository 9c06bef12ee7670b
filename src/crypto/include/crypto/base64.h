#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// The strict inverse of Base64Encode; nothing for any other text.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace crypto
