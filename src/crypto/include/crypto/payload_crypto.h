#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace crypto {

// An encrypted payload is nonce (12 bytes) || ciphertext || tag (16 bytes) under AES-128-GCM
// with no associated data.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinPayloadSize = kNonceSize + kTagSize;

// The key the build was configured with, as hexadecimal text.
std::string_view PayloadKeyHex();

// Opens the hexadecimal form of a payload and returns its UTF-8 plaintext. No plaintext leaves
// this function unless the tag verified.
std::expected<std::string, std::string> decrypt_response(
    std::string_view encrypted_hex, std::string_view key_hex = PayloadKeyHex());

// Seals the text under a fresh random nonce and returns the payload in Base64.
std::expected<std::string, std::string> encrypt_data(std::string_view data,
                                                     std::string_view key_hex = PayloadKeyHex());

}  // namespace crypto
