// The password cipher on the OpenSSL EVP interface.
//
// The steps follow the CryptoAPI sequence the Windows build takes: acquire the
// key container "ZOLTEventLogger" of the machine key set (creating it when it
// does not exist), hash the passphrase with SHA-512, derive the AES-256 key
// from the hash (its first 32 bytes, CryptoAPI's rule for SHA-2 hashes), set
// PKCS#7 padding, the installation IV and CBC mode, then encrypt or decrypt one
// final block and encode or decode Base64 without line breaks.
#include "crypto/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

#include "platform/keys/keycontainer.h"

namespace {

constexpr std::size_t AES_KEY_LENGTH = 32;
constexpr std::size_t AES_BLOCK = 16;

// Wipes a secret buffer when the scope ends, on every path.
template <typename Buffer>
class CWipeOnExit {
 public:
  explicit CWipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
  ~CWipeOnExit() { WipeSecret(buffer_); }
  CWipeOnExit(const CWipeOnExit&) = delete;
  CWipeOnExit& operator=(const CWipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

struct CCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CCipherCtxFree>;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard Base64 with "=" padding. Blanks and line breaks are skipped, as the
// Windows decoder does; anything else outside the alphabet, padding that is not
// at the end, or a length that is not a multiple of four fails.
bool DecodeBase64(std::string_view text, std::vector<BYTE>& out) {
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++padding;
    } else if (padding != 0 || Base64Value(c) < 0) {
      return false;
    }
    ++symbols;
  }
  if (symbols % 4 != 0 || padding > 2) return false;
  out.reserve(symbols / 4 * 3);
  unsigned int acc = 0;
  int bits = 0;
  for (char c : text) {
    if (IsBlank(c) || c == '=') continue;
    acc = (acc << 6) | static_cast<unsigned int>(Base64Value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<BYTE>((acc >> bits) & 0xFFu));
    }
  }
  OPENSSL_cleanse(&acc, sizeof acc);
  return true;
}

}  // namespace

void WipeSecret(std::string& secret) noexcept {
  // Growing to the capacity never reallocates and makes the whole storage ours to clear.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void WipeSecret(std::vector<BYTE>& secret) noexcept {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The derived key and the IV: what the CryptoAPI key object holds.
struct CPasswordCipher::CState {
  std::array<unsigned char, AES_KEY_LENGTH> key{};
  std::array<unsigned char, AES_BLOCK> iv{};
  ~CState() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  }
};

CPasswordCipher::CPasswordCipher() noexcept = default;

CPasswordCipher::~CPasswordCipher() = default;

bool CPasswordCipher::Initialize() {
  if (initialized_) return true;
  lastError_ = 0;

  // The container: open it, create it when it does not exist, and when another
  // process created it in between, open theirs.
  CKeyContainer container;
  DWORD rc = AcquireKeyContainer(PASSWORD_CIPHER_CONTAINER, CRYPT_MACHINE_KEYSET, container);
  if (rc == NTE_BAD_KEYSET || rc == NTE_KEYSET_NOT_DEF) {
    rc = AcquireKeyContainer(PASSWORD_CIPHER_CONTAINER, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET, container);
    if (rc == NTE_EXISTS) rc = AcquireKeyContainer(PASSWORD_CIPHER_CONTAINER, CRYPT_MACHINE_KEYSET, container);
  }
  if (rc != ERROR_SUCCESS) {
    lastError_ = rc;
    return false;
  }

  auto state = std::make_unique<CState>();
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int hashLength = 0;
  const std::string& passphrase = container.Passphrase();
  bool hashed = EVP_Digest(passphrase.data(), passphrase.size(), hash.data(), &hashLength, EVP_sha512(), nullptr) == 1;
  if (hashed && hashLength >= AES_KEY_LENGTH) {
    std::copy_n(hash.begin(), AES_KEY_LENGTH, state->key.begin());
    state->iv = container.Iv();
  }
  OPENSSL_cleanse(hash.data(), hash.size());
  // The passphrase is not needed once the key exists.
  container.Release();
  if (!hashed || hashLength < AES_KEY_LENGTH) {
    lastError_ = NTE_FAIL;
    return false;
  }
  state_ = std::move(state);
  initialized_ = true;
  return true;
}

