// Damage of the event log's store found before SQLite opens it, and the
// bounded check of its pages (see store_damage.h).
#include "platform/eventlog/store_damage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace eventlog::store {

namespace {

std::string LinkDamage(const std::string& path) {
  static constexpr struct {
    const char* suffix;
    const char* what;
  } FILES[] = {{"", "its file"}, {"-wal", "its write-ahead log"}, {"-shm", "its shared-memory index"}};
  for (const auto& file : FILES) {
    struct stat st {};
    if (::lstat((path + file.suffix).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return std::string(file.what) + " is a symbolic link, which is not followed";
    if (!S_ISREG(st.st_mode)) return std::string(file.what) + " is not a regular file";
  }
  return {};
}

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string HeaderDamage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned char h[100] = {};
  ssize_t n = 0;
  while ((n = ::pread(fd, h, sizeof h, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // Not a database at all: SQLite says so, as damage.
  if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "SQLite format 3", 16) != 0) return {};
  auto byte = [&](int at, std::uint32_t value) {
    return "its header is damaged (the byte at " + std::to_string(at) + " reads " + std::to_string(value) + ")";
  };
  // The versions that write and read the file: 1 (rollback journal), 2 (WAL).
  for (int at : {18, 19}) {
    if (h[at] != 1 && h[at] != 2) return byte(at, h[at]);
  }
  // A file without a schema (its cookie 0) has neither format nor encoding;
  // with one, formats 1 to 4 and the encodings UTF-8, UTF-16le and UTF-16be.
  if (Be32(h + 40) == 0) return {};
  if (const std::uint32_t format = Be32(h + 44); format < 1 || format > 4) {
    return "its header is damaged (its schema format reads " + std::to_string(format) + ")";
  }
  if (const std::uint32_t encoding = Be32(h + 56); encoding < 1 || encoding > 3) {
    return "its header is damaged (its text encoding reads " + std::to_string(encoding) + ")";
  }
  return {};
}

// The first line of a check's result, "" for "ok"; SQLite's error when the
// check could not run, with interrupted set when the budget stopped it.
std::string RunCheck(sqlite3* db, const char* pragma, bool& interrupted) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  const int rc = sqlite3_step(stmt);
  std::string result;
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    result = text == nullptr ? std::string() : text;
    if (result == "ok") result.clear();
    // One line, without the heading of the only database checked.
    if (result.rfind("*** in database main ***\n", 0) == 0) result.erase(0, 25);
    for (char& c : result) c = c == '\n' ? ' ' : c;
  } else if (rc != SQLITE_DONE) {
    interrupted = (rc & 0xFF) == SQLITE_INTERRUPT;
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace

std::string FileDamage(const std::string& path) {
  std::string damage = LinkDamage(path);
  return damage.empty() ? HeaderDamage(path) : damage;
}

std::string CheckPages(sqlite3* db, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // Asked every thousand steps of the check's program: the index checks
  // take a few steps per row.
  auto overdue = [](void* end) {
    return std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point*>(end) ? 1 : 0;
  };
  sqlite3_progress_handler(db, 1000, overdue, const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  bool interrupted = false;
  std::string result = RunCheck(db, "PRAGMA integrity_check(1)", interrupted);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (!interrupted) return result;
  return RunCheck(db, "PRAGMA quick_check(1)", interrupted);
}

}  // namespace eventlog::store
