/*
 * Tests payload sealing and opening end to end. HexOfSealed turns the Base64 answer of
 * encrypt_data into the hexadecimal form that decrypt_response reads. The tests use it to check
 * round trips, tag verification on every ciphertext and tag bit, the UTF-8 check, the order of key
 * and payload errors, published known-answer vectors, fresh nonces, and the JSON string answers of
 * the command wrappers.
 */
#include "crypto/payload_crypto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/commands.h"
#include "crypto/hex.h"

namespace crypto {
namespace {

// The hexadecimal form the service sends, made from an answer of encrypt_data.
std::string HexOfSealed(std::string_view text) {
  // Uses the built-in key on both sides, so the seal and the later open agree without a test key.
  auto sealed = encrypt_data(text);
  EXPECT_TRUE(sealed.has_value());
  auto bytes = Base64Decode(*sealed);
  EXPECT_TRUE(bytes.has_value());
  return HexEncode(*bytes);
}

TEST(DecryptResponseTest, RefusesMalformedPayloadsWithTheirTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The string is 56 characters, an even count, so the decoder gets as far as the 'z' at byte 40.
  std::string with_z = std::string(40, 'a') + "z" + std::string(15, 'b');
  // 54 zeros decode to 27 bytes, one below the minimum. 56 zeros are 28 bytes, exactly the
  // minimum, so that case gets past the size check to the cipher.
  const Case cases[] = {
      {std::string(55, 'a'), "16进制解码失败: Odd number of digits"},
      {with_z, "16进制解码失败: Invalid character 'z' at position 40"},
      {std::string(54, '0'), "无效的加密数据"},
      {"", "无效的加密数据"},
      // A full-length payload that was never sealed under our key.
      {std::string(56, '0'), "解密失败: authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_response(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DecryptResponseTest, OpensWhatEncryptDataSealed) {
  const std::string texts[] = {"", "{\"code\":0,\"msg\":\"成功\"}", std::string(100000, 'x')};
  for (const auto& text : texts) {
    const std::string hex = HexOfSealed(text);
    // Hex doubles the payload size: an empty text gives 56 digits and the 100000-byte text gives
    // 200056.
    EXPECT_EQ(hex.size(), 2 * (kMinPayloadSize + text.size()));
    auto r = decrypt_response(hex);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, text);
  }
}

TEST(DecryptResponseTest, EveryFlippedBitOfCiphertextOrTagIsRefused) {
  const std::string hex = HexOfSealed("sealed text");
  auto bytes = *HexDecode(hex);
  // Starts after the nonce. For "sealed text" that is bytes 12 to 38, each flipped at its lowest
  // and highest bit, 54 decryptions in all.
  for (std::size_t i = kNonceSize; i < bytes.size(); ++i) {
    for (int bit : {0, 7}) {
      auto tampered = bytes;
      tampered[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = decrypt_response(HexEncode(tampered));
      ASSERT_FALSE(r.has_value()) << "byte " << i;
      EXPECT_EQ(r.error(), "解密失败: authentication failed");
    }
  }
}

TEST(DecryptResponseTest, PlaintextThatIsNotUtf8IsAnErrorNotAText) {
  // "\xff" at index 2 is the first bad byte, so the message names index 2 and a 1-byte sequence.
  auto r = decrypt_response(HexOfSealed("ok\xff\xfe"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "UTF-8转换失败: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(DecryptResponseTest, KeyFaultsAreReportedBeforeTheCipherRuns) {
  // 28 bytes pass the hex and size checks, so the key faults below are what the calls report.
  const std::string payload(56, '0');
  EXPECT_EQ(decrypt_response(payload, "0g").error(),
            "密钥解析失败: Invalid character 'g' at position 1");
  EXPECT_EQ(decrypt_response(payload, "00ff").error(), "创建密码实例失败: Invalid key length");
  // encrypt_data has no payload checks, so parsing the key is the first thing that can fail.
  EXPECT_EQ(encrypt_data("x", "abc").error(), "密钥解析失败: Odd number of digits");
}

// Test cases 1 to 3 of the GCM specification (AES-128, 96-bit IV), as NIST SP 800-38D cites.
TEST(DecryptResponseTest, KnownAnswerVectors) {
  // 32 and 24 hex digits are 16 and 12 bytes, the key and nonce sizes. The first vector carries
  // only a 16-byte tag, so its plaintext is empty.
  const std::string zero_key(32, '0');
  const std::string zero_iv(24, '0');
  auto empty = decrypt_response(zero_iv + "58e2fccefa7e3061367f1d57a4e7455a", zero_key);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, "");

  // 16 bytes of ciphertext are followed by the 16-byte tag. The 16 NUL bytes opened are valid
  // UTF-8, so they come back as text.
  auto zeros = decrypt_response(
      zero_iv + "0388dace60b6a392f328c2b971b2fe78" + "ab6e47d42cec13bdf53a67b21257bddf", zero_key);
  ASSERT_TRUE(zeros.has_value()) << zeros.error();
  EXPECT_EQ(*zeros, std::string(16, '\0'));

  // The third vector's plaintext is binary: the tag verifies and the text check refuses it.
  auto binary = decrypt_response(
      "cafebabefacedbaddecaf888"
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
      "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
      "4d5c2af327cd64a62cf35abd2ba6fab4",
      "feffe9928665731c6d6a8f9467308308");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error(), "UTF-8转换失败: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(EncryptDataTest, FreshNonceEachTimeAndBase64Out) {
  auto a = encrypt_data("same text");
  auto b = encrypt_data("same text");
  ASSERT_TRUE(a && b);
  // Equal texts under one key still differ, because each call draws its own nonce.
  EXPECT_NE(*a, *b);
  // Base64 output with padding always has a length that is a multiple of four.
  EXPECT_EQ(a->size() % 4, 0u);
  // The two commands use different text forms: Base64 is refused by the hexadecimal decoder.
  auto r = decrypt_response(*a);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("16进制解码失败: ")) << r.error();
}

TEST(PayloadCommandsTest, AnswerJsonStrings) {
  const std::string json_text = R"({"Okv":1,"list":[1,2]})";
  // The wrapper seals the JSON text as a plain string; it is not parsed.
  auto sealed = commands::encrypt_data(json_text);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(sealed->is_string());
  // The command answers in Base64 but decrypt_response reads hex, so the test re-encodes between
  // them.
  auto hex = HexEncode(*Base64Decode(sealed->get<std::string>()));
  auto opened = commands::decrypt_response(hex);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The opened value is a JSON string holding the text, not the object the text spells.
  EXPECT_EQ(*opened, nlohmann::json(json_text));
  EXPECT_EQ(commands::decrypt_response("1").error(), "16进制解码失败: Odd number of digits");
}

}  // namespace
}  // namespace crypto
