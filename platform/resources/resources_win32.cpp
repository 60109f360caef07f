// The executable's STRINGTABLE and MESSAGETABLE resources. The resource
// directory is walked by hand rather than through FindResourceEx, which for
// the neutral language (the string table's English) answers with the calling
// thread's language first and so could hand out the Japanese text.
#include "platform/resources/resources.h"

#include <windows.h>

#include <cstring>

namespace resources {
namespace {

// The entry with numeric id in a directory of the resource tree, or null.
const IMAGE_RESOURCE_DIRECTORY_ENTRY* FindEntry(const IMAGE_RESOURCE_DIRECTORY* directory, DWORD id) {
  const auto* entries = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY_ENTRY*>(directory + 1);
  // Named entries come first; the numbered ones follow.
  const DWORD first = directory->NumberOfNamedEntries;
  const DWORD end = first + directory->NumberOfIdEntries;
  for (DWORD i = first; i < end; ++i) {
    if (!(entries[i].Name & IMAGE_RESOURCE_NAME_IS_STRING) && (entries[i].Name & 0xFFFF) == id) return &entries[i];
  }
  return nullptr;
}

const IMAGE_RESOURCE_DIRECTORY* Subdirectory(const BYTE* root, const IMAGE_RESOURCE_DIRECTORY_ENTRY* entry) {
  if (!entry || !(entry->OffsetToData & IMAGE_RESOURCE_DATA_IS_DIRECTORY)) return nullptr;
  return reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(root +
                                                           (entry->OffsetToData & ~IMAGE_RESOURCE_DATA_IS_DIRECTORY));
}

// The bytes of resource type/name in exactly this language, from the
// executable's image; false when it has none.
bool FindResourceBytes(WORD type, WORD name, LANGID language, const BYTE*& data, DWORD& size) {
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  if (!base) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& section = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  if (section.VirtualAddress == 0 || section.Size == 0) return false;
  const BYTE* root = base + section.VirtualAddress;
  const auto* types = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(root);
  const IMAGE_RESOURCE_DIRECTORY* names = Subdirectory(root, FindEntry(types, type));
  if (!names) return false;
  const IMAGE_RESOURCE_DIRECTORY* languages = Subdirectory(root, FindEntry(names, name));
  if (!languages) return false;
  const IMAGE_RESOURCE_DIRECTORY_ENTRY* entry = FindEntry(languages, language);
  if (!entry || (entry->OffsetToData & IMAGE_RESOURCE_DATA_IS_DIRECTORY)) return false;
  const auto* leaf = reinterpret_cast<const IMAGE_RESOURCE_DATA_ENTRY*>(root + entry->OffsetToData);
  // The leaf's offset is relative to the image, not to the directory.
  data = base + leaf->OffsetToData;
  size = leaf->Size;
  return true;
}

WORD ReadWord(const BYTE* at) {
  WORD value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

DWORD ReadDword(const BYTE* at) {
  DWORD value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// UTF-16 code units copied out of the image (which need not align them).
WString CopyText(const BYTE* at, std::size_t units) {
  WString text(units, WCHAR{});
  std::memcpy(text.data(), at, units * sizeof(WCHAR));
  return text;
}

}  // namespace

void RegisterTables(std::span<const TableText>, std::span<const TableText>) {}

bool LoadStringResource(UINT id, LANGID language, WString& out) {
  // Strings come in blocks of 16, block n+1 holding ids 16n to 16n+15, each a
  // count of code units and the units, without terminator.
  if (id > 0xFFFF) return false;
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!FindResourceBytes(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(RT_STRING)), static_cast<WORD>(id / 16 + 1),
                         language, data, size)) {
    return false;
  }
  DWORD at = 0;
  for (UINT index = 0; index < 16; ++index) {
    if (at + sizeof(WORD) > size) return false;
    const WORD units = ReadWord(data + at);
    at += sizeof(WORD);
    if (at + units * sizeof(WCHAR) > size) return false;
    if (index == id % 16) {
      if (units == 0) return false;
      out = CopyText(data + at, units);
      return true;
    }
    at += units * sizeof(WCHAR);
  }
  return false;
}

bool LoadMessageResource(DWORD id, LANGID language, WString& out) {
  // MESSAGE_RESOURCE_DATA: a count of blocks, each a range of ids and the
  // offset of its first entry; an entry is its length (header included),
  // flags and the text, padded with NULs.
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!FindResourceBytes(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(RT_MESSAGETABLE)), 1, language, data, size)) {
    return false;
  }
  if (size < sizeof(DWORD)) return false;
  const DWORD blocks = ReadDword(data);
  for (DWORD b = 0; b < blocks; ++b) {
    const DWORD block = sizeof(DWORD) + b * 3 * sizeof(DWORD);
    if (block + 3 * sizeof(DWORD) > size) return false;
    const DWORD low = ReadDword(data + block);
    const DWORD high = ReadDword(data + block + 4);
    DWORD at = ReadDword(data + block + 8);
    if (id < low || id > high) continue;
    for (DWORD current = low;; ++current) {
      if (at + 2 * sizeof(WORD) > size) return false;
      const WORD length = ReadWord(data + at);
      const WORD flags = ReadWord(data + at + 2);
      if (length < 2 * sizeof(WORD) || at + length > size) return false;
      if (current == id) {
        // windmc -U stores UTF-16; an ANSI entry would need a code page guess.
        if (!(flags & MESSAGE_RESOURCE_UNICODE)) return false;
        const std::size_t units = (length - 2 * sizeof(WORD)) / sizeof(WCHAR);
        WString text = CopyText(data + at + 2 * sizeof(WORD), units);
        const auto end = text.find(WCHAR{});
        if (end != WString::npos) text.resize(end);
        if (text.empty()) return false;
        out = std::move(text);
        return true;
      }
      at += length;
    }
  }
  return false;
}

}  // namespace resources
