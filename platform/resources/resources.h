// The raw texts of the program's string table and message table, read exactly
// in the language asked for (no fallback to another). On Windows they are the
// executable's own STRINGTABLE and MESSAGETABLE resources; elsewhere the
// stand-in serves the tables its owner registers, since platform/ is built
// before the catalog that holds them.
#pragma once

#include <span>

#include "platform/core/types.h"

namespace resources {

// One text of a table in one language. The string table keeps its texts as
// stored (no terminator), the message table as the message compiler leaves
// them (inserts unexpanded, "\r\n" line ends).
struct TableText {
  DWORD id;
  LANGID language;
  const WCHAR* text;
};

// Gives the stand-in the tables it serves; the spans and texts must live as
// long as the program. A later call replaces the earlier tables. On Windows
// the tables are the module's resources and this does nothing.
void RegisterTables(std::span<const TableText> strings, std::span<const TableText> messages);

// The string-table text of id stored under exactly this language; false when
// there is none (an empty string counts as none, as for LoadString).
bool LoadStringResource(UINT id, LANGID language, WString& out);

// The message-table text of id stored under exactly this language; false when
// there is none.
bool LoadMessageResource(DWORD id, LANGID language, WString& out);

}  // namespace resources
