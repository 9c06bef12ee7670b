/*
 * Builds packet protection from a traffic secret through HKDF labels and keeps the secret, AEAD
 * key, IV and header key in fixed arrays. The GnuTLS AEAD and header cipher handles live in a
 * separately allocated Handles, so a move transfers only a pointer. Seal and Open run the AEAD in
 * place with a per-packet nonce from Nonce, and HeaderProtectionMask runs the header cipher over a
 * sample. NextKeyPhase derives a new secret and rebuilds through Make with the old header key. An
 * object left without handles makes Seal, Open and HeaderProtectionMask fail rather than touch a
 * null handle.
 */
#include "crypto/packet_protection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

#include "crypto/gnutls_datum.h"
#include "crypto/hkdf.h"

namespace quic {

struct PacketProtection::Handles {
  // Both handles start null, so the destructor frees only those that init set up; Make also nulls
  // one after its init fails.
  gnutls_aead_cipher_hd_t aead = nullptr;
  // AES header protection is one block of AES-ECB; GnuTLS offers no ECB, and the first block of
  // CBC under a zero IV is the same computation, so the IV is reset before each mask.
  gnutls_cipher_hd_t hp = nullptr;
  ~Handles() {
    if (aead != nullptr) gnutls_aead_cipher_deinit(aead);
    if (hp != nullptr) gnutls_cipher_deinit(hp);
  }
};

namespace {

// The fallback return covers values outside the three enumerators.
gnutls_cipher_algorithm_t AeadAlgorithm(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::kAes128Gcm:
      return GNUTLS_CIPHER_AES_128_GCM;
    case CipherSuite::kAes256Gcm:
      return GNUTLS_CIPHER_AES_256_GCM;
    case CipherSuite::kChaCha20Poly1305:
      return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  return GNUTLS_CIPHER_UNKNOWN;
}

// The AES suites use CBC as one-block ECB (see Handles). ChaCha20-Poly1305 uses ChaCha20 with a
// 32-bit counter, whose IV takes the whole 16-byte sample.
gnutls_cipher_algorithm_t HpAlgorithm(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::kAes128Gcm:
      return GNUTLS_CIPHER_AES_128_CBC;
    case CipherSuite::kAes256Gcm:
      return GNUTLS_CIPHER_AES_256_CBC;
    case CipherSuite::kChaCha20Poly1305:
      return GNUTLS_CIPHER_CHACHA20_32;
  }
  return GNUTLS_CIPHER_UNKNOWN;
}

}  // namespace

// The defaulted moves transfer the handles pointer and copy the arrays, so the source keeps its
// key bytes until its own destructor wipes them.
PacketProtection::PacketProtection(PacketProtection&&) noexcept = default;
PacketProtection& PacketProtection::operator=(PacketProtection&&) noexcept = default;
// Zeroes secret, key and header key with gnutls_memset, a wipe that is not dropped as a dead store
// the way a plain memset before destruction could be.
PacketProtection::~PacketProtection() {
  gnutls_memset(secret_.data(), 0, secret_.size());
  gnutls_memset(key_.data(), 0, key_.size());
  gnutls_memset(hp_key_.data(), 0, hp_key_.size());
}

base::Result<PacketProtection> PacketProtection::FromSecret(CipherSuite suite,
                                                            std::span<const std::byte> secret) {
  // The header key is derived from a secret only here. NextKeyPhase passes the existing one
  // through Make, so every later phase shares it.
  auto hp =
      HkdfExpandLabel(SuiteHash(suite), secret, "quic hp", SuiteHeaderProtectionKeySize(suite));
  if (!hp) return std::unexpected(hp.error());
  return Make(suite, secret, *hp);
}

base::Result<PacketProtection> PacketProtection::Make(CipherSuite suite,
                                                      std::span<const std::byte> secret,
                                                      std::span<const std::byte> hp_key) {
  HashAlgorithm hash = SuiteHash(suite);
  // A secret of the wrong size fails before any HKDF work. For example, a 33-byte secret for a
  // SHA-256 suite stops here.
  if (secret.size() != HashSize(hash)) {
    return base::Failf("packet protection: secret of {} bytes for {}", secret.size(),
                       CipherSuiteName(suite));
  }
  auto key = HkdfExpandLabel(hash, secret, "quic key", SuiteKeySize(suite));
  if (!key) return std::unexpected(key.error());
  auto iv = HkdfExpandLabel(hash, secret, "quic iv", kAeadIvSize);
  if (!iv) return std::unexpected(iv.error());

  PacketProtection p;
  p.suite_ = suite;
  std::copy(secret.begin(), secret.end(), p.secret_.begin());
  p.secret_size_ = secret.size();
  std::copy(key->begin(), key->end(), p.key_.begin());
  std::copy(iv->begin(), iv->end(), p.iv_.begin());
  std::copy(hp_key.begin(), hp_key.end(), p.hp_key_.begin());
  // The derived key now sits in p.key_, so the temporary copy is wiped.
  gnutls_memset(key->data(), 0, key->size());

  // Handles are allocated before either init, so when a failure returns early, p's destructor
  // frees whatever did get set up.
  p.handles_ = std::make_unique<Handles>();
  gnutls_datum_t key_datum = Datum(p.Key());
  if (int rc = gnutls_aead_cipher_init(&p.handles_->aead, AeadAlgorithm(suite), &key_datum);
      rc < 0) {
    p.handles_->aead = nullptr;
    return base::Failf("packet protection: aead init: {}", gnutls_strerror(rc));
  }
  gnutls_datum_t hp_datum = Datum(p.HeaderProtectionKey());
  // This IV is only a starting value, because HeaderProtectionMask sets the IV again on every
  // call.
  std::array<std::byte, 16> zero_iv{};
  gnutls_datum_t iv_datum = Datum(zero_iv);
  if (int rc = gnutls_cipher_init(&p.handles_->hp, HpAlgorithm(suite), &hp_datum, &iv_datum);
      rc < 0) {
    p.handles_->hp = nullptr;
    return base::Failf("packet protection: header protection init: {}", gnutls_strerror(rc));
  }
  return p;
}

