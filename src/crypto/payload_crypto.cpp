/*
 * Seals and opens payloads with AES-128-GCM through GnuTLS, taking the key as hexadecimal text.
 * Opening decodes the hex, checks the minimum size, builds the cipher, verifies and decrypts, then
 * requires UTF-8. Sealing builds the cipher, writes a random nonce, appends ciphertext and tag,
 * and returns Base64. Each failing step returns its own prefixed message and stops there. As a
 * result, a key fault is only reported once the payload has passed the hex and size checks.
 */
#include "crypto/payload_crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <vector>

#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/utf8.h"

namespace crypto {
namespace {

constexpr std::size_t kKeySize = 16;

// Lets Cipher release the GnuTLS handle with deinit on every return path.
struct CipherCloser {
  void operator()(gnutls_aead_cipher_hd_t h) const { gnutls_aead_cipher_deinit(h); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, CipherCloser>;

std::expected<Cipher, std::string> MakeCipher(std::string_view key_hex) {
  auto key = HexDecode(key_hex);
  if (!key) return std::unexpected("密钥解析失败: " + key.error());
  // A well-formed hex key of any length other than 16 bytes is refused before GnuTLS sees it; for
  // example, "00ff" decodes to 2 bytes.
  if (key->size() != kKeySize) {
    return std::unexpected(std::string("创建密码实例失败: Invalid key length"));
  }
  gnutls_datum_t datum{key->data(), static_cast<unsigned>(key->size())};
  gnutls_aead_cipher_hd_t h = nullptr;
  const int rc = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &datum);
  // The decoded key bytes are wiped right after init, whether or not init succeeded.
  gnutls_memset(key->data(), 0, key->size());
  if (rc < 0) return std::unexpected(std::string("创建密码实例失败: ") + gnutls_strerror(rc));
  return Cipher(h);
}

}  // namespace

std::string_view PayloadKeyHex() { return OSTRAND_PAYLOAD_KEY_HEX; }

std::expected<std::string, std::string> decrypt_response(std::string_view encrypted_hex,
                                                         std::string_view key_hex) {
  auto payload = HexDecode(encrypted_hex);
  if (!payload) return std::unexpected("16进制解码失败: " + payload.error());
  // 28 bytes, nonce plus tag, is the shortest payload and holds an empty plaintext; 27 bytes (54
  // hex digits) is refused.
  if (payload->size() < kMinPayloadSize) return std::unexpected(std::string("无效的加密数据"));
  auto cipher = MakeCipher(key_hex);
  if (!cipher) return std::unexpected(cipher.error());

  // sealed spans ciphertext and tag. For example, a 40-byte payload gives sealed 28 and a 12-byte
  // plaintext buffer.
  const std::size_t sealed = payload->size() - kNonceSize;
  std::string plain(sealed - kTagSize, '\0');
  // GnuTLS checks the tag before it reports success; the buffer is dropped on failure.
  std::size_t plain_len = plain.size();
  const int rc =
      gnutls_aead_cipher_decrypt(cipher->get(), payload->data(), kNonceSize, nullptr, 0, kTagSize,
                                 payload->data() + kNonceSize, sealed, plain.data(), &plain_len);
  // A GnuTLS failure and an unexpected output length both give the same fixed text, so the caller
  // cannot tell a bad tag from other decrypt errors.
  if (rc < 0 || plain_len != plain.size()) {
    return std::unexpected(std::string("解密失败: authentication failed"));
  }
  // Plaintext that verified is still refused if it is not UTF-8, because it is returned as text.
  if (auto bad = Utf8Error(plain)) return std::unexpected("UTF-8转换失败: " + *bad);
  return plain;
}

std::expected<std::string, std::string> encrypt_data(std::string_view data,
                                                     std::string_view key_hex) {
  auto cipher = MakeCipher(key_hex);
  if (!cipher) return std::unexpected(cipher.error());
  // One buffer holds the whole payload: the nonce first, then room for ciphertext and tag. For
  // example, 5 bytes of data need 33 bytes.
  std::vector<std::uint8_t> out(kNonceSize + data.size() + kTagSize);
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, out.data(), kNonceSize); rc < 0) {
    return std::unexpected(std::string("生成随机nonce失败: ") + gnutls_strerror(rc));
  }
  std::size_t sealed_len = data.size() + kTagSize;
  const int rc =
      gnutls_aead_cipher_encrypt(cipher->get(), out.data(), kNonceSize, nullptr, 0, kTagSize,
                                 data.data(), data.size(), out.data() + kNonceSize, &sealed_len);
  if (rc < 0) return std::unexpected(std::string("加密失败: ") + gnutls_strerror(rc));
  // Trims the buffer to the length GnuTLS reported. For 5 bytes of data that gives 33 bytes, or 44
  // Base64 characters.
  out.resize(kNonceSize + sealed_len);
  return Base64Encode(out);
}

}  // namespace crypto
