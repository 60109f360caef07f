// The Application and System event logs on SQLite, one store each. One row per event; WAL mode with a busy
// timeout, so that the service, other writers and the viewer share the file
// without lock errors. Each ReportEventW, and each batch of ReportEvents, is
// one transaction: once it returns TRUE its events survive a crash of the
// writing process (synchronous=NORMAL syncs the write-ahead log at
// checkpoints, not at every commit); a batch's commit is also synced, so it
// survives a power loss.
#include "platform/eventlog/eventlog.h"

#include "platform/eventlog/store_damage.h"
#include "platform/eventlog/store_query.h"
#include "platform/registry/registry.h"
#include "platform/text/codepage.h"
#include "platform/text/escape.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;
// The store's files and folder, whatever the umask: its writers and the
// group of its readers (SQLite gives the write-ahead log and its index the
// mode of the database).
constexpr mode_t STORE_FILE_MODE = 0640;
constexpr mode_t STORE_DIR_MODE = 0750;
// The first open's check of every page and index stops its index part here
// (the page part, which SQLite does in one go, always ends).
constexpr std::chrono::milliseconds CHECK_BUDGET{3000};
constexpr DWORD ERROR_BUSY_CODE = 170;
constexpr DWORD ERROR_EVENTLOG_FILE_CORRUPT_CODE = 1500;
// The store was set aside by another writer as a write began: the next one
// goes to the store that took its place.
constexpr DWORD ERROR_EVENTLOG_FILE_CHANGED_CODE = 1503;
// The log is at its maximum size and none of its events may be overwritten.
constexpr DWORD ERROR_LOG_FILE_FULL_CODE = 1502;

// The log a source writes to: the service control manager's own source is a
// System source, as on Windows; every other one writes to Application.
const char* LogOfSource(const std::string& source) {
  return source == eventlog::SCM_SOURCE ? eventlog::SYSTEM_LOG : eventlog::APPLICATION_LOG;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

DWORD WinErrorOfSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY_CODE;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return ERROR_PATH_NOT_FOUND;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_EVENTLOG_FILE_CORRUPT_CODE;
    default:
      return ERROR_WRITE_FAULT;
  }
}

DWORD WinErrorOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// Before the library's first use: no memory statistics, which nothing reads
// and which take a global lock on every allocation. Too late (another part of
// the process used SQLite first) only keeps them.
void ConfigureSqlite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

std::string PlatformRoot() {
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  if (root == nullptr || *root == '\0') return "/var/lib/zolt-platform";
  return root;
}

