// The password cipher on the CryptoAPI (platform/keys/crypto.h: the system's on
// Windows, stand-ins on OpenSSL elsewhere).
//
// Acquire the key container "ZOLTEventLogger" of the machine key set from the
// AES provider and read the installation passphrase and IV from the values of
// that container (each created when it does not exist), hash the passphrase
// with SHA-512, derive the AES-256 key from the hash (its first 32 bytes,
// CryptoAPI's rule for SHA-2 hashes), set the IV and CBC mode, then encrypt or
// decrypt one final block (PKCS#7 padding) and encode or decode Base64
// without line breaks.
#include "crypto/cipher.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "platform/keys/crypto.h"
#include "platform/keys/keycontainer.h"

namespace {

constexpr DWORD AES_BLOCK = 16;
// CryptDeriveKey takes the key length in bits in the upper word of its flags.
constexpr DWORD AES_256_KEY_FLAGS = 256u << 16;
constexpr DWORD BASE64_ONE_LINE = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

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

DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

bool IsBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard Base64 with "=" padding; blanks and line breaks may come between
// the symbols. Anything else outside the alphabet, padding that is not at the
// end, or a length that is not a multiple of four is refused here, because
// the Windows decoder lets some of them through.
bool IsBase64Text(std::string_view text) {
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++padding;
    } else if (padding != 0 || !IsBase64Symbol(c)) {
      return false;
    }
    ++symbols;
  }
  return symbols % 4 == 0 && padding <= 2;
}

// Opens with the machine key set; when nothing is there creates it, and when
// another process created it in between, opens theirs. (The codes are
// HRESULTs on Windows, DWORDs as GetLastError gives them here.)
template <typename Open>
DWORD OpenOrCreate(Open open) {
  DWORD rc = open(CRYPT_MACHINE_KEYSET);
  if (rc == static_cast<DWORD>(NTE_BAD_KEYSET) || rc == static_cast<DWORD>(NTE_KEYSET_NOT_DEF)) {
    rc = open(CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET);
    if (rc == static_cast<DWORD>(NTE_EXISTS)) rc = open(CRYPT_MACHINE_KEYSET);
  }
  return rc;
}

}  // namespace

void WipeSecret(std::string& secret) noexcept {
  // Growing to the capacity never reallocates and makes the whole storage ours to clear.
  secret.resize(secret.capacity());
  SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

void WipeSecret(std::vector<BYTE>& secret) noexcept {
  secret.resize(secret.capacity());
  SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

// The provider and the derived key, which holds the IV; the key, declared
// last, is destroyed first.
struct CPasswordCipher::CState {
  CCryptProvider provider;
  CCryptKey key;
};

CPasswordCipher::CPasswordCipher() noexcept = default;

CPasswordCipher::~CPasswordCipher() = default;

bool CPasswordCipher::Initialize() {
  if (initialized_) return true;
  lastError_ = 0;

  auto state = std::make_unique<CState>();
  DWORD rc = OpenOrCreate([&](DWORD flags) -> DWORD {
    return CryptAcquireContextW(state->provider.Put(), PASSWORD_CIPHER_CONTAINER, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                flags)
               ? ERROR_SUCCESS
               : LastErrorOr(NTE_FAIL);
  });
  CKeyContainer container;
  if (rc == ERROR_SUCCESS) {
    rc = OpenOrCreate([&](DWORD flags) { return AcquireKeyContainer(PASSWORD_CIPHER_CONTAINER, flags, container); });
  }
  if (rc != ERROR_SUCCESS) {
    lastError_ = rc;
    return false;
  }

  CCryptHash hash;
  const std::string& passphrase = container.Passphrase();
  const DWORD mode = CRYPT_MODE_CBC;
  const bool derived =
      CryptCreateHash(state->provider.Get(), CALG_SHA_512, 0, 0, hash.Put()) &&
      CryptHashData(hash.Get(), reinterpret_cast<const BYTE*>(passphrase.data()), static_cast<DWORD>(passphrase.size()),
                    0) &&
      CryptDeriveKey(state->provider.Get(), CALG_AES_256, hash.Get(), AES_256_KEY_FLAGS, state->key.Put()) &&
      CryptSetKeyParam(state->key.Get(), KP_IV, container.Iv().data(), 0) &&
      CryptSetKeyParam(state->key.Get(), KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0);
  if (!derived) rc = LastErrorOr(NTE_FAIL);
  // The passphrase and its hash are not needed once the key exists.
  hash.Reset();
  container.Release();
  if (!derived) {
    lastError_ = rc;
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

  // Encrypted in place; padding always adds 1 to 16 bytes, so length + one
  // block always fits.
  output.resize(static_cast<std::size_t>(length) + AES_BLOCK);
  std::copy_n(plain, length, output.begin());
  DWORD used = length;
  if (!CryptEncrypt(state_->key.Get(), 0, TRUE, 0, output.data(), &used, static_cast<DWORD>(output.size()))) {
    lastError_ = LastErrorOr(NTE_FAIL);
    WipeSecret(output);
    return false;
  }
  // The bytes past the end were never written: shrinking leaves no cipher bytes behind.
  output.resize(used);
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
  const DWORD size = static_cast<DWORD>(cipherBytes.size());
  DWORD needed = 0;  // with the NUL
  if (!CryptBinaryToStringA(cipherBytes.data(), size, BASE64_ONE_LINE, nullptr, &needed)) {
    lastError_ = LastErrorOr(NTE_FAIL);
    return false;
  }
  std::string encoded(needed, '\0');
  CWipeOnExit wipeEncoded(encoded);
  DWORD written = needed;
  if (!CryptBinaryToStringA(cipherBytes.data(), size, BASE64_ONE_LINE, encoded.data(), &written)) {
    lastError_ = LastErrorOr(NTE_FAIL);
    return false;
  }
  output.reserve(written);
  output.assign(encoded.data(), written);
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

  if (!IsBase64Text(text) || text.size() > static_cast<std::size_t>(INT_MAX)) {
    lastError_ = ERROR_INVALID_DATA;
    return false;
  }
  // Three bytes per four symbols, and room to spare.
  std::vector<BYTE> decoded(text.size() / 4 * 3 + 3);
  CWipeOnExit wipeDecoded(decoded);
  DWORD size = static_cast<DWORD>(decoded.size());
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, decoded.data(), &size,
                            nullptr, nullptr)) {
    lastError_ = LastErrorOr(ERROR_INVALID_DATA);
    return false;
  }
  decoded.resize(size);
  if (!Initialize()) return false;
  lastError_ = 0;
  if (decoded.empty()) return true;
  // A CBC final block is whole blocks; anything else is data CryptDecrypt rejects.
  if (decoded.size() % AES_BLOCK != 0 || decoded.size() > static_cast<std::size_t>(INT_MAX) - AES_BLOCK) {
    lastError_ = NTE_BAD_DATA;
    return false;
  }

  // Decrypted in place. With another passphrase or IV the last block does not
  // end in valid padding: NTE_BAD_DATA.
  DWORD length = size;
  if (!CryptDecrypt(state_->key.Get(), 0, TRUE, 0, decoded.data(), &length)) {
    lastError_ = LastErrorOr(NTE_FAIL);
    return false;
  }
  output.reserve(length);
  output.assign(reinterpret_cast<const char*>(decoded.data()), length);
  return true;
}
