// The Application and System event logs on SQLite, one store each. One row per event; WAL mode with a busy
// timeout, so that the service, other writers and the viewer share the file
// without lock errors. Each ReportEventW, and each batch of ReportEvents, is
// one transaction: once it returns TRUE its events survive a crash of the
// writing process (synchronous=NORMAL syncs the write-ahead log at
// checkpoints, not at every commit); a batch's commit is also synced, so it
// survives a power loss.
#include "platform/eventlog/eventlog.h"

#include "platform/text/codepage.h"
#include "platform/text/escape.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;
constexpr DWORD ERROR_BUSY_CODE = 170;
constexpr DWORD ERROR_EVENTLOG_FILE_CORRUPT_CODE = 1500;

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

// mkdir -p; returns 0 or the errno of the first level that could not be made.
int MakeDirectories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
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
    // Rows are never deleted, so the rowid keeps rising and is never reused.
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
    " data BLOB NOT NULL)";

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

// Whether the events table is there; false also when that cannot be told, so
// that the caller's CREATE TABLE IF NOT EXISTS decides.
bool TableExists(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events'", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return false;
  }
  StmtPtr stmt(raw);
  return sqlite3_step(raw) == SQLITE_ROW;
}

// Opens the store for writing, creating the directories, the file and the
// table when they do not exist yet. Returns 0 or a Windows error code.
DWORD OpenForWriting(const char* logName, DbPtr& out) {
  std::string dir = PlatformRoot() + "/eventlog";
  if (int err = MakeDirectories(dir); err != 0) return WinErrorOfErrno(err);
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2((dir + "/" + logName + ".db").c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return WinErrorOfSqlite(rc);
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  // Keep the write-ahead log and its index when the last writer closes: a
  // viewer that may not write in the directory can read a WAL store only when
  // they exist. It is emptied instead when the store is closed (EventSource).
  int persist = 1;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Pages of 16 KB for a store made now (one that exists keeps its size):
  // rows of a few hundred bytes appended by the thousand cost a quarter less
  // to write than with 4 KB pages. Only a store without pages takes it.
  sqlite3_exec(db.get(), "PRAGMA page_size=16384", nullptr, nullptr, nullptr);
  if ((rc = ExecRetrying(db.get(), "PRAGMA journal_mode=WAL")) != SQLITE_OK) return WinErrorOfSqlite(rc);
  if ((rc = ExecRetrying(db.get(), "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return WinErrorOfSqlite(rc);
  // Rows are only appended: a page, once full, is not read again by the
  // writer, so a small cache (spilled to the write-ahead log as it fills)
  // costs little and keeps a batch from growing the writer's memory. Every
  // page past the cache is spilled once whatever its size, so 64 KB (the
  // path the appends go down and a page or so more) writes no more than a
  // larger cache, and a poll of a thousand records peaks about 250 KB lower.
  sqlite3_exec(db.get(), "PRAGMA cache_size=-64", nullptr, nullptr, nullptr);
  if (TableExists(db.get())) {
    out = std::move(db);
    return 0;
  }
  std::string schema = std::string("BEGIN IMMEDIATE; ") + SCHEMA_SQL + "; COMMIT";
  if ((rc = ExecRetrying(db.get(), schema.c_str())) != SQLITE_OK) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return WinErrorOfSqlite(rc);
  }
  out = std::move(db);
  return 0;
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
    if (DWORD err = OpenForWriting(source->logName, source->db); err != 0) {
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

// Writes the events the supplier makes in one transaction; 0 or the Windows
// error, with nothing of the batch left in the store. Nothing is opened for a
// supplier that has no event.
DWORD WriteBatch(EventSource& source, const eventlog::EventSupplier& next, std::size_t& written,
                 std::int64_t* lastRecord, bool durable) {
  written = 0;
  eventlog::EventUtf8 event;
  if (!next(event)) return 0;
  std::size_t failAfter = 0;
  DWORD injected = 0;
  const bool inject = TakeInjectedFailure(failAfter, injected);
  std::lock_guard lock(source.mutex);
  sqlite3* db = source.db.get();
  // A batch's commit reaches the disk before it returns, power loss included:
  // its caller records on the strength of it that the records are copied.
  // Single events keep the cheaper setting of the store.
  struct SyncMode {
    sqlite3* db;
    bool full;
    ~SyncMode() {
      if (full) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
  } sync{db, durable && sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK};
  // The copy of a large batch from the write-ahead log into the database
  // waits for the close (or a later commit), so that the commit returns as
  // soon as the events are safe.
  struct NoCheckpoint {
    sqlite3* db;
    ~NoCheckpoint() { sqlite3_wal_autocheckpoint(db, 1000); }
  } noCheckpoint{db};
  sqlite3_wal_autocheckpoint(db, 0);
  int rc = ExecRetrying(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return WinErrorOfSqlite(rc);
  // A supplier that throws, like any failure, leaves nothing of the batch.
  struct RollBack {
    sqlite3* db;
    bool open = true;
    ~RollBack() {
      if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } rollBack{db};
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
  } writeBack{db};
  constexpr std::size_t WRITE_BACK_ROWS = 4096;  // a multiple of GROUP_ROWS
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
    StageRow(event, source.rows[staged++]);
    ++rows;
    if (staged == GROUP_ROWS) {
      if (DWORD err = InsertStaged(source, staged); err != 0) return err;
      staged = 0;
    }
    if (rows % WRITE_BACK_ROWS == 0) writeBack.Start();
    event = eventlog::EventUtf8{};
  } while (next(event));
  if (DWORD err = InsertStaged(source, staged); err != 0) return err;
  if (inject && rows <= failAfter) return injected;
  const std::int64_t last = sqlite3_last_insert_rowid(db);
  // A commit that fails (a full disk shows up here in WAL mode) leaves the
  // transaction open; it is rolled back so that nothing of it stays.
  if ((rc = ExecRetrying(db, "COMMIT")) != SQLITE_OK) return WinErrorOfSqlite(rc);
  rollBack.open = false;
  // A large row's buffers are not kept for the next batch.
  for (StagedRow& row : source.rows) {
    if (row.json.capacity() > 64 * 1024) std::string().swap(row.json);
    if (row.data.capacity() > 64 * 1024) std::string().swap(row.data);
  }
  source.lastRecord = last;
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

DWORD ErrorOfStoreResult(int sqliteResult) { return WinErrorOfSqlite(sqliteResult); }

DWORD ErrorOfStoreErrno(int error) { return WinErrorOfErrno(error); }

namespace {

ReadStatus ReadFailure(const std::string& path, sqlite3* db, int rc, std::string& error) {
  error = "cannot read the event log " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return ReadStatus::Failed;
}

// Opens the store read-only. NoStore when it does not exist; Ok with a null
// connection when it exists but holds no table yet.
ReadStatus OpenForReading(const std::string& path, DbPtr& out, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::NoStore;
    error = "cannot read the event log " + path + ": " + std::strerror(errno);
    return ReadStatus::Failed;
  }
  ConfigureSqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return ReadFailure(path, db.get(), rc, error);
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  // A store whose table is not made yet (a writer is creating it) is empty.
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'events'", -1,
                          &stmt, nullptr);
  StmtPtr check(stmt);
  if (rc != SQLITE_OK) return ReadFailure(path, db.get(), rc, error);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return ReadFailure(path, db.get(), rc, error);
  if (sqlite3_column_int(stmt, 0) != 0) out = std::move(db);
  return ReadStatus::Ok;
}

}  // namespace

ReadStatus LastRecordNumber(std::int64_t& out, std::string& error) {
  return LastRecordNumber(APPLICATION_LOG, out, error);
}

ReadStatus LastRecordNumber(const std::string& logName, std::int64_t& out, std::string& error) {
  out = 0;
  const std::string path = StorePath(logName);
  DbPtr db;
  ReadStatus status = OpenForReading(path, db, error);
  if (status != ReadStatus::Ok || !db) return status;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), "SELECT coalesce(max(record_number), 0) FROM events", -1, &stmt, nullptr);
  StmtPtr select(stmt);
  if (rc != SQLITE_OK) return ReadFailure(path, db.get(), rc, error);
  if ((rc = sqlite3_step(stmt)) != SQLITE_ROW) return ReadFailure(path, db.get(), rc, error);
  out = sqlite3_column_int64(stmt, 0);
  return ReadStatus::Ok;
}

ReadStatus ReadEvents(const EventQuery& query, std::vector<EventRecord>& out, std::string& error) {
  const std::string path = StorePath(query.logName);
  DbPtr db;
  ReadStatus status = OpenForReading(path, db, error);
  if (status != ReadStatus::Ok || !db) return status;
  auto fail = [&](sqlite3* conn, int rc) { return ReadFailure(path, conn, rc, error); };
  int rc = SQLITE_OK;

  sqlite3_stmt* stmt = nullptr;
  // The ids are numbers the caller gave as such, so they are written into the
  // statement as they are.
  std::string sql =
      "SELECT record_number, time_generated, time_generated_us, log_name, source, event_type,"
      " category, event_id, computer_name, user_sid, strings, data FROM events"
      " WHERE record_number > ?1 AND (?2 IS NULL OR source = ?2)"
      " AND (?3 IS NULL OR event_type = ?3) AND (?5 = 0 OR record_number < ?5)";
  if (!query.eventIds.empty()) {
    sql += " AND event_id IN (";
    for (std::size_t i = 0; i < query.eventIds.size(); ++i) {
      if (i > 0) sql += ',';
      sql += std::to_string(query.eventIds[i]);
    }
    sql += ')';
  }
  sql += query.newestFirst ? " ORDER BY record_number DESC LIMIT ?4" : " ORDER BY record_number LIMIT ?4";
  rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr);
  StmtPtr select(stmt);
  if (rc != SQLITE_OK) return fail(db.get(), rc);
  sqlite3_bind_int64(stmt, 1, query.afterRecord);
  if (query.source) {
    sqlite3_bind_text(stmt, 2, query.source->data(), static_cast<int>(query.source->size()), SQLITE_STATIC);
  }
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
      return ReadStatus::Failed;
    }
    record.data = blob(11);
    out.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) return fail(db.get(), rc);
  return ReadStatus::Ok;
}

}  // namespace eventlog
