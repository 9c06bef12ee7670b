#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/cipher_suite.h"

namespace quic {

// The keys that protect the packets of one encryption level in one direction: the AEAD key and
// IV for payloads and the header protection key (RFC 9001 §5). Built once from a traffic secret;
// the cipher handles are set up here, so sealing and opening a packet allocate nothing.
// Not thread-safe: the connection's thread owns it.
class PacketProtection {
 public:
  // Derives key, IV and header protection key from a TLS traffic secret ("quic key", "quic iv",
  // "quic hp"). The secret's size must be the suite's hash size.
  static base::Result<PacketProtection> FromSecret(CipherSuite suite,
                                                   std::span<const std::byte> secret);

  PacketProtection(PacketProtection&&) noexcept;
  PacketProtection& operator=(PacketProtection&&) noexcept;
  ~PacketProtection();

  CipherSuite Suite() const { return suite_; }

  // Encrypts payload[0, plaintext_length) in place and writes the 16-byte tag right after it;
  // header is the associated data (the whole header up to and including the packet number).
  // payload must hold plaintext_length + kAeadTagSize bytes.
  base::Status Seal(std::span<const std::byte> header, std::span<std::byte> payload,
                    std::size_t plaintext_length, std::uint64_t packet_number);

  // Decrypts ciphertext-with-tag in place and returns the plaintext's length. Fails when the tag
  // does not verify; the buffer's contents are then unspecified.
  base::Result<std::size_t> Open(std::span<const std::byte> header, std::span<std::byte> ciphertext,
                                 std::uint64_t packet_number);

  // The 5-byte header protection mask for a 16-byte sample of the protected payload.
  base::Status HeaderProtectionMask(std::span<const std::byte> sample,
                                    std::span<std::byte, 5> mask);

  // The keys of the next key phase (RFC 9001 §6.1): a new secret from "quic ku", a new AEAD key
  // and IV, and the same header protection key.
  base::Result<PacketProtection> NextKeyPhase() const;

  std::span<const std::byte> Secret() const { return {secret_.data(), secret_size_}; }
  std::span<const std::byte> Key() const { return {key_.data(), SuiteKeySize(suite_)}; }
  std::span<const std::byte> Iv() const { return iv_; }
  std::span<const std::byte> HeaderProtectionKey() const {
    return {hp_key_.data(), SuiteHeaderProtectionKeySize(suite_)};
  }

 private:
  struct Handles;
  PacketProtection() = default;
  static base::Result<PacketProtection> Make(CipherSuite suite, std::span<const std::byte> secret,
                                             std::span<const std::byte> hp_key);
  void Nonce(std::uint64_t packet_number, std::array<std::byte, kAeadIvSize>& nonce) const;

  CipherSuite suite_ = CipherSuite::kAes128Gcm;
  std::array<std::byte, kMaxSecretSize> secret_{};
  std::size_t secret_size_ = 0;
  std::array<std::byte, 32> key_{};
  std::array<std::byte, kAeadIvSize> iv_{};
  std::array<std::byte, 32> hp_key_{};
  std::unique_ptr<Handles> handles_;
};

}  // namespace quic
