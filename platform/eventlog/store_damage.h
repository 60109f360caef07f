// Damage of the event log's store that SQLite's open does not report as such,
// found before a connection is opened on it (POSIX only; the store's own
// sources and their tests use it).
//
// A link at the store's file, its write-ahead log or its shared-memory index
// is never followed: whoever may write the directory could point it at any
// file, which the writer (a privileged process) would then write into. A
// header whose format bytes say what no store holds makes every write fail
// (a write version that is neither 1 nor 2 opens the store read-only, a
// schema format above 4 fails every statement with "unsupported file
// format"), with an error that is not SQLite's code for damage. The index
// checks SQLite's quick check leaves out are made within a time budget.
#pragma once

#include <chrono>
#include <string>

struct sqlite3;

namespace eventlog::store {

// Why the store at path is not opened at all ("" when it may be): a link or
// a file that is not a regular one at its file, its write-ahead log or its
// shared-memory index, or format bytes of its header no store has. A file
// that is missing or shorter than a header is left to SQLite.
std::string FileDamage(const std::string& path);

// What SQLite's check of every page finds wrong with the store ("" when
// nothing): the whole check, the indexes against the table included, when it
// ends within budget; otherwise the quick check of the pages alone. One line.
std::string CheckPages(sqlite3* db, std::chrono::milliseconds budget);

}  // namespace eventlog::store
