/*
 * Adapts the payload encryption and decryption functions to the command table. Each successful
 * text is wrapped as a JSON string value, and error text is passed through unchanged.
 */
#include "crypto/commands.h"

#include "crypto/payload_crypto.h"

namespace crypto::commands {

std::expected<nlohmann::json, std::string> decrypt_response(const std::string& encrypted_data) {
  auto plain = crypto::decrypt_response(encrypted_data);
  if (!plain) return std::unexpected(plain.error());
  return nlohmann::json(std::move(*plain));
}

std::expected<nlohmann::json, std::string> encrypt_data(const std::string& data) {
  auto sealed = crypto::encrypt_data(data);
  if (!sealed) return std::unexpected(sealed.error());
  return nlohmann::json(std::move(*sealed));
}

}  // namespace crypto::commands
