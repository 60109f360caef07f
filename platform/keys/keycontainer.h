// Key containers of the machine key set: where an installation keeps the secret
// values its password cipher needs, as the named containers of the CryptoAPI
// provider do on Windows. On Windows the values are kept protected by DPAPI
// at machine scope (keycontainer_win32.cpp); the file below is the Linux form.
//
// The container NAME is the file $ZOLT_PLATFORM_ROOT/keys/NAME (root default
// /var/lib/zolt-platform; directory keys mode 0700, file mode 0600). It is a
// text file an administrator can read and write:
//
//   # comment lines start with '#'; blank lines are ignored
//   passphrase=<42 characters of A-Z a-z 0-9 + />
//   iv=<32 hexadecimal digits: the 16-byte initialisation vector>
//
// Both keys must be present, once each; no other key is allowed; blanks around
// keys and values and a CR before the line end are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/core/types.h"

#ifdef _WIN32
#include <wincrypt.h>
#else

// Flags as CryptAcquireContextW takes them.
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008u;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020u;

// The container exists but its contents are not a valid key set.
constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001Au;

#endif  // _WIN32

constexpr std::size_t KEY_CONTAINER_PASSPHRASE_LENGTH = 42;
constexpr std::size_t KEY_CONTAINER_IV_LENGTH = 16;

// The values of one opened container. They are zeroed when released.
class CKeyContainer {
 public:
  CKeyContainer() = default;
  ~CKeyContainer() { Release(); }
  CKeyContainer(const CKeyContainer&) = delete;
  CKeyContainer& operator=(const CKeyContainer&) = delete;

  bool IsOpen() const noexcept { return open_; }
  // The passphrase (KEY_CONTAINER_PASSPHRASE_LENGTH characters) and the IV.
  const std::string& Passphrase() const noexcept { return passphrase_; }
  const std::array<BYTE, KEY_CONTAINER_IV_LENGTH>& Iv() const noexcept { return iv_; }

  // Zero the values and close.
  void Release() noexcept;

 private:
  friend DWORD AcquireKeyContainer(LPCWSTR name, DWORD flags, CKeyContainer& container);

  std::string passphrase_;
  std::array<BYTE, KEY_CONTAINER_IV_LENGTH> iv_{};
  bool open_ = false;
};

// Opens the named container of the machine key set into `container` (released
// first). Returns 0 or a Windows error code:
//   flags CRYPT_MACHINE_KEYSET: opens the container.
//     NTE_BAD_KEYSET        it does not exist
//     NTE_KEYSET_ENTRY_BAD  it exists but is malformed, or is not a regular file
//     ERROR_ACCESS_DENIED, ERROR_READ_FAULT, ...  it cannot be read
//   flags CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET: creates the container with a
//   random passphrase and IV from the system's CSPRNG, atomically (a complete
//   file appears or none), and opens it. It never replaces an existing one:
//     NTE_EXISTS            it exists already (also when another process has
//                           just created it; open that one)
//     ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ...  the
//                           directory or the file cannot be written
//     NTE_FAIL              the CSPRNG failed
//   NTE_BAD_KEYSET_PARAM    the name is empty, too long, or holds characters
//                           other than ASCII letters, digits, '.', '_' and '-'
//                           (or starts with '.')
//   ERROR_NOT_SUPPORTED     no CRYPT_MACHINE_KEYSET: there is no per-user key
//                           set on this platform
DWORD AcquireKeyContainer(LPCWSTR name, DWORD flags, CKeyContainer& container);