void PacketProtection::Nonce(std::uint64_t packet_number,
                             std::array<std::byte, kAeadIvSize>& nonce) const {
  // XORs the packet number big-endian into the last 8 IV bytes. For example, number 0x0102 XORs
  // 0x02 into byte 11 and 0x01 into byte 10, leaving the first 4 bytes as the IV.
  nonce = iv_;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kAeadIvSize - 1 - i] ^= static_cast<std::byte>(packet_number >> (8 * i));
  }
}

base::Status PacketProtection::Seal(std::span<const std::byte> header, std::span<std::byte> payload,
                                    std::size_t plaintext_length, std::uint64_t packet_number) {
  if (!handles_) return base::Fail("packet protection: keys moved away");
  // For example, 100 plaintext bytes need a payload span of at least 116 bytes.
  if (payload.size() < plaintext_length + kAeadTagSize) {
    return base::Fail("packet protection: no room for the tag");
  }
  std::array<std::byte, kAeadIvSize> nonce;
  Nonce(packet_number, nonce);
  // Starts as the room GnuTLS may write, the plaintext plus the tag.
  std::size_t out_length = plaintext_length + kAeadTagSize;
  int rc = gnutls_aead_cipher_encrypt(handles_->aead, nonce.data(), nonce.size(), header.data(),
                                      header.size(), kAeadTagSize, payload.data(), plaintext_length,
                                      payload.data(), &out_length);
  if (rc < 0) return base::Failf("packet protection: seal: {}", gnutls_strerror(rc));
  return base::Ok();
}

base::Result<std::size_t> PacketProtection::Open(std::span<const std::byte> header,
                                                 std::span<std::byte> ciphertext,
                                                 std::uint64_t packet_number) {
  if (!handles_) return base::Fail("packet protection: keys moved away");
  if (ciphertext.size() < kAeadTagSize) {
    return base::Fail("packet protection: payload shorter than the tag");
  }
  std::array<std::byte, kAeadIvSize> nonce;
  Nonce(packet_number, nonce);
  std::size_t out_length = ciphertext.size();
  int rc = gnutls_aead_cipher_decrypt(handles_->aead, nonce.data(), nonce.size(), header.data(),
                                      header.size(), kAeadTagSize, ciphertext.data(),
                                      ciphertext.size(), ciphertext.data(), &out_length);
  // Every decrypt error is reported as a failed authentication, and the buffer may already be
  // partly overwritten.
  if (rc < 0) return base::Fail("packet protection: open: authentication failed");
  // This is the ciphertext size minus the tag, the plaintext now at the front of the buffer.
  return out_length;
}

base::Status PacketProtection::HeaderProtectionMask(std::span<const std::byte> sample,
                                                    std::span<std::byte, 5> mask) {
  if (!handles_) return base::Fail("packet protection: keys moved away");
  if (sample.size() < kHeaderProtectionSampleSize) {
    return base::Fail("header protection: short sample");
  }
  std::array<std::byte, 16> block{};
  int rc;
  if (suite_ == CipherSuite::kChaCha20Poly1305) {
    // The sample is the 32-bit little-endian block counter followed by the 96-bit nonce, which
    // is the IV layout of GnuTLS's CHACHA20_32; the mask is the key stream over five zeros.
    gnutls_cipher_set_iv(handles_->hp, const_cast<std::byte*>(sample.data()),
                         kHeaderProtectionSampleSize);
    rc = gnutls_cipher_encrypt2(handles_->hp, block.data(), 5, block.data(), 5);
  } else {
    std::array<std::byte, 16> zero_iv{};
    // Without this reset, CBC would chain from the previous call's block and the mask would depend
    // on call order.
    gnutls_cipher_set_iv(handles_->hp, zero_iv.data(), zero_iv.size());
    // Encrypts exactly one 16-byte block, whose first five bytes become the mask.
    rc = gnutls_cipher_encrypt2(handles_->hp, sample.data(), kHeaderProtectionSampleSize,
                                block.data(), block.size());
  }
  if (rc < 0) return base::Failf("header protection: {}", gnutls_strerror(rc));
  std::memcpy(mask.data(), block.data(), 5);
  return base::Ok();
}

base::Result<PacketProtection> PacketProtection::NextKeyPhase() const {
  // The next secret has the same length as the current one.
  auto next = HkdfExpandLabel(SuiteHash(suite_), Secret(), "quic ku", secret_size_);
  if (!next) return std::unexpected(next.error());
  auto result = Make(suite_, *next, HeaderProtectionKey());
  // The new secret is already copied into result, so the temporary is wiped.
  gnutls_memset(next->data(), 0, next->size());
  return result;
}

}  // namespace quic
