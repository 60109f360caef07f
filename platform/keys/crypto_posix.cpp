// The CryptoAPI stand-ins on OpenSSL EVP, and HMAC-SHA1 on OpenSSL HMAC.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <memory>

#include "platform/keys/crypto.h"

namespace {

// Carries out the CryptoAPI calls of a password cipher on OpenSSL. A caller acquires a provider,
// creates a hash and feeds it data, derives an AES key from the hash, sets the IV and then
// encrypts or decrypts whole messages. Handles are pointers to heap objects that the matching
// release or destroy call frees, and they share no state: the provider is only checked, and the
// key holds its own copy of the bytes. The Base64 functions and HmacSha1 need no handle.
constexpr std::size_t AES_256_KEY_LENGTH = 32;
// Serves as the IV length and as the padding unit.
constexpr std::size_t AES_BLOCK = 16;
constexpr std::size_t SHA_512_LENGTH = 64;
// The key length CryptDeriveKey takes in the upper word of its flags.
constexpr DWORD AES_256_KEY_BITS = 256;

// Each object starts with a tag of its kind, so that a handle of another kind
// is refused as CryptoAPI refuses it rather than misread.
enum class CKind : std::uint32_t { Provider = 0x5A50524Fu, Hash = 0x5A484153u, Key = 0x5A4B4559u };

// Holds nothing but its tag, because a container is looked at only while the provider is acquired.
struct CProvider {
  CKind kind = CKind::Provider;
};

struct CEvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct CEvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// The value stays zero until CryptDeriveKey finishes the hash.
struct CHash {
  CKind kind = CKind::Hash;
  std::unique_ptr<EVP_MD_CTX, CEvpMdCtxFree> ctx;
  // Once the value is taken (by CryptDeriveKey) no more data can be hashed.
  bool finished = false;
  std::array<BYTE, SHA_512_LENGTH> value{};
  // The first half of the value is the AES key, so it is wiped before the memory is freed.
  ~CHash() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Holds no cipher context: each message gets a new one from key and iv, which is why every message
// starts again from the IV.
struct CKey {
  CKind kind = CKind::Key;
  std::array<BYTE, AES_256_KEY_LENGTH> key{};
  std::array<BYTE, AES_BLOCK> iv{};
  ~CKey() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  }
};

// Returns FALSE so that a caller can set the error and leave in one statement. Successful calls
// leave the last error as it was.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Gives null for a zero handle or one of another kind. The tag is read through the pointer, so the
// handle must be 0 or belong to a live object.
template <typename Object>
Object* FromHandle(std::uintptr_t handle, CKind kind) {
  auto* object = reinterpret_cast<Object*>(handle);
  return object != nullptr && object->kind == kind ? object : nullptr;
}

// Compares exactly, case included. The loop ends at the first difference or at the end of a, so
// the last comparison is true only if both ended together.
bool SameText(LPCWSTR a, LPCWSTR b) {
  while (*a != u'\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One pass of the decoder: counts the bytes, and stores them when out is set.
bool DecodeBase64(const char* text, std::size_t length, BYTE* out, std::size_t& count) {
  // Counted afresh in each pass; after a bad character it holds the bytes before it.
  count = 0;
  unsigned int acc = 0;
  int bits = 0;
  bool ok = true;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '=') break;
    if (IsBlank(c)) continue;
    const int value = Base64Value(c);
    if (value < 0) {
      ok = false;
      break;
    }
    // For "TWE=", T and W (19, 22) make 1238 with 12 bits; shifting by 4 gives 0x4D. E (4) brings
    // 10 bits, and shifting by 2 gives 0x61 after the mask drops the bits already used. The 2 bits
    // left over are discarded.
    acc = (acc << 6) | static_cast<unsigned int>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out != nullptr) out[count] = static_cast<BYTE>((acc >> bits) & 0xFFu);
      ++count;
    }
  }
  // The accumulator still holds the last decoded bits, which may be secret.
  OPENSSL_cleanse(&acc, sizeof acc);
  return ok;
}

using CipherInit = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);

