// The password cipher's decryption of any text (Base64, then AES-CBC with
// padding), and the round trip of any password: Decrypt(Encrypt(p)) == p.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/cipher.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CPasswordCipher cipher;
  std::string plain;
  if (!cipher.Decrypt(text, plain) && !plain.empty()) std::abort();
  WipeSecret(plain);

  std::string encrypted;
  if (!cipher.Encrypt(text, encrypted)) std::abort();
  if (encrypted.find_first_of("\r\n") != std::string::npos) std::abort();  // one line
  std::string decrypted;
  if (!cipher.Decrypt(encrypted, decrypted) || decrypted != text) std::abort();
  WipeSecret(decrypted);
  WipeSecret(encrypted);
  return 0;
}