// mkdir -p, the last level made with leafMode and those above it with 0755,
// whatever the umask; returns 0 or the errno of the first level that could
// not be made.
int MakeDirectories(const std::string& path, mode_t leafMode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    const mode_t mode = next == path.size() ? leafMode : 0755;
    if (::mkdir(partial.c_str(), mode) == 0) {
      ::chmod(partial.c_str(), mode);
    } else if (errno != EEXIST) {
      return errno;
    }
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
void AppendUtf8(std::string& out, std::u16string_view text) {
  std::string utf8;
  WideToMultiByte(CP_UTF8, 0, text, utf8);
  out += utf8;
}

std::string Utf8Of(const char16_t* text) {
  std::string out;
  if (text != nullptr) AppendUtf8(out, std::u16string_view(text));
  return out;
}

void AppendUtf8Code(std::string& out, char32_t c) {
  std::u16string tmp;
  if (c >= 0x10000) {
    tmp.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    tmp.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    tmp.push_back(static_cast<char16_t>(c));
  }
  AppendUtf8(out, tmp);
}

bool ParseHex4(std::string_view s, std::size_t pos, char32_t& value) {
  if (pos + 4 > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char ch = s[i];
    value <<= 4;
    if (ch >= '0' && ch <= '9') {
      value |= static_cast<char32_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      value |= static_cast<char32_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      value |= static_cast<char32_t>(ch - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// Reads a JSON array of strings; false when the text is not one.
bool ParseJsonStrings(std::string_view s, std::vector<std::string>& out) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  skipSpace();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skipSpace();
  if (i < s.size() && s[i] == ']') return true;
  for (;;) {
    skipSpace();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    std::string value;
    for (;;) {
      if (i >= s.size()) return false;
      char ch = s[i++];
      if (ch == '"') break;
      if (ch != '\\') {
        value.push_back(ch);
        continue;
      }
      if (i >= s.size()) return false;
      char esc = s[i++];
      switch (esc) {
        case '"':
        case '\\':
        case '/':
          value.push_back(esc);
          break;
        case 'b':
          value.push_back('\b');
          break;
        case 'f':
          value.push_back('\f');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'u': {
          char32_t c = 0;
          if (!ParseHex4(s, i, c)) return false;
          i += 4;
          if (c >= 0xD800 && c <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            char32_t low = 0;
            if (ParseHex4(s, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          AppendUtf8Code(value, c);
          break;
        }
        default:
          return false;
      }
    }
    out.push_back(std::move(value));
    skipSpace();
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == ']') return true;
    return false;
  }
}

const std::string& ComputerName() {
  static const std::string name = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string("localhost");
    return std::string(buf);
  }();
  return name;
}

// Runs a statement that needs no parameters, retrying while the store is busy
// beyond the busy handler (changing the journal mode takes no busy handler).
int ExecRetrying(sqlite3* db, const char* sql) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

constexpr const char* SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS events ("
    // Rows go oldest first and the newest always stays, so the rowid keeps
    // rising and is never reused.
    " record_number INTEGER PRIMARY KEY,"
    " time_generated INTEGER NOT NULL,"     // seconds since 1970 UTC
    " time_generated_us INTEGER NOT NULL,"  // microseconds since 1970 UTC
    " log_name TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " event_type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"  // 32-bit, unsigned
    " computer_name TEXT NOT NULL,"
    " user_sid BLOB,"
    " num_strings INTEGER NOT NULL,"
    " strings TEXT NOT NULL,"  // JSON array of UTF-8 strings, in order
    " data BLOB NOT NULL);"
    // The reader's filters by time and by code answer from these, in time
    // that depends on what they find, not on the size of the log.
    "CREATE INDEX IF NOT EXISTS events_time ON events (time_generated);"
    "CREATE INDEX IF NOT EXISTS events_code ON events ((event_id & 65535));"
    // The newest event of each series (see SeriesOf), which overwriting keeps.
    "CREATE TABLE IF NOT EXISTS series (source TEXT NOT NULL, tag BLOB NOT NULL,"
    " record_number INTEGER NOT NULL, PRIMARY KEY (source, tag)) WITHOUT ROWID";

// Rows are inserted in groups of this many with one statement, as a batch's
// cost is mostly per statement run rather than per byte; the rest of a batch
// goes in one by one.
constexpr int GROUP_ROWS = 16;
// The parameters: ?1 to ?3 the log, source and computer (the same for every
// row of a handle, bound once), then ROW_PARAMETERS for each row.
constexpr int ROW_PARAMETERS = 9;

// The insert of `rows` rows.
std::string InsertSql(int rows) {
  std::string sql =
      "INSERT INTO events (time_generated, time_generated_us, log_name, source, event_type, category, event_id,"
      " computer_name, user_sid, num_strings, strings, data) VALUES ";
  for (int r = 0; r < rows; ++r) {
    const int p = 4 + r * ROW_PARAMETERS;
    if (r > 0) sql += ", ";
    sql += "(?" + std::to_string(p) + ", ?" + std::to_string(p + 1) + ", ?1, ?2, ?" + std::to_string(p + 2) + ", ?" +
           std::to_string(p + 3) + ", ?" + std::to_string(p + 4) + ", ?3, ?" + std::to_string(p + 5) + ", ?" +
           std::to_string(p + 6) + ", ?" + std::to_string(p + 7) + ", ?" + std::to_string(p + 8) + ")";
  }
  return sql;
}

// The file a connection was opened on, told apart from one put in its place.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The file itself: a link there is told by its own number, never followed.
bool IdOfPath(const std::string& path, FileId& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// One row as it is bound: the event's values, its strings as JSON and its
// raw data copied, so that the supplier may reuse its buffers at once.
struct StagedRow {
  std::int64_t seconds = 0;
  std::int64_t us = 0;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::string sid;  // empty: no user
  WORD numStrings = 0;
  std::string json;
  std::string data;
};

struct EventSource {
  ~EventSource() {
    // The last connection to close copies the write-ahead log into the
    // database; with this limit it then also empties the log, so that the
    // next opener has nothing to read back. Set only now: during a batch the
    // log is reused in place, which is faster than truncating it.
    if (db) sqlite3_exec(db.get(), "PRAGMA journal_size_limit=0", nullptr, nullptr, nullptr);
  }

  std::mutex mutex;
  std::string source;
  // The rows being bound (used under the mutex), their buffers reused.
  StagedRow rows[GROUP_ROWS];
  const char* logName = eventlog::APPLICATION_LOG;
  DbPtr db;
  StmtPtr insert;       // one row
  StmtPtr insertGroup;  // GROUP_ROWS rows; prepared for the first batch that fills a group
  // The record number of this handle's newest successful write (0: none yet).
  std::int64_t lastRecord = 0;
  // The events that making room for its batches overwrote, of those numbered
  // above watchAfter (unset: from its first batch's first event on).
  std::optional<std::int64_t> watchAfter;
  std::uint64_t overwritten = 0;
  // The file db is open on: a store set aside since is followed to the new one.
  FileId file;
  // The log's size and retention, as the registry said when the handle opened.
  eventlog::LogLimits limits;
};

// The open handles. A handle is the address of its EventSource; only addresses
// found here are used, so a stale or foreign handle fails instead of crashing.
std::mutex registryMutex;
std::uint64_t registrations = 0;
// Events this process has written, for the service's health figures.
std::atomic<std::uint64_t> writtenEvents{0};
std::unordered_map<void*, std::shared_ptr<EventSource>>& Registry() {
  static std::unordered_map<void*, std::shared_ptr<EventSource>> registry;
  return registry;
}

std::shared_ptr<EventSource> FindSource(HANDLE handle) {
  std::lock_guard lock(registryMutex);
  auto it = Registry().find(handle);
  if (it == Registry().end()) return nullptr;
  return it->second;
}

// ---- Damage --------------------------------------------------------------
//
// A store that cannot be read back whole is damaged. That is found when a
// process first opens the store for writing (a check that reads the whole
// file once) and whenever SQLite reports it. The damaged file is then set
// aside under a name that says so, and a new store takes its place, made
// whole before it is there: the rows that could still be read from the
// damaged file, with their record numbers, and an error event of the store's
// own source that names the damaged file and what was saved. A write that
// meets the damage fails, so its events are never counted as written into a
// file that cannot give them back.

// Why a file without the events table is damage: a store is made whole
// before it is put in place, so it always has one.
constexpr const char* NO_TABLE = "it holds no table of events";

bool IsDamage(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

std::string StoreDir() { return PlatformRoot() + "/eventlog"; }
std::string StoreFileOf(const std::string& logName) { return StoreDir() + "/" + logName + ".db"; }

// The writers of a log agree through a lock on LOG.lock beside the store:
// shared while one opens the store (so that the file it records is the one
// it opened), exclusive while one makes the store or sets it aside. Readers
// take none. Without the file (a directory it cannot be made in), nothing is
// locked: such a process cannot write the store either.
class StoreLock {
 public:
  explicit StoreLock(const std::string& logName) {
    const std::string path = StoreDir() + "/" + logName + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, STORE_FILE_MODE);
    if (fd_ >= 0) {
      ::fchmod(fd_, STORE_FILE_MODE);
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  void Shared() { Take(LOCK_SH); }
  void Exclusive() { Take(LOCK_EX); }
  void Release() { Take(LOCK_UN); }

 private:
  void Take(int operation) {
    if (fd_ < 0) return;
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
  int fd_ = -1;
};

// The highest record number this process knows a log to have reached, so
// that a new store goes on above it even when the newest rows were lost.
std::mutex highestMutex;
std::unordered_map<std::string, std::int64_t> highestRecords;

void NoteRecord(const std::string& logName, std::int64_t record) {
  std::lock_guard lock(highestMutex);
  std::int64_t& highest = highestRecords[logName];
  highest = std::max(highest, record);
}

std::int64_t HighestRecord(const std::string& logName) {
  std::lock_guard lock(highestMutex);
  auto it = highestRecords.find(logName);
  return it == highestRecords.end() ? 0 : it->second;
}

// ---- The log's size -------------------------------------------------------
//
// A log has a maximum size (the registry value MaxSize of its key, in bytes;
// 20 MB when it is not set) and, once there, overwrites its oldest events as
// its Retention value says: 0 as needed (the default), RETENTION_NEVER never
// (a write then fails, the log is full), any other number only events older
// than that many seconds. Overwriting never takes the newest event of a
// series: an event whose raw data begins with a tag line and a key line (see
// SeriesOf) belongs to the series they name, so that a writer that marks its
// events so can always find the newest one it wrote.

WString LogKeyOf(const std::string& logName) {
  WString key = WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\");
  for (char c : logName) key += static_cast<WCHAR>(static_cast<unsigned char>(c));
  return key;
}

// A REG_DWORD value of the log's key, when it is there and one.
std::optional<DWORD> LogValue(const std::string& logName, const WCHAR* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LogKeyOf(logName).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return value;
}

eventlog::LogLimits LimitsOf(const std::string& logName) {
  eventlog::LogLimits limits;
  if (const auto size = LogValue(logName, WIDE("MaxSize"))) {
    limits.maxSize = std::max<std::uint64_t>(*size, eventlog::MIN_MAX_SIZE);
    limits.maxSizeSet = true;
  }
  if (const auto retention = LogValue(logName, WIDE("Retention"))) limits.retention = *retention;
  return limits;
}

// The series of an event, from its raw data: a tag line of 1 to 64 capital
// letters, digits and '-', and a key line of at most 1024 bytes, each ending
// in a line feed; the two lines name it. Empty: none.
std::string_view SeriesOf(std::string_view data) {
  std::size_t tag = 0;
  while (tag < data.size() && tag < 65 &&
         ((data[tag] >= 'A' && data[tag] <= 'Z') || (data[tag] >= '0' && data[tag] <= '9') || data[tag] == '-')) {
    ++tag;
  }
  if (tag == 0 || tag > 64 || tag >= data.size() || data[tag] != '\n') return {};
  const std::size_t end = data.find('\n', tag + 1);
  if (end == std::string_view::npos || end - tag - 1 > 1024) return {};
  return data.substr(0, end + 1);
}

// (Source, series) -> the record number of its newest event.
using SeriesMap = std::map<std::pair<std::string, std::string>, std::int64_t>;

// The series of a source whose newest events are kept, the most recent ones:
// a writer that names a new series with every event cannot hold the log
// above its maximum.
constexpr int SERIES_PER_SOURCE = 256;

// Records the newest event of each series in the series table (a newer one
// stays). SQLite's result.
int RecordSeries(sqlite3* db, const SeriesMap& series) {
  if (series.empty()) return SQLITE_OK;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "INSERT INTO series (source, tag, record_number) VALUES (?1, ?2, ?3)"
                              " ON CONFLICT (source, tag) DO UPDATE SET record_number = excluded.record_number"
                              " WHERE excluded.record_number > record_number",
                              -1, &raw, nullptr);
  StmtPtr upsert(raw);
  if (rc != SQLITE_OK) return rc;
  for (const auto& [name, record] : series) {
    sqlite3_bind_text(raw, 1, name.first.data(), static_cast<int>(name.first.size()), SQLITE_STATIC);
    sqlite3_bind_blob(raw, 2, name.second.data(), static_cast<int>(name.second.size()), SQLITE_STATIC);
    sqlite3_bind_int64(raw, 3, record);
    rc = sqlite3_step(raw);
    sqlite3_reset(raw);
    if (rc != SQLITE_DONE) return rc;
  }
  rc = sqlite3_prepare_v2(db,
                          "DELETE FROM series WHERE source = ?1 AND record_number NOT IN (SELECT record_number FROM"
                          " series WHERE source = ?1 ORDER BY record_number DESC LIMIT ?2)",
                          -1, &raw, nullptr);
  StmtPtr prune(raw);
  if (rc != SQLITE_OK) return rc;
  const std::string* done = nullptr;
  for (const auto& [name, record] : series) {
    if (done != nullptr && *done == name.first) continue;
    done = &name.first;
    sqlite3_bind_text(raw, 1, name.first.data(), static_cast<int>(name.first.size()), SQLITE_STATIC);
    sqlite3_bind_int(raw, 2, SERIES_PER_SOURCE);
    rc = sqlite3_step(raw);
    sqlite3_reset(raw);
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

std::int64_t PragmaValue(sqlite3* db, const char* pragma) {
  sqlite3_stmt* raw = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, pragma, -1, &raw, nullptr) == SQLITE_OK && sqlite3_step(raw) == SQLITE_ROW) {
    value = sqlite3_column_int64(raw, 0);
  }
  sqlite3_finalize(raw);
  return value;
}

// Makes room in the log, inside the writer's transaction, for about a
// sixteenth of its size or at least a few pages more: when the file is at its
// maximum size and its free pages run short, its oldest events go (not the
// newest of a series, nor with a retention those younger than it, nor the
// newest event of all, so that record numbers keep rising), the older rows
// of the batch being written among them: a batch larger than the log keeps
// the log near its maximum while it is written, and the pages its older rows
// leave are taken again by its newer ones. A file above its maximum (a
// maximum lowered since) is cut back to it. 0, or, when more rows are to
// come and the retention keeps what is left, ERROR_LOG_FILE_FULL_CODE. The
// events it takes that are numbered above watchAfter are added to overwritten.
DWORD MakeRoom(sqlite3* db, const eventlog::LogLimits& limits, bool more,
               std::int64_t watchAfter = std::numeric_limits<std::int64_t>::max(),
               std::uint64_t* overwritten = nullptr) {
  // Far from the maximum, the file and its write-ahead log together say so
  // (they hold at least every page of the store) without a query.
  if (const char* name = sqlite3_db_filename(db, "main"); name != nullptr && *name != '\0') {
    struct stat file {};
    struct stat wal {};
    if (::stat(name, &file) == 0 && ::stat((std::string(name) + "-wal").c_str(), &wal) == 0 &&
        static_cast<std::uint64_t>(file.st_size) + static_cast<std::uint64_t>(wal.st_size) < limits.maxSize / 2) {
      return 0;
    }
  }
  const std::int64_t pageSize = PragmaValue(db, "PRAGMA page_size");
  if (pageSize <= 0) return ERROR_WRITE_FAULT;
  const std::int64_t maxPages = static_cast<std::int64_t>(limits.maxSize) / pageSize;
  const std::int64_t slack = std::max<std::int64_t>(4, maxPages / 32);
  std::int64_t pages = PragmaValue(db, "PRAGMA page_count");
  std::int64_t room = maxPages - pages + PragmaValue(db, "PRAGMA freelist_count");
  if (pages <= maxPages && room >= slack) return 0;
  if (limits.retention != eventlog::RETENTION_NEVER) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "DELETE FROM events WHERE record_number IN (SELECT record_number FROM events"
                                " WHERE record_number < (SELECT max(record_number) FROM events)"
                                " AND record_number NOT IN (SELECT record_number FROM series)"
                                " AND (?1 IS NULL OR time_generated < ?1) ORDER BY record_number LIMIT 256)"
                                " RETURNING record_number",
                                -1, &raw, nullptr);
    StmtPtr erase(raw);
    if (rc != SQLITE_OK) return WinErrorOfSqlite(rc);
    if (limits.retention != 0) sqlite3_bind_int64(raw, 1, std::time(nullptr) - std::int64_t{limits.retention});
    while (room < 2 * slack) {
      std::size_t taken = 0;
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        ++taken;
        if (overwritten != nullptr && sqlite3_column_int64(raw, 0) > watchAfter) ++*overwritten;
      }
      sqlite3_reset(raw);
      if (rc != SQLITE_DONE) return WinErrorOfSqlite(rc);
      if (taken == 0) break;
      room = maxPages - pages + PragmaValue(db, "PRAGMA freelist_count");
    }
  }
  // A file above its maximum gives back its free pages where it can (a store
  // made for it can; one older is made so when it is next opened).
  if (pages > maxPages && PragmaValue(db, "PRAGMA auto_vacuum") == 2) {
    const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(pages - maxPages) + ")";
    if (int rc = sqlite3_exec(db, vacuum.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      return WinErrorOfSqlite(rc);
    }
    pages = PragmaValue(db, "PRAGMA page_count");
  }
  return room > 0 || !more || limits.retention == 0 ? 0 : ERROR_LOG_FILE_FULL_CODE;
}

// What a writer does to a store the first time this process opens it, after
// its check: the indexes and series of a store made before they were, and a
// store above its maximum size brought back to it (once made able to give
// back pages, which rewrites it). SQLite's result; a store left as it is on
// failure works all the same.
int Settle(sqlite3* db, const eventlog::LogLimits& limits, const SeriesMap& series) {
  const std::string schema = std::string("BEGIN IMMEDIATE; ") + SCHEMA_SQL;
  int rc = ExecRetrying(db, schema.c_str());
  if (rc == SQLITE_OK) rc = RecordSeries(db, series);
  const std::int64_t pageSize = PragmaValue(db, "PRAGMA page_size");
  const bool over =
      pageSize > 0 && PragmaValue(db, "PRAGMA page_count") > static_cast<std::int64_t>(limits.maxSize) / pageSize;
  if (rc == SQLITE_OK && over) rc = MakeRoom(db, limits, false) == 0 ? SQLITE_OK : SQLITE_FULL;
  if (rc != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
  }
  if ((rc = ExecRetrying(db, "COMMIT")) != SQLITE_OK) return rc;
  if (over && PragmaValue(db, "PRAGMA auto_vacuum") != 2) {
    rc = ExecRetrying(db, "PRAGMA auto_vacuum=INCREMENTAL");
    if (rc == SQLITE_OK) rc = ExecRetrying(db, "VACUUM");
  }
  return rc;
}

// What is wrong with the store, or "" when it reads back whole: SQLite's
// check of every page, then every row as the reader takes it. Both in one
// read transaction, each reading the file once. The series of the rows go
// into series, when given.
std::string CheckStore(sqlite3* db, SeriesMap* series = nullptr) {
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{db};
  if (std::string result = eventlog::store::CheckPages(db, CHECK_BUDGET); !result.empty()) return result;
  sqlite3_stmt* raw = nullptr;
  int rc = SQLITE_OK;
  if (sqlite3_prepare_v2(db, "SELECT record_number, strings, source, substr(data, 1, 1100) FROM events", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  StmtPtr rows(raw);
  std::vector<std::string> strings;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::int64_t record = sqlite3_column_int64(raw, 0);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    strings.clear();
    if (text == nullptr ||
        !ParseJsonStrings(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1))), strings)) {
      return "the strings of record " + std::to_string(record) + " are damaged";
    }
    if (series == nullptr) continue;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(raw, 3));
    const std::string_view name =
        SeriesOf(std::string_view(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(raw, 3))));
    if (name.empty()) continue;
    const auto* source = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
    (*series)[{source == nullptr ? std::string() : source, std::string(name)}] = record;
  }
  return rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
}

// The stores this process found whole: each is checked once. A store is told
// by its file and by the number it was given at random when it was made (in
// its header), since a file system may give a new file the number of one
// removed.
struct CheckedStore {
  FileId file;
  std::int64_t tag = 0;
  bool operator==(const CheckedStore&) const = default;
};
std::mutex checkedMutex;
std::vector<CheckedStore> checkedStores;

std::int64_t TagOf(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  std::int64_t tag = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &raw, nullptr) == SQLITE_OK &&
      sqlite3_step(raw) == SQLITE_ROW) {
    tag = sqlite3_column_int64(raw, 0);
  }
  sqlite3_finalize(raw);
  return tag;
}

bool WasChecked(const CheckedStore& store) {
  std::lock_guard lock(checkedMutex);
  return std::find(checkedStores.begin(), checkedStores.end(), store) != checkedStores.end();
}

void MarkChecked(const CheckedStore& store) {
  std::lock_guard lock(checkedMutex);
  if (std::find(checkedStores.begin(), checkedStores.end(), store) == checkedStores.end()) {
    checkedStores.push_back(store);
  }
}

// ---- The rows that can still be read of a damaged file -------------------
//
// The file is read page by page, without its b-tree: every page that is a
// leaf of a table gives the rows on it that have the shape of an event of the
// log, so that a page overwritten, a file cut short or a first page destroyed
// costs only the rows that were on what was lost. A page's newest committed
// copy in the write-ahead log stands for it. Pages a deletion freed hold no
// rows (they are zeroed as they are freed).

struct SalvagedRow {
  std::int64_t record = 0;
  std::int64_t seconds = 0;
  std::int64_t us = 0;
  std::string logName;
  std::string source;
  std::int64_t type = 0;
  std::int64_t category = 0;
  std::int64_t eventId = 0;
  std::string computer;
  std::optional<std::string> sid;
  std::int64_t numStrings = 0;
  std::string strings;  // the JSON array as stored
  std::string data;
};

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t Le32(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t Be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// A varint of SQLite's file format at p, not reading at or past end: its
// length in bytes, 0 when it does not end before end.
std::size_t ReadVarint(const unsigned char* p, const unsigned char* end, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      value = (value << 8) | p[i];
      return 9;
    }
    value = (value << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class DamagedFile {
 public:
  explicit DamagedFile(const std::string& path)
      // A link is not read through: it was set aside for being one.
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)),
        walFd_(::open((path + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    std::string header;
    if (fd_ >= 0 && size_ >= 100 && ReadAt(fd_, 0, 100, header) &&
        header.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0) {
      const auto* h = reinterpret_cast<const unsigned char*>(header.data());
      const std::uint32_t size = Be16(h + 16) == 1 ? 65536 : Be16(h + 16);
      if (ValidPageSize(size)) headerPageSize_ = size;
      reserved_ = h[20];
    }
    ReadWal();
  }
  ~DamagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (walFd_ >= 0) ::close(walFd_);
  }
  DamagedFile(const DamagedFile&) = delete;
  DamagedFile& operator=(const DamagedFile&) = delete;

  static bool ValidPageSize(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

  // The page size the file says it has (its header, or its write-ahead log's),
  // 0 when neither says.
  std::uint32_t StatedPageSize() const { return headerPageSize_ != 0 ? headerPageSize_ : walPageSize_; }
  std::uint32_t Reserved() const { return headerPageSize_ != 0 ? reserved_ : 0; }

  // The last page there is in the file or the write-ahead log, for a page size.
  std::uint32_t PageCount(std::uint32_t pageSize) const {
    std::uint64_t count = size_ / pageSize;
    if (pageSize == walPageSize_ && !frames_.empty()) count = std::max<std::uint64_t>(count, frames_.rbegin()->first);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFEu));
  }

  // Page pgno (from 1) whole, false when it is not there.
  bool Page(std::uint32_t pgno, std::uint32_t pageSize, std::string& out) const {
    if (pageSize == walPageSize_) {
      auto it = frames_.find(pgno);
      if (it != frames_.end()) return ReadAt(walFd_, it->second, pageSize, out);
    }
    if (fd_ < 0 || pgno == 0 || std::uint64_t{pgno} * pageSize > size_) return false;
    return ReadAt(fd_, std::uint64_t{pgno - 1} * pageSize, pageSize, out);
  }

 private:
  // The frames of the write-ahead log up to its last commit that holds
  // together (salts and running checksums), the newest copy of each page.
  void ReadWal() {
    std::string header;
    if (walFd_ < 0 || !ReadAt(walFd_, 0, 32, header)) return;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const std::uint32_t magic = Be32(h);
    if (magic != 0x377f0682u && magic != 0x377f0683u) return;
    const bool bigEndian = magic == 0x377f0683u;
    const std::uint32_t pageSize = Be32(h + 8);
    if (!ValidPageSize(pageSize)) return;
    std::uint32_t s0 = 0, s1 = 0;
    auto sum = [&](const unsigned char* p, std::size_t n) {
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        s0 += (bigEndian ? Be32(p + i) : Le32(p + i)) + s1;
        s1 += (bigEndian ? Be32(p + i + 4) : Le32(p + i + 4)) + s0;
      }
    };
    sum(h, 24);
    if (s0 != Be32(h + 24) || s1 != Be32(h + 28)) return;
    walPageSize_ = pageSize;
    std::map<std::uint32_t, std::uint64_t> pending;
    std::string frame;
    for (std::uint64_t at = 32; ReadAt(walFd_, at, 24 + pageSize, frame); at += 24 + pageSize) {
      const auto* f = reinterpret_cast<const unsigned char*>(frame.data());
      if (Be32(f + 8) != Be32(h + 16) || Be32(f + 12) != Be32(h + 20)) break;
      sum(f, 8);
      sum(f + 24, pageSize);
      if (s0 != Be32(f + 16) || s1 != Be32(f + 20)) break;
      pending[Be32(f)] = at + 24;
      if (Be32(f + 4) != 0) {  // a commit
        for (const auto& [pgno, offset] : pending) frames_[pgno] = offset;
        pending.clear();
      }
    }
  }

  int fd_;
  int walFd_;
  std::uint64_t size_ = 0;
  std::uint32_t headerPageSize_ = 0;
  std::uint32_t reserved_ = 0;
  std::uint32_t walPageSize_ = 0;
  std::map<std::uint32_t, std::uint64_t> frames_;  // page -> offset of its data in the log
};

