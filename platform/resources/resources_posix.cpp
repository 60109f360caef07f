// The stand-in for the program's resources: the tables the catalog registers,
// searched entry by entry (a few dozen each).
#include "platform/resources/resources.h"

#include <mutex>

namespace resources {
namespace {

// The mutex guards both spans, which only view the registered arrays, so a search never sees a
// span half replaced.
struct Tables {
  std::mutex mutex;
  std::span<const TableText> strings;
  std::span<const TableText> messages;
};

// Built on first use, so a call made during another file's static initialisation still finds it
// ready.
Tables& Registered() {
  static Tables tables;
  return tables;
}

// The member pointer picks the table, so it is read only under the lock. The first match wins; a
// miss leaves out untouched.
bool Find(std::span<const TableText> Tables::*table, DWORD id, LANGID language, WString& out) {
  Tables& tables = Registered();
  std::lock_guard lock(tables.mutex);
  for (const TableText& entry : tables.*table) {
    // A null or empty text does not end the search: a later entry with the same id and language
    // can still match.
    if (entry.id == id && entry.language == language && entry.text && *entry.text) {
      out = entry.text;
      return true;
    }
  }
  return false;
}

}  // namespace

void RegisterTables(std::span<const TableText> strings, std::span<const TableText> messages) {
  Tables& tables = Registered();
  // Held across both assignments, so no lookup runs between them.
  std::lock_guard lock(tables.mutex);
  tables.strings = strings;
  tables.messages = messages;
}

bool LoadStringResource(UINT id, LANGID language, WString& out) { return Find(&Tables::strings, id, language, out); }

bool LoadMessageResource(DWORD id, LANGID language, WString& out) { return Find(&Tables::messages, id, language, out); }

}  // namespace resources
