// HMAC-SHA1 on CryptoAPI; the rest of this facility is the Windows API itself.
#include <cstring>

#include "platform/keys/crypto.h"

namespace {

// SHA-1's block: HMAC pads a shorter key with zeros to this length, and
// replaces a longer one with its SHA-1 hash first.
constexpr DWORD SHA1_BLOCK = 64;

DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

// A plaintext key blob of the HMAC key: header, length, bytes.
struct CHmacKeyBlob {
  BLOBHEADER header;
  DWORD length;
  BYTE key[SHA1_BLOCK];
};

}  // namespace

DWORD HmacSha1(const BYTE* key, DWORD keyLength, const BYTE* data, DWORD dataLength,
               std::array<BYTE, HMAC_SHA1_LENGTH>& digest) {
  if ((key == nullptr && keyLength != 0) || (data == nullptr && dataLength != 0)) return ERROR_INVALID_PARAMETER;
  CCryptProvider provider;
  if (!CryptAcquireContextW(provider.Put(), nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    return LastErrorOr(NTE_FAIL);
  }

  // The key is imported as the full block, zero-padded as HMAC pads it
  // anyway: the result is the same for every length, and the provider never
  // sees a key shorter than RC2's minimum (the empty key included).
  CHmacKeyBlob blob{};
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.aiKeyAlg = CALG_RC2;
  blob.length = SHA1_BLOCK;
  DWORD rc = ERROR_SUCCESS;
  if (keyLength <= SHA1_BLOCK) {
    if (keyLength != 0) std::memcpy(blob.key, key, keyLength);
  } else {
    CCryptHash longKey;
    DWORD hashLength = HMAC_SHA1_LENGTH;
    if (!CryptCreateHash(provider.Get(), CALG_SHA1, 0, 0, longKey.Put()) ||
        !CryptHashData(longKey.Get(), key, keyLength, 0) ||
        !CryptGetHashParam(longKey.Get(), HP_HASHVAL, blob.key, &hashLength, 0)) {
      rc = LastErrorOr(NTE_FAIL);
    }
  }

  CCryptKey hmacKey;
  CCryptHash hmac;
  HMAC_INFO info{};
  info.HashAlgid = CALG_SHA1;
  DWORD length = HMAC_SHA1_LENGTH;
  // CRYPT_IPSEC_HMAC_KEY: an RC2 key blob longer than 16 bytes, for HMAC.
  if (rc == ERROR_SUCCESS &&
      (!CryptImportKey(provider.Get(), reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, CRYPT_IPSEC_HMAC_KEY,
                       hmacKey.Put()) ||
       !CryptCreateHash(provider.Get(), CALG_HMAC, hmacKey.Get(), 0, hmac.Put()) ||
       !CryptSetHashParam(hmac.Get(), HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0) ||
       (dataLength != 0 && !CryptHashData(hmac.Get(), data, dataLength, 0)) ||
       !CryptGetHashParam(hmac.Get(), HP_HASHVAL, digest.data(), &length, 0) || length != HMAC_SHA1_LENGTH)) {
    rc = LastErrorOr(NTE_FAIL);
  }
  SecureZeroMemory(&blob, sizeof blob);
  return rc;
}
