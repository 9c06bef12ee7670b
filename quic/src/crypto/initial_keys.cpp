/*
 * Derives a client's Initial packet protection from a connection ID. It extracts with the version
 * 1 salt, expands the client and server secrets, and then turns each secret into AES-128-GCM keys.
 * Each step's error is passed straight up, so the first failure ends the derivation.
 */
#include "crypto/initial_keys.h"

#include "crypto/hkdf.h"

namespace quic {

base::Result<InitialSecrets> DeriveInitialSecrets(std::span<const std::byte> dcid) {
  auto initial = HkdfExtract(HashAlgorithm::kSha256, kInitialSaltV1, dcid);
  if (!initial) return std::unexpected(initial.error());
  // Each secret is 32 bytes, the SHA-256 hash size.
  auto client = HkdfExpandLabel(HashAlgorithm::kSha256, *initial, "client in", 32);
  if (!client) return std::unexpected(client.error());
  auto server = HkdfExpandLabel(HashAlgorithm::kSha256, *initial, "server in", 32);
  if (!server) return std::unexpected(server.error());
  return InitialSecrets{std::move(*client), std::move(*server)};
}

base::Result<InitialKeys> DeriveInitialKeys(std::span<const std::byte> dcid) {
  auto secrets = DeriveInitialSecrets(dcid);
  if (!secrets) return std::unexpected(secrets.error());
  // Initial packets use AES-128-GCM. The client writes with its own secret and reads with the
  // server's.
  auto write = PacketProtection::FromSecret(CipherSuite::kAes128Gcm, secrets->client);
  if (!write) return std::unexpected(write.error());
  auto read = PacketProtection::FromSecret(CipherSuite::kAes128Gcm, secrets->server);
  if (!read) return std::unexpected(read.error());
  return InitialKeys{std::move(*write), std::move(*read)};
}

}  // namespace quic
