// The password cipher: turns the controller password into the one-line Base64
// text stored in server.yml and back.
//
// AES-256-CBC with PKCS#7 padding; the key is the first 32 bytes of SHA-512 over
// the installation passphrase, the IV is the installation's fixed 16-byte vector.
// Both values are settings of the installation, kept in the key container
// "ZOLTEventLogger" of the machine key set (platform/keys/keycontainer.h); the first
// use on a machine creates that container with random values. Nothing here is
// built into the program.
//
// An object is used by one caller, on one thread, for a few operations. After a
// false result, lastError() holds the Windows error code of the failed step.
// No operation logs or prints anything: the callers report failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/types.h"

// Name of the key container that holds the installation passphrase and IV.
inline constexpr const WCHAR* PASSWORD_CIPHER_CONTAINER = WIDE("ZOLTEventLogger");

class CPasswordCipher {
 public:
  // Builds an uninitialised cipher; the first operation that needs the key opens
  // (or creates) the key container and derives the key.
  CPasswordCipher() noexcept;
  // Releases the key and the container's copy of the passphrase and IV, zeroed.
  ~CPasswordCipher();

  CPasswordCipher(const CPasswordCipher&) = delete;
  CPasswordCipher& operator=(const CPasswordCipher&) = delete;

  // Encrypts the bytes of the narrow password text into its Base64 text (one
  // line, no line break). The output is emptied first and stays empty on
  // failure. The empty password gives the empty text without touching the key.
  bool Encrypt(const std::string& plain, std::string& output);
  // Same for a null-terminated text (nullptr counts as empty); the temporary copy
  // is zeroed before it is released.
  bool Encrypt(const char* plain, std::string& output);
  // The raw cipher step: AES-256-CBC with PKCS#7 padding of length bytes. The
  // output is emptied first; length 0 gives no bytes and true.
  bool EncryptBytes(const BYTE* plain, DWORD length, std::vector<BYTE>& output);
  // Decodes the Base64 text and decrypts it into the clear password. The output
  // is emptied first and stays empty on failure. The empty text gives the empty
  // password without touching the key.
  bool Decrypt(const std::string& text, std::string& output);

  // Windows error code of the last failed step, 0 when none:
  //   ERROR_INVALID_DATA    the text is not Base64
  //   NTE_BAD_DATA          the cipher bytes do not decrypt (length not a multiple
  //                         of 16, or padding that does not check out: another
  //                         passphrase or IV)
  //   NTE_KEYSET_ENTRY_BAD  the key container exists but is malformed
  //   other codes           the key container cannot be read or created
  //                         (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ...), or
  //                         the crypto library failed (NTE_FAIL, NTE_NO_MEMORY,
  //                         NTE_BAD_LEN)
  DWORD lastError() const noexcept { return lastError_; }

 private:
  struct CState;  // the container's values and the derived key, zeroed on release

  bool Initialize();

  std::unique_ptr<CState> state_;
  DWORD lastError_ = 0;
  bool initialized_ = false;
};

// Overwrite the whole storage of a text or byte buffer that held a secret (clear
// password, cipher bytes, key material) with zeros, then empty it. For callers
// that receive the cipher's outputs.
void WipeSecret(std::string& secret) noexcept;
void WipeSecret(std::vector<BYTE>& secret) noexcept;
