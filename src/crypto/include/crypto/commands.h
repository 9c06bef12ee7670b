#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

// The payload commands as the command table calls them: the JSON answer or the rejection text.
namespace crypto::commands {

// Argument `encryptedData`; answers the plaintext as a JSON string.
std::expected<nlohmann::json, std::string> decrypt_response(const std::string& encrypted_data);

// Argument `data`; answers the Base64 payload as a JSON string.
std::expected<nlohmann::json, std::string> encrypt_data(const std::string& data);

}  // namespace crypto::commands
