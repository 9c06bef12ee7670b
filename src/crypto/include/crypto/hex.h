#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// Decodes hexadecimal text (either case, two digits per byte). Positions count bytes of the
// text. Errors: "Odd number of digits", "Invalid character 'c' at position N" naming the UTF-8
// character that starts at the first offending byte.
std::expected<std::vector<std::uint8_t>, std::string> HexDecode(std::string_view text);

// Lower-case hexadecimal text of the bytes.
std::string HexEncode(std::span<const std::uint8_t> bytes);

}  // namespace crypto
