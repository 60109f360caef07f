// The registry (the system's own on Windows; declared here for Linux, where it
// is a stand-in): persistent keys under $ZOLT_PLATFORM_ROOT/registry/, shared by
// every process. Key and value names are compared without regard to case and
// keep the case they were created with. Results are Windows error codes
// (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or value, ...).
//
// On disk each key is a directory (its folded, encoded name) holding a file
// ".key" with the key's name and its values, one per line, so an administrator
// can read them; writers hold registry/.lock and replace ".key" atomically.
#pragma once

#include "platform/core/types.h"

#ifndef _WIN32

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// The one predefined root key of the stand-in.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000u;
constexpr DWORD REG_OPTION_VOLATILE = 0x00000001u;  // kept like a non-volatile key here

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr LSTATUS ERROR_KEY_DELETED = 1018;

// Opens subKey below key, creating it and every missing level above it. An
// empty subKey opens key itself; a subKey starting with "\" gives
// ERROR_BAD_PATHNAME. disposition (may be null) tells REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. The class, options and security attributes are not
// used.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES attributes, PHKEY result, DWORD* disposition);
// Opens an existing key: ERROR_FILE_NOT_FOUND when it (or a level above) is missing.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Stores a value (name null or empty: the key's default value) exactly as
// given: type and the dataSize bytes of data. Needs KEY_SET_VALUE access
// (ERROR_ACCESS_DENIED otherwise). A REG_SZ value's size counts its
// terminating null when the caller includes it, as on Windows.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);

// Reads a value: type (may be null) and data. With data null only the size is
// returned in *dataSize; with *dataSize too small, ERROR_MORE_DATA and the size
// needed. ERROR_FILE_NOT_FOUND for a missing value. Needs KEY_QUERY_VALUE access.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);

// Deletes subKey below key with its values. ERROR_FILE_NOT_FOUND when missing,
// ERROR_ACCESS_DENIED when it still has subkeys (as on Windows), and
// ERROR_INVALID_PARAMETER for an empty name.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Closes an opened key (closing HKEY_LOCAL_MACHINE is a no-op success).
// ERROR_INVALID_HANDLE for a key that is not open.
LSTATUS RegCloseKey(HKEY key);

#endif  // !_WIN32
