// Key containers of the machine key set on Windows: the values of container
// NAME are kept in %ProgramData%\ZOLTEventLogger\keys\NAME.key, encrypted with
// DPAPI for the machine (CRYPTPROTECT_LOCAL_MACHINE). Any process of the
// machine could decrypt such a blob, so the folder and the file carry a
// protected ACL that lets only SYSTEM and Administrators in.
//
// Decrypted, the blob is "ZKC1", the 42 passphrase characters and the 16 IV
// bytes; the entropy binds it to the container name, so a file copied over
// from another container does not open.
#include "platform/keys/keycontainer.h"

// After windows.h, which the header above brings in.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/keys/crypto.h"

namespace {

constexpr std::size_t MAX_NAME_LENGTH = 128;
// A blob of the 62 bytes is some 250 bytes; a bigger file is not one of ours.
constexpr DWORD MAX_CONTAINER_SIZE = 64 * 1024;

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view MAGIC = "ZKC1";
constexpr std::size_t PAYLOAD_LENGTH = 4 + KEY_CONTAINER_PASSPHRASE_LENGTH + KEY_CONTAINER_IV_LENGTH;

// Full control for SYSTEM and Administrators, inherited by what the folder
// holds; "P": nothing comes from the parent.
constexpr const WCHAR* PRIVATE_DACL = WIDE("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

void Wipe(std::string& s) noexcept {
  s.resize(s.capacity());
  SecureZeroMemory(s.data(), s.size());
  s.clear();
}

void Wipe(std::vector<BYTE>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  SecureZeroMemory(bytes.data(), bytes.size());
  bytes.clear();
}

// Wipes a buffer when the scope ends, on every path.
template <typename Buffer>
class CWipeOnExit {
 public:
  explicit CWipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
  ~CWipeOnExit() { Wipe(buffer_); }
  CWipeOnExit(const CWipeOnExit&) = delete;
  CWipeOnExit& operator=(const CWipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

class CFileHandle {
 public:
  explicit CFileHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~CFileHandle() { Close(); }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  HANDLE get() const noexcept { return handle_; }
  bool IsValid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  // Close now and report the result.
  bool Close() noexcept {
    const bool ok = !IsValid() || CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

// Memory that DPAPI and the SDDL conversion hand out, freed with LocalFree;
// a DPAPI result is zeroed first.
class CLocalMemory {
 public:
  CLocalMemory() = default;
  ~CLocalMemory() { Free(); }
  CLocalMemory(const CLocalMemory&) = delete;
  CLocalMemory& operator=(const CLocalMemory&) = delete;
  void Own(void* data, DWORD size) noexcept {
    Free();
    data_ = data;
    size_ = size;
  }
  void Free() noexcept {
    if (data_ == nullptr) return;
    SecureZeroMemory(data_, size_);
    LocalFree(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  void* data_ = nullptr;
  DWORD size_ = 0;
};

// Removes the temporary file unless it was renamed into place.
class CTempFile {
 public:
  explicit CTempFile(WString path) : path_(std::move(path)) {}
  ~CTempFile() {
    if (!kept_) DeleteFileW(path_.c_str());
  }
  CTempFile(const CTempFile&) = delete;
  CTempFile& operator=(const CTempFile&) = delete;
  const WString& path() const noexcept { return path_; }
  void Keep() noexcept { kept_ = true; }

 private:
  WString path_;
  bool kept_ = false;
};

DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

// A container name becomes a file name, so only plain characters are allowed.
bool CheckName(LPCWSTR name, std::string& narrow) {
  if (name == nullptr || *name == 0 || *name == '.') return false;
  for (LPCWSTR p = name; *p != 0; ++p) {
    const WCHAR c = *p;
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok || narrow.size() >= MAX_NAME_LENGTH) return false;
    narrow.push_back(static_cast<char>(c));
  }
  return true;
}

DWORD ProductFolder(WString& folder) {
  WCHAR path[MAX_PATH] = {};
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  if (FAILED(hr)) return HRESULT_CODE(hr) != 0 ? static_cast<DWORD>(HRESULT_CODE(hr)) : ERROR_PATH_NOT_FOUND;
  folder = path;
  folder += WIDE("\\ZOLTEventLogger");
  return ERROR_SUCCESS;
}

// The DPAPI entropy: the container's name under the product's, in lower case
// as the file system compares names.
std::string Entropy(const std::string& name) {
  std::string entropy = "ZOLTEventLogger key container ";
  for (char c : name) entropy.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return entropy;
}

DWORD OpenContainer(const WString& path, const std::string& name, std::string& passphrase,
                    std::array<BYTE, KEY_CONTAINER_IV_LENGTH>& iv) {
  CFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return NTE_BAD_KEYSET;
    // A folder in its place opens as "access denied".
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return NTE_KEYSET_ENTRY_BAD;
    }
    return error;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return NTE_KEYSET_ENTRY_BAD;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return LastErrorOr(ERROR_READ_FAULT);
  if (size.QuadPart > MAX_CONTAINER_SIZE) return NTE_KEYSET_ENTRY_BAD;

  std::vector<BYTE> blob(static_cast<std::size_t>(size.QuadPart));
  CWipeOnExit wipeBlob(blob);
  DWORD used = 0;
  while (used < blob.size()) {
    DWORD n = 0;
    if (!ReadFile(file.get(), blob.data() + used, static_cast<DWORD>(blob.size()) - used, &n, nullptr)) {
      return LastErrorOr(ERROR_READ_FAULT);
    }
    if (n == 0) break;
    used += n;
  }
  if (used != blob.size() || blob.empty()) return NTE_KEYSET_ENTRY_BAD;

  std::string entropy = Entropy(name);
  DATA_BLOB in{used, blob.data()};
  DATA_BLOB salt{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  CLocalMemory clear;
  if (!CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    const DWORD error = GetLastError();
    // Damaged, of another machine, or of another container.
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ? error : NTE_KEYSET_ENTRY_BAD;
  }
  clear.Own(out.pbData, out.cbData);
  const std::string_view payload(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (payload.size() != PAYLOAD_LENGTH || payload.substr(0, MAGIC.size()) != MAGIC) return NTE_KEYSET_ENTRY_BAD;
  const std::string_view value = payload.substr(MAGIC.size(), KEY_CONTAINER_PASSPHRASE_LENGTH);
  if (value.find_first_not_of(BASE64_ALPHABET) != std::string_view::npos) return NTE_KEYSET_ENTRY_BAD;
  passphrase.reserve(KEY_CONTAINER_PASSPHRASE_LENGTH);
  passphrase.assign(value);
  std::memcpy(iv.data(), out.pbData + MAGIC.size() + KEY_CONTAINER_PASSPHRASE_LENGTH, KEY_CONTAINER_IV_LENGTH);
  return ERROR_SUCCESS;
}

// Creates the product folder when missing (as ProgramData makes it) and the
// keys folder within, which gets the private ACL also when it exists: someone
// else may have made it first.
DWORD MakeKeysFolder(const WString& product, const WString& keys, SECURITY_ATTRIBUTES& security) {
  if (!CreateDirectoryW(product.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastErrorOr(ERROR_PATH_NOT_FOUND);
  }
  if (CreateDirectoryW(keys.c_str(), &security)) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) return error;
  const DWORD attributes = GetFileAttributesW(keys.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(security.lpSecurityDescriptor, &present, &dacl, &defaulted)) {
    return LastErrorOr(NTE_FAIL);
  }
  std::vector<WCHAR> path(keys.begin(), keys.end());
  path.push_back(0);
  return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                               nullptr);
}

DWORD WriteAll(HANDLE file, const BYTE* data, DWORD length) {
  DWORD used = 0;
  while (used < length) {
    DWORD n = 0;
    if (!WriteFile(file, data + used, length - used, &n, nullptr)) return LastErrorOr(ERROR_WRITE_FAULT);
    used += n;
  }
  return ERROR_SUCCESS;
}

DWORD CreateContainer(const WString& product, const WString& keys, const std::string& name, std::string& passphrase,
                      std::array<BYTE, KEY_CONTAINER_IV_LENGTH>& iv) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PRIVATE_DACL, SDDL_REVISION_1, &descriptor, nullptr)) {
    return LastErrorOr(NTE_FAIL);
  }
  CLocalMemory descriptorMemory;
  descriptorMemory.Own(descriptor, 0);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  DWORD rc = MakeKeysFolder(product, keys, security);
  if (rc != ERROR_SUCCESS) return rc;

  const WString path = keys + WIDE("\\") + WString(name.begin(), name.end()) + WIDE(".key");
  // Cheap early answer; the rename below is what decides a race.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return NTE_EXISTS;

  std::array<BYTE, KEY_CONTAINER_PASSPHRASE_LENGTH + KEY_CONTAINER_IV_LENGTH + 8> random{};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return NTE_FAIL;
  }
  std::string payload(MAGIC);
  payload.reserve(PAYLOAD_LENGTH);
  for (std::size_t i = 0; i < KEY_CONTAINER_PASSPHRASE_LENGTH; ++i) {
    // 256 is a multiple of 64, so the low six bits are uniform.
    payload.push_back(BASE64_ALPHABET[random[i] & 0x3F]);
  }
  payload.append(reinterpret_cast<const char*>(random.data() + KEY_CONTAINER_PASSPHRASE_LENGTH),
                 KEY_CONTAINER_IV_LENGTH);

  std::string entropy = Entropy(name);
  DATA_BLOB in{static_cast<DWORD>(payload.size()), reinterpret_cast<BYTE*>(payload.data())};
  DATA_BLOB salt{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  CLocalMemory blob;
  const WString description(name.begin(), name.end());
  if (!CryptProtectData(&in, description.c_str(), &salt, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    rc = LastErrorOr(NTE_FAIL);
  } else {
    blob.Own(out.pbData, out.cbData);
  }

  if (rc == ERROR_SUCCESS) {
    // The temporary name ends in random digits, so that two creators never share it.
    static constexpr std::string_view HEX = "0123456789abcdef";
    WString temp = keys + WIDE("\\.") + WString(name.begin(), name.end()) + WIDE(".");
    for (std::size_t i = random.size() - 8; i < random.size(); ++i) {
      temp.push_back(static_cast<WCHAR>(HEX[random[i] >> 4]));
      temp.push_back(static_cast<WCHAR>(HEX[random[i] & 0x0F]));
    }
    temp += WIDE(".tmp");
    CFileHandle file(
        CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
      rc = LastErrorOr(ERROR_WRITE_FAULT);
    } else {
      CTempFile tmp(temp);
      rc = WriteAll(file.get(), out.pbData, out.cbData);
      if (rc == ERROR_SUCCESS && !FlushFileBuffers(file.get())) rc = LastErrorOr(ERROR_WRITE_FAULT);
      if (!file.Close() && rc == ERROR_SUCCESS) rc = LastErrorOr(ERROR_WRITE_FAULT);
      // Without MOVEFILE_REPLACE_EXISTING the rename never replaces a file: of
      // two processes creating at once, exactly one wins and the other is told.
      if (rc == ERROR_SUCCESS) {
        if (MoveFileExW(tmp.path().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
          tmp.Keep();
        } else {
          const DWORD error = GetLastError();
          rc = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? NTE_EXISTS : error;
        }
      }
    }
  }
  if (rc == ERROR_SUCCESS) {
    passphrase.assign(payload, MAGIC.size(), KEY_CONTAINER_PASSPHRASE_LENGTH);
    std::memcpy(iv.data(), random.data() + KEY_CONTAINER_PASSPHRASE_LENGTH, KEY_CONTAINER_IV_LENGTH);
  }
  Wipe(payload);
  SecureZeroMemory(random.data(), random.size());
  return rc;
}

}  // namespace

void CKeyContainer::Release() noexcept {
  Wipe(passphrase_);
  SecureZeroMemory(iv_.data(), iv_.size());
  open_ = false;
}

DWORD AcquireKeyContainer(LPCWSTR name, DWORD flags, CKeyContainer& container) {
  container.Release();
  if ((flags & CRYPT_MACHINE_KEYSET) == 0) return ERROR_NOT_SUPPORTED;
  std::string narrowName;
  if (!CheckName(name, narrowName)) return NTE_BAD_KEYSET_PARAM;
  WString product;
  DWORD rc = ProductFolder(product);
  if (rc != ERROR_SUCCESS) return rc;
  const WString keys = product + WIDE("\\keys");

  rc = (flags & CRYPT_NEWKEYSET) != 0
           ? CreateContainer(product, keys, narrowName, container.passphrase_, container.iv_)
           : OpenContainer(keys + WIDE("\\") + WString(narrowName.begin(), narrowName.end()) + WIDE(".key"), narrowName,
                           container.passphrase_, container.iv_);
  if (rc != ERROR_SUCCESS) {
    container.Release();
    return rc;
  }
  container.open_ = true;
  return ERROR_SUCCESS;
}
