// The password cipher's CryptoAPI steps and HMAC-SHA1 against known answers:
// the cipher texts were made with
//   openssl enc -aes-256-cbc -K <first 32 bytes of SHA-512(passphrase)> -iv <iv> -base64 -A
// and the HMAC digests are those of RFC 2202 (and of openssl for the key
// lengths around SHA-1's block). The same cases hold for the stand-ins and
// for the system's CryptoAPI on Windows.
#include "platform/keys/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Takes two digits at a time, so "8f3a" gives the bytes 0x8F and 0x3A. An odd last digit is
// dropped, an empty text gives an empty vector, and a pair such as "zz" makes std::stoi throw,
// which fails the test.
std::vector<BYTE> FromHex(std::string_view hex) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The high half of a byte comes first and a leading zero is kept, so 0x0B becomes "0b" and a
// 20-byte digest becomes 40 characters. The digits are lower case because the expected digests are
// compared as text.
std::string ToHex(const BYTE* bytes, std::size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex.push_back(DIGITS[bytes[i] >> 4]);
    hex.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return hex;
}

// The terminating zero of a literal is not counted: "Jefe" gives four bytes, which is the key
// length the HMAC must see.
std::vector<BYTE> Bytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

// One row serves both directions: plain must encrypt to exactly this text, and the text must
// decrypt to plain. The text is therefore one line of Base64 with its '=' padding, and ivHex has
// 32 digits for the 16 bytes of an AES block.
struct CipherVector {
  const char* what;
  std::string passphrase;
  const char* ivHex;
  std::string plain;
  const char* text;
};

// The table below copies these strings while it is initialised itself. Within one source file that
// happens in the order of definition, so they have to stay above it.
const std::string PASSPHRASE_A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop";
const std::string PASSPHRASE_B = "q7/Zr+0LmXbP3sVt9wKcJ2hNdY8eUaG1oF6iR4xT5E";
const std::string PASSPHRASE_C = "0123456789+/0123456789+/0123456789+/abcdef";
constexpr const char* IV_A = "000102030405060708090a0b0c0d0e0f";
constexpr const char* IV_B = "8f3a11c2d4e5f60718293a4b5c6d7e8f";
constexpr const char* IV_C = "ffeeddccbbaa99887766554433221100";

// The lengths sit around the 16-byte block. Padding adds 1 to 16 bytes: 6 bytes grow to 16 and
// give 24 Base64 characters, an empty text also grows to 16, 16 bytes grow to 32 (44 characters),
// and 35 bytes grow to 48 (64 characters).
const CipherVector CIPHER_VECTORS[] = {
    {"one block", PASSPHRASE_A, IV_A, "secret", "+Rqf2s0UbZljn6Q81anr6c=="},
    {"empty password: a block of padding alone", PASSPHRASE_B, IV_B, "", "4rvouM1ldeyeL1oAytcU/w=="},
    {"UTF-8 and CP932 bytes", PASSPHRASE_B, IV_B, "p\xC3\xA4ss w\xC3\xB6rd \xE6\x97\xA5\x93\xFA",
     "qqJEMNFK4Nt85H7OzHbcUKn375aJimz6QawEs8av2U4="},
    {"16 bytes: a whole block of padding", PASSPHRASE_C, IV_C, "0123456789abcdef",
     "wqx66FxvIywSJHuVbLrzVGCbYwRDm4o8RfXk6vWtTIQ="},
    {"empty passphrase", "", "00000000000000000000000000000000", "x", "PDAFffMRfYICnGleLhJlMw=="},
    {"three blocks", PASSPHRASE_C, IV_C, "a password that spans three blocks!",
     "Gq5b6uXYTQzPlLdRNt6fZH6x6Zu1DL+Xtlc744uO5CY+wz1YizWYHkkVYB3qDbjS"},
};