bool CPasswordCipher::EncryptBytes(const BYTE* plain, DWORD length, std::vector<BYTE>& output) {
  WipeSecret(output);
  if (!Initialize()) return false;
  lastError_ = 0;
  if (length == 0) return true;
  if (plain == nullptr) {
    lastError_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (length > static_cast<DWORD>(INT_MAX) - AES_BLOCK) {
    lastError_ = NTE_BAD_LEN;
    return false;
  }

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    lastError_ = NTE_NO_MEMORY;
    return false;
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, state_->key.data(), state_->iv.data()) != 1) {
    lastError_ = NTE_FAIL;
    return false;
  }
  // Padding always adds 1 to 16 bytes, so length + one block always fits.
  output.resize(static_cast<std::size_t>(length) + AES_BLOCK);
  int updated = 0;
  int finished = 0;
  if (EVP_EncryptUpdate(ctx.get(), output.data(), &updated, plain, static_cast<int>(length)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), output.data() + updated, &finished) != 1) {
    WipeSecret(output);
    lastError_ = NTE_FAIL;
    return false;
  }
  // The bytes past the end were never written: shrinking leaves no cipher bytes behind.
  output.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished));
  return true;
}

bool CPasswordCipher::Encrypt(const std::string& plain, std::string& output) {
  WipeSecret(output);
  if (plain.empty()) return true;
  if (plain.size() > static_cast<std::size_t>(INT_MAX)) {
    lastError_ = NTE_BAD_LEN;
    return false;
  }

  std::vector<BYTE> cipherBytes;
  CWipeOnExit wipeCipher(cipherBytes);
  if (!EncryptBytes(reinterpret_cast<const BYTE*>(plain.data()), static_cast<DWORD>(plain.size()), cipherBytes)) {
    return false;
  }
  // EVP_EncodeBlock writes 4 * ceil(n / 3) characters and a NUL, on one line.
  std::string encoded((cipherBytes.size() + 2) / 3 * 4 + 1, '\0');
  CWipeOnExit wipeEncoded(encoded);
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), cipherBytes.data(),
                                static_cast<int>(cipherBytes.size()));
  if (written < 0) {
    lastError_ = NTE_FAIL;
    return false;
  }
  output.reserve(static_cast<std::size_t>(written));
  output.assign(encoded.data(), static_cast<std::size_t>(written));
  return true;
}

bool CPasswordCipher::Encrypt(const char* plain, std::string& output) {
  std::string copy(plain != nullptr ? plain : "");
  CWipeOnExit wipeCopy(copy);
  return Encrypt(copy, output);
}

bool CPasswordCipher::Decrypt(const std::string& text, std::string& output) {
  WipeSecret(output);
  if (text.empty()) return true;

  std::vector<BYTE> decoded;
  CWipeOnExit wipeDecoded(decoded);
  if (!DecodeBase64(text, decoded)) {
    lastError_ = ERROR_INVALID_DATA;
    return false;
  }
  if (!Initialize()) return false;
  lastError_ = 0;
  if (decoded.empty()) return true;
  // A CBC final block is whole blocks; anything else is data CryptDecrypt rejects.
  if (decoded.size() % AES_BLOCK != 0 || decoded.size() > static_cast<std::size_t>(INT_MAX) - AES_BLOCK) {
    lastError_ = NTE_BAD_DATA;
    return false;
  }

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    lastError_ = NTE_NO_MEMORY;
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, state_->key.data(), state_->iv.data()) != 1) {
    lastError_ = NTE_FAIL;
    return false;
  }
  std::vector<BYTE> clear(decoded.size() + AES_BLOCK);
  CWipeOnExit wipeClear(clear);
  int updated = 0;
  int finished = 0;
  if (EVP_DecryptUpdate(ctx.get(), clear.data(), &updated, decoded.data(), static_cast<int>(decoded.size())) != 1) {
    lastError_ = NTE_FAIL;
    return false;
  }
  // The padding check: with another passphrase or IV the last block does not end
  // in valid padding (CryptDecrypt's "bad data").
  if (EVP_DecryptFinal_ex(ctx.get(), clear.data() + updated, &finished) != 1) {
    lastError_ = NTE_BAD_DATA;
    return false;
  }
  const std::size_t length = static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
  output.reserve(length);
  output.assign(reinterpret_cast<const char*>(clear.data()), length);
  return true;
}
