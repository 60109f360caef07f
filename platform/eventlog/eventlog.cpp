// The Application and System event logs on SQLite, one store each. One row per event; WAL mode with a busy
// timeout, so that the service, other writers and the viewer share the file
// without lock errors. Each ReportEventW is its own transaction: once it returns
// TRUE the event survives a crash of the writing process (synchronous=NORMAL
// syncs the write-ahead log at checkpoints, not at every commit).
#include "platform/eventlog/eventlog.h"

#include "platform/text/codepage.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The insertion strings are kept as a JSON array of strings: ordered, exact,
// and readable with the sqlite3 shell's json functions.
void AppendJsonString(std::string& out, std::string_view text) {
  static const char* const hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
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

constexpr const char* INSERT_SQL =
    "INSERT INTO events (time_generated, time_generated_us, log_name, source, event_type, category, event_id,"
    " computer_name, user_sid, num_strings, strings, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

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
  const char* logName = eventlog::APPLICATION_LOG;
  DbPtr db;
  StmtPtr insert;
};

// The open handles. A handle is the address of its EventSource; only addresses
// found here are used, so a stale or foreign handle fails instead of crashing.
std::mutex registryMutex;
std::uint64_t registrations = 0;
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
  if ((rc = ExecRetrying(db.get(), "PRAGMA journal_mode=WAL")) != SQLITE_OK) return WinErrorOfSqlite(rc);
  if ((rc = ExecRetrying(db.get(), "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return WinErrorOfSqlite(rc);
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
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(source->db.get(), INSERT_SQL, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    source->insert.reset(stmt);
    if (rc != SQLITE_OK) {
      SetLastError(WinErrorOfSqlite(rc));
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

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const WCHAR** strings, const void* rawData) {
  std::shared_ptr<EventSource> source = FindSource(eventLog);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  try {
    std::string json = "[";
    for (WORD i = 0; i < numStrings; ++i) {
      if (i > 0) json.push_back(',');
      AppendJsonString(json, Utf8Of(strings[i]));
    }
    json.push_back(']');

    auto now = std::chrono::system_clock::now();
    std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::int64_t seconds = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);

    std::lock_guard lock(source->mutex);
    sqlite3_stmt* stmt = source->insert.get();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_bind_int64(stmt, 1, seconds);
    sqlite3_bind_int64(stmt, 2, us);
    sqlite3_bind_text(stmt, 3, source->logName, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, source->source.data(), static_cast<int>(source->source.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 5, type);
    sqlite3_bind_int(stmt, 6, category);
    sqlite3_bind_int64(stmt, 7, static_cast<std::int64_t>(eventId));
    const std::string& computer = ComputerName();
    sqlite3_bind_text(stmt, 8, computer.data(), static_cast<int>(computer.size()), SQLITE_STATIC);
    if (userSid != nullptr) {
      sqlite3_bind_blob(stmt, 9, userSid, static_cast<int>(SidLength(userSid)), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 9);
    }
    sqlite3_bind_int(stmt, 10, numStrings);
    sqlite3_bind_text(stmt, 11, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    // A zero-length blob, not NULL, when there is no data.
    sqlite3_bind_blob64(stmt, 12, dataSize > 0 ? rawData : "", dataSize, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) {
      SetLastError(WinErrorOfSqlite(rc));
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  } catch (const std::exception&) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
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

std::size_t OpenSourceCount() {
  std::lock_guard lock(registryMutex);
  return Registry().size();
}

std::uint64_t RegistrationCount() {
  std::lock_guard lock(registryMutex);
  return registrations;
}

std::string StorePath(const std::string& logName) { return PlatformRoot() + "/eventlog/" + logName + ".db"; }

bool IsKnownLog(const std::string& logName) { return logName == APPLICATION_LOG || logName == SYSTEM_LOG; }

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
  rc = sqlite3_prepare_v2(db.get(),
                          "SELECT record_number, time_generated, time_generated_us, log_name, source, event_type,"
                          " category, event_id, computer_name, user_sid, strings, data FROM events"
                          " WHERE record_number > ?1 AND (?2 IS NULL OR source = ?2)"
                          " AND (?3 IS NULL OR event_type = ?3) ORDER BY record_number LIMIT ?4",
                          -1, &stmt, nullptr);
  StmtPtr select(stmt);
  if (rc != SQLITE_OK) return fail(db.get(), rc);
  sqlite3_bind_int64(stmt, 1, query.afterRecord);
  if (query.source) {
    sqlite3_bind_text(stmt, 2, query.source->data(), static_cast<int>(query.source->size()), SQLITE_STATIC);
  }
  if (query.type) sqlite3_bind_int(stmt, 3, *query.type);
  sqlite3_bind_int64(stmt, 4, query.limit == 0 ? -1 : static_cast<std::int64_t>(query.limit));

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