// The init function decides between encryption and decryption. PKCS#7 padding is on by default in
// a new EVP context, so neither caller asks for it. A null result means that error is set.
std::unique_ptr<EVP_CIPHER_CTX, CEvpCipherCtxFree> StartCipher(const CKey& key, CipherInit init, DWORD& error) {
  std::unique_ptr<EVP_CIPHER_CTX, CEvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    error = NTE_NO_MEMORY;
  } else if (init(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data()) != 1) {
    error = NTE_FAIL;
    ctx.reset();
  }
  return ctx;
}

}  // namespace

// The handle is zeroed before the other checks, so a failed call does not leave an old value in
// it.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags) {
  if (provider == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *provider = 0;
  if (providerType != PROV_RSA_AES) return Fail(NTE_BAD_PROV_TYPE);
  if (providerName != nullptr && !SameText(providerName, MS_ENH_RSA_AES_PROV_W)) return Fail(NTE_KEYSET_NOT_DEF);
  // The flag must stand alone; this compares the whole value and does not test bits.
  if (flags == CRYPT_VERIFYCONTEXT) {
    if (container != nullptr) return Fail(NTE_BAD_FLAGS);
  } else {
    if ((flags & ~(CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET)) != 0) return Fail(NTE_BAD_FLAGS);
    // The container's keys are the key container's values: open or create it,
    // which also checks the name and the flags as AcquireKeyContainer does.
    CKeyContainer values;
    const DWORD rc = AcquireKeyContainer(container, flags, values);
    // The container's code is passed on unchanged, so callers can tell its failures apart.
    if (rc != ERROR_SUCCESS) return Fail(rc);
  }
  *provider = reinterpret_cast<HCRYPTPROV>(new CProvider);
  return TRUE;
}

// Hashes and keys do not point back to the provider, so they stay usable after it. A refused call
// leaves it alive.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  CProvider* object = FromHandle<CProvider>(provider, CKind::Provider);
  if (object == nullptr) return Fail(NTE_BAD_UID);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  object->kind = CKind{};
  delete object;
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *hash = 0;
  if (FromHandle<CProvider>(provider, CKind::Provider) == nullptr) return Fail(NTE_BAD_UID);
  if (algorithm != CALG_SHA_512) return Fail(NTE_BAD_ALGID);
  if (key != 0) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  // The smart pointer owns the object until release, so the failures below free it.
  auto object = std::make_unique<CHash>();
  object->ctx.reset(EVP_MD_CTX_new());
  if (!object->ctx) return Fail(NTE_NO_MEMORY);
  if (EVP_DigestInit_ex(object->ctx.get(), EVP_sha512(), nullptr) != 1) return Fail(NTE_FAIL);
  *hash = reinterpret_cast<HCRYPTHASH>(object.release());
  return TRUE;
}

// Can be called repeatedly; the pieces are hashed as one run of bytes. Zero length succeeds, with
// null data too, unless the hash is finished.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  CHash* object = FromHandle<CHash>(hash, CKind::Hash);
  if (object == nullptr) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (data == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (object->finished) return Fail(NTE_BAD_HASH_STATE);
  if (length != 0 && EVP_DigestUpdate(object->ctx.get(), data, length) != 1) return Fail(NTE_FAIL);
  return TRUE;
}

// Keys already derived from the hash keep their own copy and are not affected.
BOOL CryptDestroyHash(HCRYPTHASH hash) {
  CHash* object = FromHandle<CHash>(hash, CKind::Hash);
  if (object == nullptr) return Fail(NTE_BAD_HASH);
  object->kind = CKind{};
  delete object;
  return TRUE;
}

