// The CryptoAPI calls of the password cipher, and HMAC-SHA1 for hashed
// known_hosts entries.
//
// On Windows the functions are the system's (wincrypt.h: the provider
// "Microsoft Enhanced RSA and AES Cryptographic Provider" of type
// PROV_RSA_AES). Elsewhere this header declares stand-ins of the same names
// and contracts on OpenSSL, limited to what the cipher needs:
//
//   CryptAcquireContextW  PROV_RSA_AES, provider name null or
//                         MS_ENH_RSA_AES_PROV_W. CRYPT_VERIFYCONTEXT with no
//                         container; or a container of the machine key set
//                         (CRYPT_MACHINE_KEYSET [| CRYPT_NEWKEYSET]): its keys
//                         are the values of the key container of that name
//                         (keycontainer.h), opened or created with the same
//                         codes as AcquireKeyContainer.
//   CryptCreateHash       CALG_SHA_512, no key; CryptHashData, CryptDestroyHash.
//   CryptDeriveKey        CALG_AES_256 from a SHA-512 hash: the first 32 bytes
//                         of the hash value (CryptoAPI's rule when the hash is
//                         at least as long as the key); the hash is finished.
//   CryptSetKeyParam      KP_IV (16 bytes), KP_MODE (CRYPT_MODE_CBC only).
//   CryptEncrypt/Decrypt  whole messages only (Final TRUE), PKCS#7 padding, in
//                         place; every message starts again from the IV.
//   CryptBinaryToStringA  CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF only.
//   CryptStringToBinaryA  CRYPT_STRING_BASE64; blanks and line breaks are
//                         skipped, decoding stops at the first '='.
//
// Failures set the last error (GetLastError) to the Windows code: NTE_BAD_DATA
// for padding that does not check out, ERROR_MORE_DATA for a short buffer,
// ERROR_INVALID_DATA for a character outside Base64, NTE_FAIL and NTE_NO_MEMORY
// when OpenSSL fails, NTE_BAD_* for arguments outside the above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/core/types.h"
// wincrypt.h on Windows; the keyset flags and NTE_KEYSET_ENTRY_BAD elsewhere.
#include "platform/keys/keycontainer.h"

#ifndef _WIN32

using ALG_ID = unsigned int;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;

constexpr DWORD PROV_RSA_AES = 24;
inline constexpr const WCHAR* MS_ENH_RSA_AES_PROV_W = WIDE("Microsoft Enhanced RSA and AES Cryptographic Provider");
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;

constexpr ALG_ID CALG_SHA_512 = 0x0000800Eu;
constexpr ALG_ID CALG_AES_256 = 0x00006610u;

constexpr DWORD KP_IV = 1;
constexpr DWORD KP_MODE = 4;
constexpr DWORD CRYPT_MODE_CBC = 1;

constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001u;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000u;

constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
BOOL CryptDeriveKey(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
// data holds *length clear bytes and has room for bufferLength; on return
// *length is the cipher length (also when the buffer is short, or data null).
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL isFinal, DWORD flags, BYTE* data, DWORD* length,
                  DWORD bufferLength);
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL isFinal, DWORD flags, BYTE* data, DWORD* length);
// With text null, *length becomes the size the text needs with its NUL; else
// *length is the room in text, and becomes the length of the text without NUL.
BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binaryLength, DWORD flags, LPSTR text, DWORD* length);
// textLength 0: text is NUL-terminated. With binary null, *binaryLength becomes
// the size the bytes need.
BOOL CryptStringToBinaryA(LPCSTR text, DWORD textLength, DWORD flags, BYTE* binary, DWORD* binaryLength, DWORD* skip,
                          DWORD* usedFlags);

// Zeroes the bytes in a way the compiler does not drop.
void* SecureZeroMemory(void* data, std::size_t length) noexcept;

#endif  // !_WIN32

// Releases a CryptoAPI handle when it goes out of scope.
template <typename Handle, typename Release>
class CCryptHandle {
 public:
  CCryptHandle() = default;
  ~CCryptHandle() { Reset(); }
  CCryptHandle(const CCryptHandle&) = delete;
  CCryptHandle& operator=(const CCryptHandle&) = delete;

  Handle Get() const noexcept { return handle_; }
  // For the out parameter of the call that makes the handle: releases the one held.
  Handle* Put() noexcept {
    Reset();
    return &handle_;
  }
  void Reset() noexcept {
    if (handle_ != 0) Release{}(handle_);
    handle_ = 0;
  }
  explicit operator bool() const noexcept { return handle_ != 0; }

 private:
  Handle handle_ = 0;
};

struct CReleaseCryptProvider {
  void operator()(HCRYPTPROV provider) const noexcept { CryptReleaseContext(provider, 0); }
};
struct CDestroyCryptHash {
  void operator()(HCRYPTHASH hash) const noexcept { CryptDestroyHash(hash); }
};
struct CDestroyCryptKey {
  void operator()(HCRYPTKEY key) const noexcept { CryptDestroyKey(key); }
};
using CCryptProvider = CCryptHandle<HCRYPTPROV, CReleaseCryptProvider>;
using CCryptHash = CCryptHandle<HCRYPTHASH, CDestroyCryptHash>;
using CCryptKey = CCryptHandle<HCRYPTKEY, CDestroyCryptKey>;

constexpr std::size_t HMAC_SHA1_LENGTH = 20;

// HMAC-SHA1 of data keyed with key (any length, also 0; null only with length
// 0). Returns 0 or the Windows code of the failed step.
DWORD HmacSha1(const BYTE* key, DWORD keyLength, const BYTE* data, DWORD dataLength,
               std::array<BYTE, HMAC_SHA1_LENGTH>& digest);