// One value of a record: its serial type and its bytes.
struct Field {
  std::uint64_t type = 0;
  std::string_view bytes;
};

bool IntegerOf(const Field& f, std::int64_t& out) {
  static constexpr std::size_t SIZES[] = {0, 1, 2, 3, 4, 6, 8};
  if (f.type == 8 || f.type == 9) {
    out = static_cast<std::int64_t>(f.type - 8);
    return true;
  }
  if (f.type < 1 || f.type > 6 || f.bytes.size() != SIZES[f.type]) return false;
  std::uint64_t value = static_cast<unsigned char>(f.bytes[0]) & 0x80 ? ~std::uint64_t{0} : 0;
  for (char c : f.bytes) value = (value << 8) | static_cast<unsigned char>(c);
  out = static_cast<std::int64_t>(value);
  return true;
}

bool TextOf(const Field& f, std::string& out) {
  if (f.type < 13 || f.type % 2 == 0) return false;
  out.assign(f.bytes);
  return true;
}

bool BlobOf(const Field& f, std::string& out) {
  if (f.type < 12 || f.type % 2 != 0) return false;
  out.assign(f.bytes);
  return true;
}

// A row of the events table from its record (the payload of a leaf cell),
// when it has the shape of an event of the log.
bool DecodeRow(std::string_view payload, std::int64_t rowid, const std::string& logName, SalvagedRow& row) {
  const auto* begin = reinterpret_cast<const unsigned char*>(payload.data());
  const unsigned char* end = begin + payload.size();
  std::uint64_t headerSize = 0;
  std::size_t at = ReadVarint(begin, end, headerSize);
  if (at == 0 || headerSize > payload.size() || headerSize < at) return false;
  std::vector<Field> fields;
  std::uint64_t offset = headerSize;
  while (at < headerSize) {
    std::uint64_t type = 0;
    const std::size_t n = ReadVarint(begin + at, begin + headerSize, type);
    if (n == 0) return false;
    at += n;
    static constexpr std::uint64_t SIZES[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    const std::uint64_t size = type >= 12 ? (type - 12) / 2 : type <= 9 ? SIZES[type] : ~std::uint64_t{0};
    if (size > payload.size() - offset) return false;
    fields.push_back({type, payload.substr(offset, size)});
    offset += size;
  }
  // The columns of the events table, in order; more would be columns added
  // since, and are left.
  if (fields.size() < 13 || fields[0].type != 0) return false;
  row.record = rowid;
  bool ok = IntegerOf(fields[1], row.seconds) && IntegerOf(fields[2], row.us) && TextOf(fields[3], row.logName) &&
            TextOf(fields[4], row.source) && IntegerOf(fields[5], row.type) && IntegerOf(fields[6], row.category) &&
            IntegerOf(fields[7], row.eventId) && TextOf(fields[8], row.computer) &&
            IntegerOf(fields[10], row.numStrings) && TextOf(fields[11], row.strings) && BlobOf(fields[12], row.data);
  if (!ok || row.logName != logName) return false;
  if (fields[9].type == 0) {
    row.sid.reset();
  } else if (std::string sid; BlobOf(fields[9], sid)) {
    row.sid = std::move(sid);
  } else {
    return false;
  }
  // What a writer stores: the two times agree, the strings read back.
  std::int64_t apart = 0;
  if (__builtin_sub_overflow(row.seconds, row.us / 1000000, &apart) || apart < -1 || apart > 1) return false;
  std::vector<std::string> strings;
  return ParseJsonStrings(row.strings, strings) && static_cast<std::int64_t>(strings.size()) == row.numStrings;
}

// The rows of the events table on one page, when it is a table leaf. Of an
// inner page of a table, the highest key: rows up to there were written.
void RowsOfPage(const DamagedFile& file, std::uint32_t pgno, const std::string& page, std::uint32_t pageSize,
                std::uint32_t usable, const std::string& logName, std::map<std::int64_t, SalvagedRow>& rows,
                std::int64_t& highestKey) {
  const std::size_t head = pgno == 1 ? 100 : 0;
  const auto* p = reinterpret_cast<const unsigned char*>(page.data());
  if (page.size() < head + 12 || usable > page.size() || (p[head] != 0x0D && p[head] != 0x05)) return;
  const std::uint32_t cells = Be16(p + head + 3);
  const unsigned char* end = p + usable;
  if (p[head] == 0x05) {
    for (std::uint32_t k = 0; k < cells && head + 12 + 2 * std::size_t{k} + 2 <= usable; ++k) {
      const std::uint32_t cell = Be16(p + head + 12 + 2 * k);
      std::uint64_t key = 0;
      if (cell + 4 < usable && ReadVarint(p + cell + 4, end, key) != 0 && key < (std::uint64_t{1} << 62)) {
        highestKey = std::max(highestKey, static_cast<std::int64_t>(key));
      }
    }
    return;
  }
  if (head + 8 + 2 * std::size_t{cells} > usable) return;
  std::string payload;
  std::string overflow;
  for (std::uint32_t k = 0; k < cells; ++k) {
    const std::uint32_t cell = Be16(p + head + 8 + 2 * k);
    if (cell < head + 8 + 2 * cells || cell >= usable) continue;
    const unsigned char* c = p + cell;
    std::uint64_t size = 0;
    std::uint64_t rowid = 0;
    std::size_t n = ReadVarint(c, end, size);
    if (n == 0) continue;
    c += n;
    if ((n = ReadVarint(c, end, rowid)) == 0) continue;
    c += n;
    if (size > (std::uint64_t{1} << 28)) continue;
    // The part of the record on the page, as SQLite's format lays it out.
    const std::uint64_t maxLocal = usable - 35;
    std::uint64_t local = size;
    if (size > maxLocal) {
      const std::uint64_t minLocal = (std::uint64_t{usable} - 12) * 32 / 255 - 23;
      local = minLocal + (size - minLocal) % (usable - 4);
      if (local > maxLocal) local = minLocal;
    }
    if (local > static_cast<std::uint64_t>(end - c) ||
        (local < size && end - c < static_cast<std::ptrdiff_t>(local + 4))) {
      continue;
    }
    payload.assign(reinterpret_cast<const char*>(c), local);
    bool whole = true;
    for (std::uint32_t next = local < size ? Be32(c + local) : 0; payload.size() < size;) {
      if (next == 0 || !file.Page(next, pageSize, overflow)) {
        whole = false;
        break;
      }
      const auto* o = reinterpret_cast<const unsigned char*>(overflow.data());
      const std::size_t take = std::min<std::uint64_t>(usable - 4, size - payload.size());
      payload.append(overflow, 4, take);
      next = Be32(o);
    }
    SalvagedRow row;
    if (whole && DecodeRow(payload, static_cast<std::int64_t>(rowid), logName, row)) {
      rows.emplace(row.record, std::move(row));
    }
  }
}

std::map<std::int64_t, SalvagedRow> RowsOfFile(const DamagedFile& file, std::uint32_t pageSize, std::uint32_t reserved,
                                               const std::string& logName, std::int64_t& highestKey) {
  std::map<std::int64_t, SalvagedRow> rows;
  std::string page;
  const std::uint32_t count = file.PageCount(pageSize);
  for (std::uint32_t pgno = 1; pgno <= count; ++pgno) {
    if (file.Page(pgno, pageSize, page)) {
      RowsOfPage(file, pgno, page, pageSize, pageSize - reserved, logName, rows, highestKey);
    }
  }
  return rows;
}

// The events of the log that can be read from the damaged file at path (and
// its write-ahead log), oldest first, and the highest record number it shows
// to have had (the inner pages keep some of the numbers of lost rows). A file
// whose header no longer says its page size is read with each size, and the
// one that reads most is taken.
std::vector<SalvagedRow> SalvageRows(const std::string& path, const std::string& logName, std::int64_t& highest) {
  const DamagedFile file(path);
  std::map<std::int64_t, SalvagedRow> rows;
  std::int64_t highestKey = 0;
  if (const std::uint32_t stated = file.StatedPageSize(); stated != 0) {
    rows = RowsOfFile(file, stated, file.Reserved(), logName, highestKey);
  } else {
    for (std::uint32_t size = 512; size <= 65536; size *= 2) {
      std::int64_t key = 0;
      auto found = RowsOfFile(file, size, 0, logName, key);
      if (found.size() > rows.size()) {
        rows = std::move(found);
        highestKey = key;
      }
    }
  }
  highest = std::max(highestKey, rows.empty() ? std::int64_t{0} : rows.rbegin()->first);
  std::vector<SalvagedRow> out;
  out.reserve(rows.size());
  for (auto& [record, row] : rows) out.push_back(std::move(row));
  return out;
}

// ---- Making a store ------------------------------------------------------

// The store's own event when it has set a damaged file aside.
struct DamageNote {
  std::string damagedPath;
  std::string asidePath;
  std::string reason;
  std::int64_t record = 0;  // its record number; 0: the next SQLite gives
};

std::atomic<unsigned> madeStores{0};

// Inserts the rows (with their record numbers) and the damage event, in the
// store's transaction. SQLite's result.
int InsertRows(sqlite3* db, const std::string& logName, const std::vector<SalvagedRow>& rows, const DamageNote* note) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "INSERT INTO events (record_number, time_generated, time_generated_us, log_name, source,"
                              " event_type, category, event_id, computer_name, user_sid, num_strings, strings, data)"
                              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                              -1, &raw, nullptr);
  StmtPtr insert(raw);
  if (rc != SQLITE_OK) return rc;
  auto put = [&](const SalvagedRow& row, bool numbered = true) {
    if (numbered) {
      sqlite3_bind_int64(raw, 1, row.record);
    } else {
      sqlite3_bind_null(raw, 1);
    }
    sqlite3_bind_int64(raw, 2, row.seconds);
    sqlite3_bind_int64(raw, 3, row.us);
    sqlite3_bind_text(raw, 4, row.logName.data(), static_cast<int>(row.logName.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 5, row.source.data(), static_cast<int>(row.source.size()), SQLITE_STATIC);
    sqlite3_bind_int64(raw, 6, row.type);
    sqlite3_bind_int64(raw, 7, row.category);
    sqlite3_bind_int64(raw, 8, row.eventId);
    sqlite3_bind_text(raw, 9, row.computer.data(), static_cast<int>(row.computer.size()), SQLITE_STATIC);
    if (row.sid) {
      sqlite3_bind_blob(raw, 10, row.sid->data(), static_cast<int>(row.sid->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(raw, 10);
    }
    sqlite3_bind_int64(raw, 11, row.numStrings);
    sqlite3_bind_text(raw, 12, row.strings.data(), static_cast<int>(row.strings.size()), SQLITE_STATIC);
    sqlite3_bind_blob64(raw, 13, row.data.data(), row.data.size(), SQLITE_STATIC);
    const int stepped = sqlite3_step(raw);
    sqlite3_reset(raw);
    return stepped == SQLITE_DONE ? SQLITE_OK : stepped;
  };
  for (const SalvagedRow& row : rows) {
    if ((rc = put(row)) != SQLITE_OK) return rc;
  }
  if (note == nullptr) return SQLITE_OK;
  SalvagedRow event;
  event.record = note->record;
  const auto now = std::chrono::system_clock::now();
  event.us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  event.seconds = event.us / 1000000;
  event.logName = logName;
  event.source = eventlog::EVENTLOG_SOURCE;
  event.type = EVENTLOG_ERROR_TYPE;
  event.eventId = eventlog::EVENT_LOG_DAMAGED;
  event.computer = ComputerName();
  const std::vector<std::string> strings = {logName,
                                            note->damagedPath,
                                            note->asidePath,
                                            note->reason,
                                            std::to_string(rows.size()),
                                            rows.empty() ? std::string() : std::to_string(rows.front().record),
                                            rows.empty() ? std::string() : std::to_string(rows.back().record)};
  event.numStrings = static_cast<std::int64_t>(strings.size());
  event.strings = "[";
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) event.strings += ',';
    text::AppendJsonString(event.strings, strings[i]);
  }
  event.strings += ']';
  return put(event, note->record != 0);
}