// A provider without a container, and keys made the way the password cipher
// makes the installation's.
class CryptoSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CRYPT_VERIFYCONTEXT asks for a context without stored keys, so the test leaves nothing
    // behind on a real system. When this assertion fails in SetUp, GoogleTest does not run the
    // test body, so no later call sees an unset provider.
    ASSERT_TRUE(
        CryptAcquireContextW(provider_.Put(), nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
  }

  // SHA-512 of the passphrase, AES-256 from the hash, the IV, CBC.
  void MakeKey(const std::string& passphrase, const char* ivHex, CCryptKey& key) {
    // The ASSERT macros return from this function alone, not from the test. Callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE, or they would go on with a key that was never made.
    CCryptHash hash;
    const std::vector<BYTE> iv = FromHex(ivHex);
    const DWORD mode = CRYPT_MODE_CBC;
    ASSERT_TRUE(CryptCreateHash(provider_.Get(), CALG_SHA_512, 0, 0, hash.Put())) << std::hex << GetLastError();
    ASSERT_TRUE(CryptHashData(hash.Get(), reinterpret_cast<const BYTE*>(passphrase.data()),
                              static_cast<DWORD>(passphrase.size()), 0));
    // The upper 16 bits of the flags carry the key length in bits: 256 << 16 is 0x01000000.
    // Deriving also finishes the hash, so the whole passphrase has to be fed in before this call.
    ASSERT_TRUE(CryptDeriveKey(provider_.Get(), CALG_AES_256, hash.Get(), 256u << 16, key.Put()))
        << std::hex << GetLastError();
    // No length is passed for the IV. The call reads one cipher block from the pointer, so the
    // vector must hold 16 bytes.
    ASSERT_TRUE(CryptSetKeyParam(key.Get(), KP_IV, iv.data(), 0));
    ASSERT_TRUE(CryptSetKeyParam(key.Get(), KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
  }

  // Encrypts and writes the cipher bytes as one line of Base64.
  static std::string EncryptToText(const CCryptKey& key, const std::string& plain) {
    std::vector<BYTE> buffer(plain.begin(), plain.end());
    // CryptEncrypt works in place and needs room for the padding. A full block of 16 is the most
    // it adds, so "secret" gets a buffer of 22 bytes, of which 16 are used.
    buffer.resize(plain.size() + 16);
    DWORD length = static_cast<DWORD>(plain.size());
    // The length goes in as the plain size and comes out as the cipher size. TRUE marks the final
    // piece: it adds the padding and sets the chaining back to the IV, so the same key can take
    // the next message.
    EXPECT_TRUE(CryptEncrypt(key.Get(), 0, TRUE, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
        << std::hex << GetLastError();
    return ToText(buffer.data(), length);
  }

  // Asks for the size first and then converts. The first call counts the terminating zero and the
  // second does not: 16 bytes need (16 + 2) / 3 * 4 + 1 = 25 characters and 24 are reported as
  // written. The final resize cuts the zero off.
  static std::string ToText(const BYTE* bytes, DWORD length) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD needed = 0;
    EXPECT_TRUE(CryptBinaryToStringA(bytes, length, flags, nullptr, &needed));
    EXPECT_EQ(needed, (length + 2) / 3 * 4 + 1);
    std::string text(needed, '?');
    DWORD written = needed;
    EXPECT_TRUE(CryptBinaryToStringA(bytes, length, flags, text.data(), &written)) << std::hex << GetLastError();
    EXPECT_EQ(written, needed - 1);
    text.resize(written);
    return text;
  }

  // Decodes and decrypts; the Windows code of the failed step, or 0.
  static DWORD DecryptText(const CCryptKey& key, const std::string& text, std::string& plain) {
    // Four Base64 characters hold at most three bytes, so a buffer as long as the text is large
    // enough, with or without line breaks in it.
    std::vector<BYTE> buffer(text.size());
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, buffer.data(), &length,
                              nullptr, nullptr)) {
      return GetLastError();
    }
    // One length variable runs through both steps: buffer size, then decoded bytes, then plain
    // bytes without padding. For the first vector that is 24, 16 and 6. On failure the caller's
    // plain is left untouched.
    if (!CryptDecrypt(key.Get(), 0, TRUE, 0, buffer.data(), &length)) return GetLastError();
    plain.assign(buffer.begin(), buffer.begin() + length);
    return 0;
  }

  // Keys are locals of the test bodies, so they are destroyed before this member of the fixture.
  CCryptProvider provider_;
};

TEST_F(CryptoSequenceTest, KnownAnswersBothWays) {
  for (const CipherVector& v : CIPHER_VECTORS) {
    SCOPED_TRACE(v.what);
    CCryptKey key;
    ASSERT_NO_FATAL_FAILURE(MakeKey(v.passphrase, v.ivHex, key));
    EXPECT_EQ(EncryptToText(key, v.plain), v.text);
    // Every message starts again from the IV: the same text each time.
    EXPECT_EQ(EncryptToText(key, v.plain), v.text);

    // The old content shows that decryption replaces the string even for the vector whose plain
    // text is empty.
    std::string plain = "left over";
    ASSERT_EQ(DecryptText(key, v.text, plain), 0u) << std::hex << GetLastError();
    EXPECT_EQ(plain, v.plain);
    // Line breaks inside the text are skipped.
    std::string broken = v.text;
    // Position 10 lies inside a group of four characters (8 to 11), so the decoder has to carry a
    // half-read group across the break.
    broken.insert(10, "\r\n");
    broken += "\n";
    ASSERT_EQ(DecryptText(key, broken, plain), 0u);
    EXPECT_EQ(plain, v.plain);
  }
}

TEST_F(CryptoSequenceTest, AnotherPassphraseOrIvFailsAndLeavesTheKeyUsable) {
  const CipherVector& v = CIPHER_VECTORS[0];
  struct Case {
    const char* what;
    std::string passphrase;
    const char* ivHex;
  };
  // The wrong IV is noticed because this vector is a single block. Its last padding byte 0x0A
  // comes out as 0x0A ^ 0x0F ^ 0x00 = 0x05, while the byte before it becomes 0x15, so the padding
  // is not valid. In a longer message a wrong IV would spoil just the first block and the padding
  // check would pass.
  const Case cases[] = {{"another passphrase", PASSPHRASE_C, v.ivHex}, {"another IV", v.passphrase, IV_C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCryptKey key;
    ASSERT_NO_FATAL_FAILURE(MakeKey(c.passphrase, c.ivHex, key));
    std::string plain;
    EXPECT_EQ(DecryptText(key, v.text, plain), static_cast<DWORD>(NTE_BAD_DATA));
    // The password cipher keeps one key for all its operations.
    const std::string own = EncryptToText(key, v.plain);
    // The text made with the other key or IV has no known answer here, so a round trip checks it.
    // It would fail if the refused message had left its chaining state in the key.
    ASSERT_EQ(DecryptText(key, own, plain), 0u) << std::hex << GetLastError();
    EXPECT_EQ(plain, v.plain);
  }
}

TEST_F(CryptoSequenceTest, Base64IsOneLineAndRefusesOtherCharacters) {
  std::vector<BYTE> bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
  const std::string text = ToText(bytes.data(), static_cast<DWORD>(bytes.size()));
  // (200 + 2) / 3 = 67 groups of four characters make 268. A text this long would be broken into
  // several lines without the NOCRLF flag.
  EXPECT_EQ(text.size(), 268u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

  std::vector<BYTE> back(bytes.size());
  DWORD length = static_cast<DWORD>(back.size());
  // A length of 0 tells the call to read up to the terminating zero, hence c_str(). The output
  // buffer has exactly the 200 bytes needed.
  ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64, back.data(), &length, nullptr, nullptr));
  EXPECT_EQ(std::vector<BYTE>(back.begin(), back.begin() + length), bytes);

  // The second text has a proper length of eight, so the '-' is the one thing in it that can be
  // refused.
  for (const char* bad : {"not base64!", "AAAA-AAA"}) {
    // Each call may overwrite the length, so it is set back to the buffer size before every try.
    length = static_cast<DWORD>(back.size());
    EXPECT_FALSE(CryptStringToBinaryA(bad, 0, CRYPT_STRING_BASE64, back.data(), &length, nullptr, nullptr)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << bad;
  }
}

struct HmacVector {
  const char* what;
  std::vector<BYTE> key;
  std::vector<BYTE> data;
  const char* digest;
};

// SHA-1 works on 64-byte blocks, and HMAC treats keys on either side of that differently: a key of
// up to 64 bytes is filled up with zeros, a longer one is first hashed to 20 bytes. The 64 and 65
// byte keys check that border.
TEST(HmacSha1Test, KnownAnswers) {
  std::vector<BYTE> counting;
  for (BYTE b = 1; b <= 25; ++b) counting.push_back(b);
  const HmacVector vectors[] = {
      {"RFC 2202 1", std::vector<BYTE>(20, 0x0B), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 2: short key", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC 2202 3", std::vector<BYTE>(20, 0xAA), std::vector<BYTE>(50, 0xDD),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"RFC 2202 4", counting, std::vector<BYTE>(50, 0xCD), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"RFC 2202 5", std::vector<BYTE>(20, 0x0C), Bytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"RFC 2202 6: key longer than a block", std::vector<BYTE>(80, 0xAA),
       Bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"RFC 2202 7", std::vector<BYTE>(80, 0xAA),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"key of a block", std::vector<BYTE>(64, 'a'), Bytes("abc"), "5e38c87c9cd9f6f82d5ce182869bf58605fb308c"},
      {"key one byte over a block", std::vector<BYTE>(65, 'a'), Bytes("abc"),
       "50be8baf8ee0bd1e81eecb6fed827e4d28b3f199"},
      {"empty key and data", {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const HmacVector& v : vectors) {
    SCOPED_TRACE(v.what);
    // A fresh zeroed digest for every vector keeps a call that writes nothing from passing with
    // the result of the previous one.
    std::array<BYTE, HMAC_SHA1_LENGTH> digest{};
    ASSERT_EQ(HmacSha1(v.key.data(), static_cast<DWORD>(v.key.size()), v.data.data(), static_cast<DWORD>(v.data.size()),
                       digest),
              0u);
    EXPECT_EQ(ToHex(digest.data(), digest.size()), v.digest);
  }

  // A null key is refused when its length says there are bytes to read. The last vector above is
  // the counterpart: an empty vector may hand over a null pointer, and with length 0 that has to
  // be accepted.
  std::array<BYTE, HMAC_SHA1_LENGTH> digest{};
  EXPECT_EQ(HmacSha1(nullptr, 4, nullptr, 0, digest), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