// The provider and the hash stay with the caller, who must still release both.
BOOL CryptDeriveKey(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  if (FromHandle<CProvider>(provider, CKind::Provider) == nullptr) return Fail(NTE_BAD_UID);
  CHash* source = FromHandle<CHash>(hash, CKind::Hash);
  if (source == nullptr) return Fail(NTE_BAD_HASH);
  if (algorithm != CALG_AES_256) return Fail(NTE_BAD_ALGID);
  // The upper word is the key length in bits: 0 means the default, and 256 arrives as 0x01000000.
  // Any other length is refused, as is any flag in the lower word.
  const DWORD bits = flags >> 16;
  if ((flags & 0xFFFFu) != 0 || (bits != 0 && bits != AES_256_KEY_BITS)) return Fail(NTE_BAD_FLAGS);
  // An EVP digest can be finalised only once. The value is kept, so deriving again from the same
  // hash gives the same key.
  if (!source->finished) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(source->ctx.get(), source->value.data(), &length) != 1 || length != SHA_512_LENGTH) {
      return Fail(NTE_FAIL);
    }
    source->finished = true;
  }
  auto object = std::make_unique<CKey>();
  // Takes bytes 0 to 31 of the 64.
  std::memcpy(object->key.data(), source->value.data(), AES_256_KEY_LENGTH);
  *key = reinterpret_cast<HCRYPTKEY>(object.release());
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  CKey* object = FromHandle<CKey>(key, CKind::Key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  object->kind = CKind{};
  delete object;
  return TRUE;
}

// No length is passed, so data must point to 16 bytes for KP_IV and to a whole DWORD for KP_MODE.
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  CKey* object = FromHandle<CKey>(key, CKind::Key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (param == KP_IV) {
    std::memcpy(object->iv.data(), data, AES_BLOCK);
    return TRUE;
  }
  if (param == KP_MODE) {
    DWORD mode = 0;
    // Copied because a BYTE pointer need not be aligned for a DWORD.
    std::memcpy(&mode, data, sizeof mode);
    // Nothing is stored: StartCipher uses CBC anyway, and this only confirms it.
    return mode == CRYPT_MODE_CBC ? TRUE : Fail(NTE_BAD_DATA);
  }
  return Fail(NTE_BAD_TYPE);
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL isFinal, DWORD flags, BYTE* data, DWORD* length,
                  DWORD bufferLength) {
  CKey* object = FromHandle<CKey>(key, CKind::Key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (!isFinal || flags != 0) return Fail(NTE_BAD_FLAGS);
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD clear = *length;
  // Keeps the padded length within the int that EVP takes.
  if (clear > static_cast<DWORD>(INT_MAX) - AES_BLOCK) return Fail(NTE_BAD_LEN);
  // Padding adds 1 to 16 bytes: a whole block after clear text of whole blocks.
  const DWORD needed = (clear / AES_BLOCK + 1) * AES_BLOCK;
  *length = needed;
  // With null data the call only asks for the size: 0 clear bytes need 16, 16 need 32 and 20 need
  // 32.
  if (data == nullptr) return TRUE;
  if (bufferLength < needed) return Fail(ERROR_MORE_DATA);

  DWORD error = ERROR_SUCCESS;
  auto ctx = StartCipher(*object, EVP_EncryptInit_ex, error);
  if (!ctx) return Fail(error);
  // For 20 clear bytes the update writes 16, and the final step writes the padded second block
  // behind them.
  int updated = 0;
  int finished = 0;
  // EVP encrypts in place when input and output are the same buffer.
  if (EVP_EncryptUpdate(ctx.get(), data, &updated, data, static_cast<int>(clear)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data + updated, &finished) != 1) {
    *length = clear;
    return Fail(NTE_FAIL);
  }
  return TRUE;
}

// Works in place. The length changes only on success, but after a failed padding check the buffer
// may already be overwritten, so its contents must not be used.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL isFinal, DWORD flags, BYTE* data, DWORD* length) {
  CKey* object = FromHandle<CKey>(key, CKind::Key);
  if (object == nullptr) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (!isFinal || flags != 0) return Fail(NTE_BAD_FLAGS);
  if (length == nullptr || (data == nullptr && *length != 0)) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD cipher = *length;
  // Padding adds at least one byte, so even an empty message has one block. Zero or a broken block
  // count cannot be a whole message.
  if (cipher % AES_BLOCK != 0 || cipher == 0 || cipher > static_cast<DWORD>(INT_MAX)) return Fail(NTE_BAD_DATA);

  DWORD error = ERROR_SUCCESS;
  auto ctx = StartCipher(*object, EVP_DecryptInit_ex, error);
  if (!ctx) return Fail(error);
  // For 32 cipher bytes with 20 clear ones, the update yields 16 and the final step 4.
  int updated = 0;
  int finished = 0;
  // The last block stays in the context until the final step, so the clear
  // bytes never overtake the cipher bytes still to be read.
  if (EVP_DecryptUpdate(ctx.get(), data, &updated, data, static_cast<int>(cipher)) != 1) return Fail(NTE_FAIL);
  // The padding check: another key or IV leaves no valid padding at the end.
  if (EVP_DecryptFinal_ex(ctx.get(), data + updated, &finished) != 1) return Fail(NTE_BAD_DATA);
  *length = static_cast<DWORD>(updated + finished);
  return TRUE;
}

BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binaryLength, DWORD flags, LPSTR text, DWORD* length) {
  if (flags != (CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF)) return Fail(ERROR_INVALID_PARAMETER);
  if (length == nullptr || (binary == nullptr && binaryLength != 0)) return Fail(ERROR_INVALID_PARAMETER);
  // Keeps the text length, with its NUL, within int.
  if (binaryLength > static_cast<DWORD>(INT_MAX) / 4 * 3 - 3) return Fail(ERROR_INVALID_PARAMETER);
  // 20 bytes make 7 groups of 4 characters, so 29 with the NUL; on success the length comes back
  // as 28.
  const DWORD needed = (binaryLength + 2) / 3 * 4 + 1;
  if (text == nullptr) {
    *length = needed;
    return TRUE;
  }
  if (*length < needed) {
    *length = needed;
    return Fail(ERROR_MORE_DATA);
  }
  // EVP_EncodeBlock writes 4 * ceil(n / 3) characters and a NUL, on one line.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), binary, static_cast<int>(binaryLength));
  if (written < 0) return Fail(NTE_FAIL);
  *length = static_cast<DWORD>(written);
  return TRUE;
}

// Decodes twice: the first pass checks the text and counts, the second stores. A bad character or
// a short buffer is thus found before anything is written to binary.
BOOL CryptStringToBinaryA(LPCSTR text, DWORD textLength, DWORD flags, BYTE* binary, DWORD* binaryLength, DWORD* skip,
                          DWORD* usedFlags) {
  if (flags != CRYPT_STRING_BASE64) return Fail(ERROR_INVALID_PARAMETER);
  if (text == nullptr || binaryLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::size_t length = textLength != 0 ? textLength : std::strlen(text);
  std::size_t count = 0;
  if (!DecodeBase64(text, length, nullptr, count)) return Fail(ERROR_INVALID_DATA);
  if (binary != nullptr) {
    if (*binaryLength < count) {
      *binaryLength = static_cast<DWORD>(count);
      return Fail(ERROR_MORE_DATA);
    }
    // The result needs no check, since the first pass accepted the same text.
    DecodeBase64(text, length, binary, count);
  }
  *binaryLength = static_cast<DWORD>(count);
  // No header is ever skipped in this format, so the data starts at 0.
  if (skip != nullptr) *skip = 0;
  if (usedFlags != nullptr) *usedFlags = CRYPT_STRING_BASE64;
  return TRUE;
}

void* SecureZeroMemory(void* data, std::size_t length) noexcept {
  OPENSSL_cleanse(data, length);
  return data;
}

// Returns its code directly and does not set the last error, unlike the calls above.
DWORD HmacSha1(const BYTE* key, DWORD keyLength, const BYTE* data, DWORD dataLength,
               std::array<BYTE, HMAC_SHA1_LENGTH>& digest) {
  if ((key == nullptr && keyLength != 0) || (data == nullptr && dataLength != 0)) return ERROR_INVALID_PARAMETER;
  // HMAC takes the key length as an int, but the data length as a size_t, so only the key needs
  // this limit.
  if (keyLength > static_cast<DWORD>(INT_MAX)) return NTE_BAD_LEN;
  // OpenSSL takes a null key as "keep the previous one": hand it an empty one.
  static const BYTE empty = 0;
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), key != nullptr ? key : &empty, static_cast<int>(keyLength), data != nullptr ? data : &empty,
           dataLength, digest.data(), &length) == nullptr ||
      length != HMAC_SHA1_LENGTH) {
    return NTE_FAIL;
  }
  return ERROR_SUCCESS;
}