// Makes the store at path whole before it is there: in a file of its own,
// moved into place once its rows are in (replacing what is there, or only
// where nothing is). 0 or a Windows error.
DWORD MakeStore(const std::string& path, const std::string& logName, const std::vector<SalvagedRow>& rows,
                const DamageNote* note, bool replace) {
  const std::string made = StoreDir() + "/." + logName + ".db.new." + std::to_string(::getpid()) + "." +
                           std::to_string(madeStores.fetch_add(1));
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((made + suffix).c_str());
  // Made with its mode before SQLite opens it.
  if (const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, STORE_FILE_MODE);
      fd >= 0) {
    ::fchmod(fd, STORE_FILE_MODE);
    ::close(fd);
  } else {
    return WinErrorOfErrno(errno);
  }
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(made.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  auto fail = [&](int result) {
    db.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((made + suffix).c_str());
    return WinErrorOfSqlite(result);
  };
  if (rc != SQLITE_OK) return fail(rc);
  // Pages of 16 KB: rows of a few hundred bytes appended by the thousand cost
  // a quarter less to write than with 4 KB pages.
  sqlite3_exec(db.get(), "PRAGMA page_size=16384", nullptr, nullptr, nullptr);
  // Free pages can be given back, for a maximum size lowered below the file.
  sqlite3_exec(db.get(), "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
  std::random_device random;
  const std::string schema =
      "PRAGMA application_id=" + std::to_string(static_cast<std::int32_t>(random() | 1)) + "; BEGIN; " + SCHEMA_SQL;
  if ((rc = sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(rc);
  if ((rc = InsertRows(db.get(), logName, rows, note)) != SQLITE_OK) return fail(rc);
  SeriesMap series;
  for (const SalvagedRow& row : rows) {
    if (const std::string_view name = SeriesOf(row.data); !name.empty())
      series[{row.source, std::string(name)}] = row.record;
  }
  if ((rc = RecordSeries(db.get(), series)) != SQLITE_OK) return fail(rc);
  if ((rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(rc);
  if ((rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) != SQLITE_OK) {
    return fail(rc);
  }
  if ((rc = sqlite3_close(db.release())) != SQLITE_OK) return fail(rc);
  int err = 0;
  if (replace) {
    if (::rename(made.c_str(), path.c_str()) != 0) err = errno;
  } else {
    if (::link(made.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
    ::unlink(made.c_str());
  }
  if (err != 0) {
    ::unlink(made.c_str());
    return WinErrorOfErrno(err);
  }
  // The new name survives a power loss with the file.
  if (const int dir = ::open(StoreDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

// Opens a connection to the store at path for writing, set up as writers use
// it, and tells whether it holds the events table. SQLite's result: a
// damaged file shows here already, or at its check. A file without the table
// (an empty one) is left as it was found, set up for nothing.
int OpenWriterConnection(const std::string& path, DbPtr& out, bool& hasTable) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return rc;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events'", -1, &stmt,
                          nullptr);
  StmtPtr find(stmt);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  hasTable = rc == SQLITE_ROW;
  find.reset();
  if (!hasTable) {
    out = std::move(db);
    return SQLITE_OK;
  }
  // Keep the write-ahead log and its index when the last writer closes: a
  // viewer that may not write in the directory can read a WAL store only when
  // they exist. It is emptied instead when the store is closed (EventSource).
  int persist = 1;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if ((rc = ExecRetrying(db.get(), "PRAGMA journal_mode=WAL")) != SQLITE_OK) return rc;
  if ((rc = ExecRetrying(db.get(), "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return rc;
  // Rows are only appended: a page, once full, is not read again by the
  // writer, so a small cache (spilled to the write-ahead log as it fills)
  // costs little and keeps a batch from growing the writer's memory. Every
  // page past the cache is spilled once whatever its size, so 64 KB (the
  // path the appends go down and a page or so more) writes no more than a
  // larger cache, and a poll of a thousand records peaks about 250 KB lower.
  sqlite3_exec(db.get(), "PRAGMA cache_size=-64", nullptr, nullptr, nullptr);
  // The pages overwritten events free are zeroed, so that what is read of a
  // damaged store page by page never brings back an event that went.
  sqlite3_exec(db.get(), "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
  out = std::move(db);
  return SQLITE_OK;
}

// The name a damaged file is set aside under: LOG.damaged-YYYYMMDDTHHMMSSZ.db,
// with -2, -3, ... when that is taken.
std::string AsideName(const std::string& logName) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = StoreDir() + "/" + logName + ".damaged-" + stamp;
  std::string name = base + ".db";
  struct stat st {};
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n) + ".db";
  return name;
}

// Sets the damaged file aside (with its write-ahead log and index) and puts a
// new store in its place with the rows that could be read of it, unless that
// was done already (the file at the path is no longer the damaged one). With
// verify, the check says why (SQLite's report of damage is taken when the
// check, within its budget, finds nothing, and the file is kept when neither
// says it is damaged). 0 or a Windows error.
DWORD SetAside(const std::string& logName, const FileId& damaged, std::string reason, bool verify) {
  const std::string path = StoreFileOf(logName);
  StoreLock lock(logName);
  lock.Exclusive();
  FileId now;
  if (!IdOfPath(path, now) || !(now == damaged)) return 0;
  std::string found = eventlog::store::FileDamage(path);
  const bool opens = found.empty();
  if (verify && opens) {
    DbPtr db;
    bool hasTable = false;
    const int rc = OpenWriterConnection(path, db, hasTable);
    found = rc != SQLITE_OK ? (IsDamage(rc) ? sqlite3_errstr(rc) : "") : !hasTable ? NO_TABLE : CheckStore(db.get());
  }
  if (!found.empty()) reason = found;
  if (reason.empty()) return 0;
  // The damaged file's writers stop: its write lock is held while it moves,
  // where it can be had, so a write in progress ends in it before it goes
  // and none starts after (a writer checks the file under that lock). A link
  // is not opened.
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  if (opens) sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr hold(raw);
  std::int64_t highest = HighestRecord(logName);
  if (hold) {
    sqlite3_db_config(hold.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(hold.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_busy_timeout(hold.get(), BUSY_TIMEOUT_MS);
    if (ExecRetrying(hold.get(), "BEGIN IMMEDIATE") == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(hold.get(), "SELECT max(record_number) FROM events", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        highest = std::max<std::int64_t>(highest, sqlite3_column_int64(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
  }
  const std::string aside = AsideName(logName);
  if (::rename(path.c_str(), aside.c_str()) != 0) return WinErrorOfErrno(errno);
  for (const char* suffix : {"-wal", "-shm"}) ::rename((path + suffix).c_str(), (aside + suffix).c_str());
  hold.reset();
  std::int64_t seen = 0;
  const std::vector<SalvagedRow> rows = SalvageRows(aside, logName, seen);
  highest = std::max(highest, seen);
  // Above every number seen; where none is left, SQLite numbers it.
  const DamageNote note{path, aside, reason, highest < INT64_MAX ? highest + 1 : 0};
  return MakeStore(path, logName, rows, &note, true);
}

// Opens the store for writing, creating the directories and the store when
// they do not exist yet, and the file it opened. A store this process has
// not opened before is checked first; a damaged one is set aside and the new
// one opened. Returns 0 or a Windows error code.
DWORD OpenForWriting(const char* logName, DbPtr& out, FileId& opened) {
  if (int err = MakeDirectories(StoreDir(), STORE_DIR_MODE); err != 0) return WinErrorOfErrno(err);
  ConfigureSqlite();
  const std::string path = StoreFileOf(logName);
  for (int attempt = 0; attempt < 4; ++attempt) {
    StoreLock lock(logName);
    lock.Shared();
    if (!IdOfPath(path, opened)) {
      if (errno != ENOENT) return WinErrorOfErrno(errno);
      lock.Release();
      lock.Exclusive();
      if (!IdOfPath(path, opened)) {
        if (DWORD err = MakeStore(path, logName, {}, nullptr, false); err != 0) return err;
      }
      continue;
    }
    DbPtr db;
    bool hasTable = false;
    std::string damage = eventlog::store::FileDamage(path);
    const int rc = damage.empty() ? OpenWriterConnection(path, db, hasTable) : SQLITE_OK;
    lock.Release();
    if (rc != SQLITE_OK) {
      if (!IsDamage(rc)) return WinErrorOfSqlite(rc);
      damage = sqlite3_errstr(rc);
    } else if (!damage.empty()) {
      // Not opened: set aside as it is.
    } else if (!hasTable) {
      damage = NO_TABLE;
    } else if (const CheckedStore store{opened, TagOf(db.get())}; !WasChecked(store)) {
      SeriesMap series;
      damage = CheckStore(db.get(), &series);
      if (damage.empty()) {
        MarkChecked(store);
        // Damage the check cannot see (an index that does not match its
        // table, beyond the check's budget) may show as the store settles.
        if (const int settled = Settle(db.get(), LimitsOf(logName), series); IsDamage(settled)) {
          damage = sqlite3_errstr(settled);
        }
      }
    }
    if (damage.empty()) {
      out = std::move(db);
      return 0;
    }
    db.reset();
    if (DWORD err = SetAside(logName, opened, damage, false); err != 0) return err;
  }
  return ERROR_EVENTLOG_FILE_CORRUPT_CODE;
}

// Windows SIDs carry their own length: 8 bytes and 4 per sub-authority.
std::size_t SidLength(const void* sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return 8 + 4 * static_cast<std::size_t>(bytes[1]);
}

// Prepares the insert of `rows` rows on the source's store, with the values
// that are the same for every row of the handle bound: bindings outlive the
// statement's resets, and the texts live as long as the source. 0 or the
// Windows error.
DWORD PrepareInsert(EventSource& source, int rows, StmtPtr& out) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(source.db.get(), InsertSql(rows).c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  out.reset(stmt);
  if (rc != SQLITE_OK) return WinErrorOfSqlite(rc);
  const std::string& computer = ComputerName();
  sqlite3_bind_text(stmt, 1, source.logName, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, source.source.data(), static_cast<int>(source.source.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, computer.data(), static_cast<int>(computer.size()), SQLITE_STATIC);
  return 0;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName) {
  if (uncServerName != nullptr && *uncServerName != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (sourceName == nullptr || *sourceName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto source = std::make_shared<EventSource>();
    source->source = Utf8Of(sourceName);
    source->logName = LogOfSource(source->source);
    source->limits = LimitsOf(source->logName);
    if (DWORD err = OpenForWriting(source->logName, source->db, source->file); err != 0) {
      SetLastError(err);
      return nullptr;
    }
    if (DWORD err = PrepareInsert(*source, 1, source->insert); err != 0) {
      SetLastError(err);
      return nullptr;
    }
    HANDLE handle = source.get();
    std::lock_guard lock(registryMutex);
    Registry().emplace(handle, std::move(source));
    ++registrations;
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  } catch (const std::exception&) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
}

namespace {

// The injected failures of InjectWriteFailure.
std::atomic<bool> partialBatches{false};
std::mutex injectMutex;
std::size_t injectedWrites = 0;
std::size_t injectedAfterRows = 0;
DWORD injectedError = 0;

// How many rows the next write may insert before it fails, and with which
// error; nothing to fail when none is injected.
bool TakeInjectedFailure(std::size_t& afterRows, DWORD& error) {
  std::lock_guard lock(injectMutex);
  if (injectedWrites == 0) return false;
  --injectedWrites;
  afterRows = injectedAfterRows;
  error = injectedError;
  return true;
}

bool ValidEvent(const eventlog::EventToReport& e) {
  if ((e.numStrings > 0 && e.strings == nullptr) || (e.dataSize > 0 && e.rawData == nullptr)) return false;
  for (WORD i = 0; i < e.numStrings; ++i) {
    if (e.strings[i] == nullptr) return false;
  }
  return true;
}

// The row of an event, stamped now (the caller holds the source's mutex).
void StageRow(const eventlog::EventUtf8& e, StagedRow& row) {
  // The insertion strings are kept as a JSON array of strings: ordered,
  // exact (every escape reads back to the same character), and readable
  // with the sqlite3 shell's json functions.
  std::string& json = row.json;
  json.assign(1, '[');
  for (WORD i = 0; i < e.numStrings; ++i) {
    if (i > 0) json.push_back(',');
    text::AppendJsonString(json, e.strings[i]);
  }
  json.push_back(']');
  row.data.assign(e.data);
  if (e.userSid != nullptr) {
    row.sid.assign(static_cast<const char*>(e.userSid), SidLength(e.userSid));
  } else {
    row.sid.clear();
  }
  const auto now = std::chrono::system_clock::now();
  row.us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  row.seconds = row.us >= 0 ? row.us / 1000000 : -((-row.us + 999999) / 1000000);
  row.type = e.type;
  row.category = e.category;
  row.eventId = e.eventId;
  row.numStrings = e.numStrings;
}

// Binds a staged row as the statement's row `index` (from 0).
void BindRow(sqlite3_stmt* stmt, int index, const StagedRow& row) {
  const int p = 4 + index * ROW_PARAMETERS;
  sqlite3_bind_int64(stmt, p, row.seconds);
  sqlite3_bind_int64(stmt, p + 1, row.us);
  sqlite3_bind_int(stmt, p + 2, row.type);
  sqlite3_bind_int(stmt, p + 3, row.category);
  sqlite3_bind_int64(stmt, p + 4, static_cast<std::int64_t>(row.eventId));
  if (!row.sid.empty()) {
    sqlite3_bind_blob(stmt, p + 5, row.sid.data(), static_cast<int>(row.sid.size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(stmt, p + 5);
  }
  sqlite3_bind_int(stmt, p + 6, row.numStrings);
  sqlite3_bind_text(stmt, p + 7, row.json.data(), static_cast<int>(row.json.size()), SQLITE_STATIC);
  // A zero-length blob, not NULL, when there is no data.
  sqlite3_bind_blob64(stmt, p + 8, row.data.data(), row.data.size(), SQLITE_STATIC);
}

// Inserts the first `count` staged rows of the source, with its group
// statement for a whole group and one by one otherwise. 0 or the Windows error.
DWORD InsertStaged(EventSource& source, int count) {
  auto run = [](sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? 0 : WinErrorOfSqlite(rc);
  };
  if (count == GROUP_ROWS) {
    if (!source.insertGroup) {
      if (DWORD err = PrepareInsert(source, GROUP_ROWS, source.insertGroup); err != 0) return err;
    }
    sqlite3_stmt* stmt = source.insertGroup.get();
    for (int i = 0; i < count; ++i) BindRow(stmt, i, source.rows[i]);
    return run(stmt);
  }
  sqlite3_stmt* stmt = source.insert.get();
  for (int i = 0; i < count; ++i) {
    BindRow(stmt, 0, source.rows[i]);
    if (DWORD err = run(stmt); err != 0) return err;
  }
  return 0;
}

// Whether the file the handle writes is still the store at the log's path.
bool InPlace(const EventSource& source) {
  FileId now;
  return IdOfPath(StoreFileOf(source.logName), now) && now == source.file;
}

// Moves the handle to the store at the log's path when the file it wrote was
// set aside since (by this process or another). 0 or the Windows error.
DWORD FollowStore(EventSource& source) {
  if (InPlace(source)) return 0;
  DbPtr db;
  FileId opened;
  if (DWORD err = OpenForWriting(source.logName, db, opened); err != 0) return err;
  // The statements belong to the old connection.
  source.insert.reset();
  source.insertGroup.reset();
  source.db = std::move(db);
  source.file = opened;
  source.limits = LimitsOf(source.logName);
  return PrepareInsert(source, 1, source.insert);
}

// Writes the events the supplier makes in one transaction; 0 or the Windows
// error, with nothing of the batch left in the store. Nothing is opened for a
// supplier that has no event.
// The store's synchronous setting raised for one batch (full: a commit that
// returns is on the disk), lowered again when the batch ends.
struct BatchSyncMode {
  sqlite3* db;
  bool full;
  ~BatchSyncMode() {
    if (full) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
};

// The copy of a large batch from the write-ahead log into the database waits
// for the close (or a later commit), so that the commit returns as soon as the
// events are safe; the automatic checkpoint comes back with the batch's end.
struct BatchNoCheckpoint {
  sqlite3* db;
  ~BatchNoCheckpoint() { sqlite3_wal_autocheckpoint(db, 1000); }
};

// The batch's transaction, rolled back unless it was committed.
struct BatchRollBack {
  sqlite3* db;
  bool open = true;
  ~BatchRollBack() {
    if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

// The pages a large batch spills into the write-ahead log are sent to the
// disk as it goes, so that the commit's flush finds little left to write.
struct WalWriteBack {
  sqlite3* db;
  int fd = -1;
  ~WalWriteBack() {
    if (fd >= 0) ::close(fd);
  }
  void Start() {
    if (fd < 0) {
      const char* name = sqlite3_db_filename(db, "main");
      if (name == nullptr || *name == '\0') return;
      fd = ::open((std::string(name) + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
    }
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
};

// A large row's buffers are not kept for the next batch.
void ReleaseLargeRowBuffers(EventSource& source) {
  for (StagedRow& row : source.rows) {
    if (row.json.capacity() > 64 * 1024) std::string().swap(row.json);
    if (row.data.capacity() > 64 * 1024) std::string().swap(row.data);
  }
}

DWORD WriteBatch(EventSource& source, const eventlog::EventSupplier& next, std::size_t& written,
                 std::int64_t* lastRecord, bool durable) {
  written = 0;
  eventlog::EventUtf8 event;
  if (!next(event)) return 0;
  std::size_t failAfter = 0;
  DWORD injected = 0;
  const bool inject = TakeInjectedFailure(failAfter, injected);
  std::lock_guard lock(source.mutex);
  if (DWORD err = FollowStore(source); err != 0) return err;
  sqlite3* db = source.db.get();
  // A batch's commit reaches the disk before it returns, power loss included:
  // its caller records on the strength of it that the records are copied.
  // Single events keep the cheaper setting of the store.
  const BatchSyncMode sync{
      db, durable && sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK};
  const BatchNoCheckpoint noCheckpoint{db};
  sqlite3_wal_autocheckpoint(db, 0);
  int rc = ExecRetrying(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return WinErrorOfSqlite(rc);
  // A supplier that throws, like any failure, leaves nothing of the batch.
  BatchRollBack rollBack{db};
  // A set-aside takes this lock first: a file still in place now stays so
  // until the commit, and a batch never goes into a file set aside.
  if (!InPlace(source)) return ERROR_EVENTLOG_FILE_CHANGED_CODE;
  WalWriteBack writeBack{db};
  constexpr std::size_t WRITE_BACK_ROWS = 4096;  // a multiple of GROUP_ROWS
  // A log at its maximum size makes room before the batch and again every
  // so many bytes of it (a row's values and about what it costs besides, in
  // the table and its indexes: tiny rows cost mostly that), so that a batch
  // however large stays within its maximum and a sixty-fourth. The newest
  // row of each series the batch writes is recorded before, so that making
  // room keeps it.
  // What this batch overwrote counts once it is committed. Before its first
  // row only events older than the batch go.
  std::uint64_t overwritten = 0;
  std::int64_t watchAfter = source.watchAfter.value_or(std::numeric_limits<std::int64_t>::max());
  if (DWORD err = MakeRoom(db, source.limits, true, watchAfter, &overwritten); err != 0) return err;
  const std::size_t roomEvery = std::max<std::size_t>(16 * 1024, source.limits.maxSize / 64);
  const std::size_t rowCost = 64 + source.source.size() + ComputerName().size() + std::strlen(source.logName);
  std::size_t sinceRoom = 0;
  std::map<std::string, std::size_t, std::less<>> newest;  // series -> its newest row of the batch
  std::size_t inserted = 0;
  std::int64_t firstRecord = 0;
  auto insertStaged = [&](int count) {
    const DWORD err = InsertStaged(source, count);
    inserted += err == 0 ? static_cast<std::size_t>(count) : 0;
    // One transaction numbers its rows one after another.
    if (firstRecord == 0 && inserted > 0) {
      firstRecord = sqlite3_last_insert_rowid(db) - std::int64_t(inserted) + 1;
      if (!source.watchAfter) watchAfter = firstRecord - 1;
    }
    return err;
  };
  auto recordSeries = [&] {
    SeriesMap series;
    for (const auto& [name, row] : newest) series[{source.source, name}] = firstRecord + std::int64_t(row);
    newest.clear();
    const int result = RecordSeries(db, series);
    return result == SQLITE_OK ? DWORD{0} : WinErrorOfSqlite(result);
  };
  std::size_t rows = 0;
  int staged = 0;
  do {
    if (event.numStrings > 0 && event.strings == nullptr) return ERROR_INVALID_PARAMETER;
    if (inject && rows == failAfter) {
      if (DWORD err = InsertStaged(source, staged); err != 0) return err;
      // As on Windows, where the log has no transaction: what came before the
      // failure stays.
      if (partialBatches.load() && ExecRetrying(db, "COMMIT") == SQLITE_OK) rollBack.open = false;
      return injected;
    }
    if (const std::string_view name = SeriesOf(event.data); !name.empty()) {
      if (auto it = newest.find(name); it != newest.end()) {
        it->second = rows;
      } else {
        newest.emplace(std::string(name), rows);
      }
    }
    StageRow(event, source.rows[staged]);
    sinceRoom += rowCost + source.rows[staged].json.size() + source.rows[staged].data.size();
    ++staged;
    ++rows;
    if (staged == GROUP_ROWS || sinceRoom >= roomEvery) {
      if (DWORD err = insertStaged(staged); err != 0) return err;
      staged = 0;
    }
    if (sinceRoom >= roomEvery) {
      if (DWORD err = recordSeries(); err != 0) return err;
      if (DWORD err = MakeRoom(db, source.limits, true, watchAfter, &overwritten); err != 0) return err;
      sinceRoom = 0;
    }
    if (rows % WRITE_BACK_ROWS == 0) writeBack.Start();
    event = eventlog::EventUtf8{};
  } while (next(event));
  if (DWORD err = insertStaged(staged); err != 0) return err;
  if (inject && rows <= failAfter) return injected;
  if (DWORD err = recordSeries(); err != 0) return err;
  // The file ends a write within its maximum size.
  if (sinceRoom > 0) {
    if (DWORD err = MakeRoom(db, source.limits, false, watchAfter, &overwritten); err != 0) return err;
  }
  const std::int64_t last = sqlite3_last_insert_rowid(db);
  // A commit that fails (a full disk shows up here in WAL mode) leaves the
  // transaction open; it is rolled back so that nothing of it stays.
  if ((rc = ExecRetrying(db, "COMMIT")) != SQLITE_OK) return WinErrorOfSqlite(rc);
  rollBack.open = false;
  ReleaseLargeRowBuffers(source);
  source.lastRecord = last;
  if (!source.watchAfter) source.watchAfter = watchAfter;
  source.overwritten += overwritten;
  NoteRecord(source.logName, last);
  if (lastRecord != nullptr) *lastRecord = last;
  written = rows;
  return 0;
}

BOOL StreamBatch(HANDLE eventLog, const eventlog::EventSupplier& next, std::size_t* count, std::int64_t* lastRecord,
                 bool durable) {
  if (count != nullptr) *count = 0;
  std::shared_ptr<EventSource> source = FindSource(eventLog);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    std::size_t written = 0;
    if (DWORD err = WriteBatch(*source, next, written, lastRecord, durable); err != 0) {
      // SQLite found the store damaged as the batch was written: it is set
      // aside (why, the check says; SQLite's word is taken when the check
      // within its budget finds nothing), and the next write goes to the new
      // store. A header damaged since the open is not met here: an open
      // connection reads the header's copy in the write-ahead log.
      if (err == ERROR_EVENTLOG_FILE_CORRUPT_CODE) {
        SetAside(source->logName, source->file, std::string("a write met damage: ") + sqlite3_errstr(SQLITE_CORRUPT),
                 true);
      }
      SetLastError(err);
      return FALSE;
    }
    writtenEvents.fetch_add(written, std::memory_order_relaxed);
    if (count != nullptr) *count = written;
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  } catch (...) {
    // Whatever the supplier threw, the batch was rolled back: a failed write.
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
}

// The events of a ReportEventW or ReportEvents call, their strings turned into
// UTF-8 one event at a time.
BOOL ReportBatch(HANDLE eventLog, const eventlog::EventToReport* events, std::size_t count, std::int64_t* lastRecord,
                 bool durable) {
  if (!FindSource(eventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (count > 0 && events == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!ValidEvent(events[i])) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (count == 0) return TRUE;
  std::size_t i = 0;
  std::vector<std::string> strings;
  const eventlog::EventSupplier next = [&](eventlog::EventUtf8& out) {
    if (i == count) return false;
    const eventlog::EventToReport& e = events[i++];
    strings.resize(e.numStrings);
    for (WORD k = 0; k < e.numStrings; ++k) {
      strings[k].clear();
      AppendUtf8(strings[k], std::u16string_view(e.strings[k]));
    }
    out.type = e.type;
    out.category = e.category;
    out.eventId = e.eventId;
    out.userSid = e.userSid;
    out.strings = strings.data();
    out.numStrings = e.numStrings;
    out.data = std::string_view(static_cast<const char*>(e.rawData), e.dataSize);
    return true;
  };
  if (StreamBatch(eventLog, next, nullptr, lastRecord, durable) != FALSE) return TRUE;
  const DWORD err = GetLastError();
  if (err != ERROR_EVENTLOG_FILE_CORRUPT_CODE && err != ERROR_EVENTLOG_FILE_CHANGED_CODE) return FALSE;
  // The events once more, into the store that took the damaged one's place.
  i = 0;
  return StreamBatch(eventLog, next, nullptr, lastRecord, durable);
}

}  // namespace

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const WCHAR** strings, const void* rawData) {
  const eventlog::EventToReport event{type, category, eventId, userSid, numStrings, dataSize, strings, rawData};
  return ReportBatch(eventLog, &event, 1, nullptr, false);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  std::shared_ptr<EventSource> source;
  {
    std::lock_guard lock(registryMutex);
    auto it = Registry().find(eventLog);
    if (it == Registry().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    source = std::move(it->second);
    Registry().erase(it);
  }
  // Released here, outside the registry lock; a write still running on another
  // thread keeps its own reference until it ends.
  return TRUE;
}

namespace eventlog {

std::int64_t LastWrittenRecord(HANDLE eventLog) {
  std::shared_ptr<EventSource> source = FindSource(eventLog);
  if (!source) return 0;
  std::lock_guard lock(source->mutex);
  return source->lastRecord;
}

void WatchOverwrites(HANDLE eventLog, std::int64_t afterRecord) {
  std::shared_ptr<EventSource> source = FindSource(eventLog);
  if (!source) return;
  std::lock_guard lock(source->mutex);
  source->watchAfter = afterRecord;
}

std::uint64_t OverwrittenEvents(HANDLE eventLog) {
  std::shared_ptr<EventSource> source = FindSource(eventLog);
  if (!source) return 0;
  std::lock_guard lock(source->mutex);
  return source->overwritten;
}

BOOL ReportEvents(HANDLE eventLog, const EventToReport* events, std::size_t count, std::int64_t* lastRecord) {
  return ReportBatch(eventLog, events, count, lastRecord, true);
}

BOOL ReportEventStream(HANDLE eventLog, const EventSupplier& next, std::size_t* count, std::int64_t* lastRecord) {
  return StreamBatch(eventLog, next, count, lastRecord, true);
}

bool BatchesAreAtomic() { return !partialBatches.load(); }

void InjectPartialBatches(bool partial) { partialBatches.store(partial); }

void InjectWriteFailure(std::size_t writes, std::size_t afterRows, DWORD error) {
  std::lock_guard lock(injectMutex);
  injectedWrites = writes;
  injectedAfterRows = afterRows;
  injectedError = error;
}

std::size_t OpenSourceCount() {
  std::lock_guard lock(registryMutex);
  return Registry().size();
}

std::uint64_t WrittenEventCount() { return writtenEvents.load(std::memory_order_relaxed); }

std::uint64_t RegistrationCount() {
  std::lock_guard lock(registryMutex);
  return registrations;
}

std::string StorePath(const std::string& logName) { return PlatformRoot() + "/eventlog/" + logName + ".db"; }

bool IsKnownLog(const std::string& logName) { return logName == APPLICATION_LOG || logName == SYSTEM_LOG; }

LogLimits ReadLogLimits(const std::string& logName) { return LimitsOf(logName); }

DWORD SetLogMaxSize(const std::string& logName, std::uint64_t bytes) {
  constexpr std::uint64_t STEP = 64 * 1024;
  const std::uint64_t size = (bytes + STEP - 1) / STEP * STEP;
  if (bytes < MIN_MAX_SIZE || size > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, LogKeyOf(logName).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const auto value = static_cast<DWORD>(size);
  status = RegSetValueExW(key, WIDE("MaxSize"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

DWORD ErrorOfStoreResult(int sqliteResult) { return WinErrorOfSqlite(sqliteResult); }

DWORD ErrorOfStoreErrno(int error) { return WinErrorOfErrno(error); }

namespace {

ReadStatus ReadFailure(const std::string& path, sqlite3* db, int rc, std::string& error) {
  error = "cannot read the event log " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return ReadStatus::Failed;
}

// Opens the store read-only. NoStore when it does not exist; Ok with a null
// connection when it exists but holds no table yet. On Failed, damaged tells
// whether SQLite found the file damaged.
ReadStatus OpenForReading(const std::string& path, DbPtr& out, std::string& error, bool& damaged) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::NoStore;
    error = "cannot read the event log " + path + ": " + std::strerror(errno);
    return ReadStatus::Failed;
  }
  // What a writer sets aside is not opened (a link is not followed): the
  // reader is shown what can be read of it.
  if (std::string damage = eventlog::store::FileDamage(path); !damage.empty()) {
    error = "cannot read the event log " + path + ": " + damage;
    damaged = true;
    return ReadStatus::Failed;
  }
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  auto fail = [&](int result) {
    damaged = IsDamage(result);
    return ReadFailure(path, db.get(), result, error);
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  // A store without the table (an empty file) holds no events.
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'events'", -1,
                          &stmt, nullptr);
  StmtPtr check(stmt);
  if (rc != SQLITE_OK) return fail(rc);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return fail(rc);
  if (sqlite3_column_int(stmt, 0) != 0) out = std::move(db);
  return ReadStatus::Ok;
}

// The events of the query from a connection (the store, or the view of a
// damaged one). On Failed, damaged tells whether the rows are damaged.
ReadStatus QueryEvents(sqlite3* db, const EventQuery& query, const std::string& path, std::vector<EventRecord>& out,
                       std::string& error, bool& damaged) {
  auto fail = [&](int rc) {
    damaged = IsDamage(rc);
    return ReadFailure(path, db, rc, error);
  };
  int rc = SQLITE_OK;

  sqlite3_stmt* stmt = nullptr;
  std::int64_t after = query.afterRecord;
  if (query.since) {
    // The time index gives the first event at or after since: rows before it
    // are not looked at (later ones are, since clocks may be set back). The
    // least of an expression, so that it is not sought along the table from
    // its start instead.
    sqlite3_stmt* first = nullptr;
    rc = sqlite3_prepare_v2(db, eventlog::store::FIRST_SINCE_SQL, -1, &first, nullptr);
    StmtPtr bound(first);
    if (rc != SQLITE_OK) return fail(rc);
    sqlite3_bind_int64(first, 1, *query.since);
    if ((rc = sqlite3_step(first)) != SQLITE_ROW) return fail(rc);
    if (sqlite3_column_type(first, 0) == SQLITE_NULL) return ReadStatus::Ok;
    // A row numbered as low as a number goes (a store another writer made)
    // has nothing before it.
    if (const std::int64_t firstRecord = sqlite3_column_int64(first, 0); firstRecord > after) after = firstRecord - 1;
  }
  rc = sqlite3_prepare_v2(db, eventlog::store::EventsSql(query).c_str(), -1, &stmt, nullptr);
  StmtPtr select(stmt);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_bind_int64(stmt, 1, after);
  if (query.source) {
    sqlite3_bind_text(stmt, 2, query.source->data(), static_cast<int>(query.source->size()), SQLITE_STATIC);
  }
  if (query.sourceAnyCase) {
    sqlite3_bind_text(stmt, 6, query.sourceAnyCase->data(), static_cast<int>(query.sourceAnyCase->size()),
                      SQLITE_STATIC);
  }
  if (query.since) sqlite3_bind_int64(stmt, 7, *query.since);
  if (query.until) sqlite3_bind_int64(stmt, 8, *query.until);
  if (query.type) sqlite3_bind_int(stmt, 3, *query.type);
  sqlite3_bind_int64(stmt, 4, query.limit == 0 ? -1 : static_cast<std::int64_t>(query.limit));
  sqlite3_bind_int64(stmt, 5, query.beforeRecord);

  auto text = [stmt](int col) {
    const unsigned char* p = sqlite3_column_text(stmt, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, col));
  };
  auto blob = [stmt](int col) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
    int n = sqlite3_column_bytes(stmt, col);
    return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    EventRecord record;
    record.recordNumber = sqlite3_column_int64(stmt, 0);
    record.timeGenerated = sqlite3_column_int64(stmt, 1);
    record.timeGeneratedUs = sqlite3_column_int64(stmt, 2);
    record.logName = text(3);
    record.source = text(4);
    record.type = static_cast<WORD>(sqlite3_column_int(stmt, 5));
    record.category = static_cast<WORD>(sqlite3_column_int(stmt, 6));
    record.eventId = static_cast<DWORD>(sqlite3_column_int64(stmt, 7));
    record.computerName = text(8);
    record.userSid = blob(9);
    if (!ParseJsonStrings(text(10), record.strings)) {
      error = "cannot read the event log " + path + ": the strings of record " + std::to_string(record.recordNumber) +
              " are damaged";
      damaged = true;
      return ReadStatus::Failed;
    }
    record.data = blob(11);
    out.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) return fail(rc);
  return ReadStatus::Ok;
}

// What a reader is shown of a damaged store: the rows that can be read of it,
// in a store in memory that takes the same queries. It is kept while the file
// and its write-ahead log stay as they are, since readers page through it.
struct DamagedView {
  std::string path;
  struct stat file {};
  struct stat wal {};
  bool walThere = false;
  DbPtr memory;
  std::size_t rows = 0;
};
std::mutex viewMutex;
DamagedView damagedView;

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Runs read on the view of the damaged store at path (under viewMutex): Damaged
// with error saying so and why (the failure the reader met, in error), or
// Failed.
template <class Read>
ReadStatus ReadDamaged(const std::string& path, const std::string& logName, std::string& error, Read&& read) {
  const std::string prefix = "cannot read the event log " + path + ": ";
  const std::string why = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
  std::lock_guard lock(viewMutex);
  struct stat file {};
  struct stat wal {};
  if (::stat(path.c_str(), &file) != 0) return ReadStatus::Failed;
  const bool walThere = ::stat((path + "-wal").c_str(), &wal) == 0;
  DamagedView& view = damagedView;
  if (!view.memory || view.path != path || !SameState(view.file, file) || view.walThere != walThere ||
      (walThere && !SameState(view.wal, wal))) {
    view = DamagedView{};
    std::int64_t highest = 0;
    const std::vector<SalvagedRow> rows = SalvageRows(path, logName, highest);
    sqlite3* raw = nullptr;
    sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DbPtr memory(raw);
    const std::string schema = std::string("BEGIN; ") + SCHEMA_SQL;
    if (!memory || sqlite3_exec(memory.get(), schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        InsertRows(memory.get(), logName, rows, nullptr) != SQLITE_OK ||
        sqlite3_exec(memory.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return ReadStatus::Failed;
    }
    view = DamagedView{path, file, wal, walThere, std::move(memory), rows.size()};
  }
  if (read(view.memory.get()) != ReadStatus::Ok) return ReadStatus::Failed;
  error = "the event log " + path + " is damaged (" + why + "): " + std::to_string(view.rows) +
          " of its events could be read";
  return ReadStatus::Damaged;
}

}  // namespace

ReadStatus LastRecordNumber(std::int64_t& out, std::string& error) {
  return LastRecordNumber(APPLICATION_LOG, out, error);
}

ReadStatus LastRecordNumber(const std::string& logName, std::int64_t& out, std::string& error) {
  out = 0;
  const std::string path = StorePath(logName);
  DbPtr db;
  bool damaged = false;
  auto newest = [&](sqlite3* conn) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, "SELECT coalesce(max(record_number), 0) FROM events", -1, &stmt, nullptr);
    StmtPtr select(stmt);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      out = sqlite3_column_int64(stmt, 0);
      return ReadStatus::Ok;
    }
    damaged = IsDamage(rc);
    return ReadFailure(path, conn, rc, error);
  };
  ReadStatus status = OpenForReading(path, db, error, damaged);
  if (status == ReadStatus::Ok && db) status = newest(db.get());
  if (status != ReadStatus::Failed || !damaged) return status;
  return ReadDamaged(path, logName, error, newest);
}

ReadStatus ReadEvents(const EventQuery& query, std::vector<EventRecord>& out, std::string& error) {
  const std::string path = StorePath(query.logName);
  DbPtr db;
  bool damaged = false;
  ReadStatus status = OpenForReading(path, db, error, damaged);
  const std::size_t before = out.size();
  if (status == ReadStatus::Ok && db) status = QueryEvents(db.get(), query, path, out, error, damaged);
  if (status != ReadStatus::Failed || !damaged) return status;
  // What could be read of it, in place of what was read before the damage.
  out.resize(before);
  return ReadDamaged(path, query.logName, error,
                     [&](sqlite3* view) { return QueryEvents(view, query, path, out, error, damaged); });
}

ReadStatus ReadStoreUse(const std::string& logName, StoreUse& out, std::string& error) {
  out = StoreUse{};
  const std::string path = StorePath(logName);
  DbPtr db;
  bool damaged = false;
  const ReadStatus status = OpenForReading(path, db, error, damaged);
  if (status != ReadStatus::Ok) return status;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) out.fileBytes = static_cast<std::uint64_t>(st.st_size);
  if (!db) return ReadStatus::Ok;
  const std::int64_t pageSize = PragmaValue(db.get(), "PRAGMA page_size");
  const std::int64_t used = PragmaValue(db.get(), "PRAGMA page_count") - PragmaValue(db.get(), "PRAGMA freelist_count");
  if (pageSize > 0 && used > 0) out.usedBytes = static_cast<std::uint64_t>(pageSize * used);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), "SELECT count(*), min(record_number), max(record_number) FROM events", -1, &raw,
                              nullptr);
  StmtPtr figures(raw);
  if (rc != SQLITE_OK || (rc = sqlite3_step(raw)) != SQLITE_ROW) return ReadFailure(path, db.get(), rc, error);
  out.events = sqlite3_column_int64(raw, 0);
  out.oldestRecord = sqlite3_column_int64(raw, 1);
  out.newestRecord = sqlite3_column_int64(raw, 2);
  return ReadStatus::Ok;
}

std::string FormatStoreEventMessage(DWORD eventId, const std::vector<std::string>& strings) {
  if (eventId != EVENT_LOG_DAMAGED || strings.size() < 7) return {};
  const bool japanese = IsJapaneseUserInterface();
  const std::string& count = strings[4];
  if (japanese) {
    std::string text = "イベントログ " + strings[0] + " のファイル " + strings[1] + " が破損していたため (" +
                       strings[3] + ")、" + strings[2] + " として退避しました。";
    text += count == "0" ? "読み取れたイベントはありません。"
                         : "読み取れた " + count + " 件のイベント (レコード " + strings[5] + " から " + strings[6] +
                               ") は、元のレコード番号のままこのログにあります。読み取れなかったものは失われました。";
    return text;
  }
  std::string text = "The event log " + strings[0] + " was damaged (" + strings[3] + "): its file " + strings[1] +
                     " is set aside as " + strings[2] + ". ";
  text += count == "0" ? "None of its events could be read."
                       : count + " of its events could be read; they are in this log with their record numbers (" +
                             strings[5] + " to " + strings[6] + "). What could not be read is lost.";
  return text;
}

}  // namespace eventlog
