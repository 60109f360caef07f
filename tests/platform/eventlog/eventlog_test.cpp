// The event log store: what a write records, how the reader filters, failures
// that must not crash or leak, and several processes sharing the store.
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/store_query.h"
#include "platform/registry/registry.h"
#include "tests/support/platform_root.h"

namespace fs = std::filesystem;

namespace {

// A query with what set puts into it, for the tables of cases.
template <typename Set>
eventlog::EventQuery QueryWith(Set&& set) {
  eventlog::EventQuery q;
  set(q);
  return q;
}

class EventLogStore : public TempPlatformRootTest {
 protected:
  static std::vector<eventlog::EventRecord> ReadAll(const eventlog::EventQuery& query = {}) {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    EXPECT_EQ(eventlog::ReadEvents(query, out, error), eventlog::ReadStatus::Ok) << error;
    return out;
  }

  static void Write(HANDLE h, WORD type, DWORD id, std::vector<std::u16string> strings) {
    std::vector<const WCHAR*> ptrs;
    for (auto& s : strings) ptrs.push_back(s.c_str());
    ASSERT_TRUE(ReportEventW(h, type, 0, id, nullptr, static_cast<WORD>(ptrs.size()), 0, ptrs.data(), nullptr));
  }

  // Runs SQL on the store through a connection of its own, as another
  // process would (a trigger that refuses rows, a clean-up); SQLite's result code.
  static int ExecOnStore(const char* sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(eventlog::StorePath().c_str(), &db);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return rc;
  }

  // A figure of the store, from a connection of the test's own.
  static std::int64_t StoreFigure(const char* sql) {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(eventlog::StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
  }
};

eventlog::EventQuery Query(std::int64_t after, std::optional<std::string> source = std::nullopt,
                           std::optional<WORD> type = std::nullopt, std::size_t limit = 0) {
  eventlog::EventQuery q;
  q.afterRecord = after;
  q.source = std::move(source);
  q.type = type;
  q.limit = limit;
  return q;
}

TEST_F(EventLogStore, RecordsEveryFieldAndReadsItBack) {
  EXPECT_FALSE(fs::exists(eventlog::StorePath()));
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("ZOLTEventloggerV1"));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(fs::exists(eventlog::StorePath()));

  // S-1-5-18: revision 1, one sub-authority.
  std::uint8_t sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  std::u16string s1 = WIDE("host:22");
  std::u16string s2;  // an empty string keeps its place
  std::u16string s3 = WIDE("quote\" backslash\\ nl\n cr\r tab\t bell\a \u00e9\u65e5\u672c \U0001F600 end");
  const WCHAR* strings[] = {s1.c_str(), s2.c_str(), s3.c_str()};
  const std::uint8_t data[] = {0, 1, 2, 0xFF};

  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 7, 0xC00007D0u, sid, 3, sizeof data, strings, data));
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(DeregisterEventSource(h));

  auto events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.recordNumber, 1);
  EXPECT_EQ(e.logName, "Application");
  EXPECT_EQ(e.source, "ZOLTEventloggerV1");
  EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(e.category, 7);
  EXPECT_EQ(e.eventId, 0xC00007D0u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(e.computerName, host);
  EXPECT_EQ(e.userSid, std::vector<std::uint8_t>(sid, sid + sizeof sid));
  EXPECT_EQ(e.strings, (std::vector<std::string>{"host:22", "",
                                                 "quote\" backslash\\ nl\n cr\r tab\t bell\a \xC3\xA9\xE6\x97\xA5\xE6"
                                                 "\x9C\xAC \xF0\x9F\x98\x80 end"}));
  EXPECT_EQ(e.data, std::vector<std::uint8_t>(data, data + sizeof data));
  auto secs = [](auto tp) { return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count(); };
  EXPECT_GE(e.timeGenerated, secs(before));
  EXPECT_LE(e.timeGenerated, secs(after));
  EXPECT_EQ(e.timeGeneratedUs / 1000000, e.timeGenerated);

  // The store is in WAL mode, so that readers never block the writers.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(eventlog::StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(EventLogStore, NoStringsNoDataNoSid) {
  HANDLE h = RegisterEventSourceW(WIDE(""), WIDE("Other"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40000064u, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(h);
  auto events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].strings.empty());
  EXPECT_TRUE(events[0].data.empty());
  EXPECT_TRUE(events[0].userSid.empty());
}

TEST_F(EventLogStore, QueryFiltersBySourceTypeAndRecord) {
  HANDLE a = RegisterEventSourceW(nullptr, WIDE("A"));
  HANDLE b = RegisterEventSourceW(nullptr, WIDE("B"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Write(a, EVENTLOG_ERROR_TYPE, 1, {WIDE("1")});
  Write(b, EVENTLOG_WARNING_TYPE, 2, {WIDE("2")});
  Write(a, EVENTLOG_INFORMATION_TYPE, 3, {WIDE("3")});
  Write(a, EVENTLOG_ERROR_TYPE, 4, {WIDE("4")});
  DeregisterEventSource(a);
  DeregisterEventSource(b);

  auto ids = [](const std::vector<eventlog::EventRecord>& events) {
    std::vector<DWORD> out;
    for (const auto& e : events) out.push_back(e.eventId);
    return out;
  };
  struct Case {
    eventlog::EventQuery query;
    std::vector<DWORD> expected;
  };
  const Case cases[] = {
      {Query(0), {1, 2, 3, 4}},
      {Query(2), {3, 4}},
      {Query(4), {}},
      {Query(0, "A"), {1, 3, 4}},
      {Query(0, "a"), {}},
      {Query(0, std::nullopt, EVENTLOG_ERROR_TYPE), {1, 4}},
      {Query(1, "A", EVENTLOG_ERROR_TYPE), {4}},
      {Query(0, std::nullopt, std::nullopt, 2), {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(ReadAll(c.query)), c.expected);
  // Record numbers rise with every write.
  auto all = ReadAll();
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].recordNumber, static_cast<std::int64_t>(i + 1));
}

TEST_F(EventLogStore, BadArgumentsAndHandlesFailWithoutCrashing) {
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(WIDE("\\\\remote"), WIDE("A")), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceW(nullptr, WIDE("")), nullptr);

  const WCHAR* one[] = {WIDE("x")};
  EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int notAHandle = 0;
  EXPECT_FALSE(ReportEventW(&notAHandle, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_FALSE(DeregisterEventSource(&notAHandle));

  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  const WCHAR* withNull[] = {WIDE("x"), nullptr};
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, withNull, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  EXPECT_EQ(eventlog::OpenSourceCount(), 1u);
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
  // A handle that was closed is no longer usable.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_TRUE(ReadAll().empty());
}

TEST_F(EventLogStore, RegistrationFailsWhenTheStoreCannotBeMade) {
  // The root lies under a regular file, so no directory can be made there.
  std::ofstream(dir_ / "file") << "x";
  ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").c_str(), 1);
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(nullptr, WIDE("A")), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
}

TEST_F(EventLogStore, AFailedWriteReturnsFalseAndTheNextOneWorks) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ExecOnStore("CREATE TRIGGER fail BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'injected'); END"),
            SQLITE_OK);
  const WCHAR* one[] = {WIDE("x")};
  SetLastError(0);
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_NE(GetLastError(), 0u);
  ASSERT_EQ(ExecOnStore("DROP TRIGGER fail"), SQLITE_OK);
  EXPECT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 1, 0, one, nullptr));
  DeregisterEventSource(h);
  auto events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, 2u);
}

TEST_F(EventLogStore, ABatchIsWrittenWholeOrNotAtAll) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  const WCHAR* one[] = {WIDE("x")};
  const char data[] = {'d', 0, 'e'};
  auto batch = [&](std::vector<DWORD> ids) {
    std::vector<eventlog::EventToReport> events;
    for (DWORD id : ids) events.push_back({EVENTLOG_WARNING_TYPE, 3, id, nullptr, 1, sizeof data, one, data});
    return events;
  };
  // The store itself refuses the third row.
  ASSERT_EQ(ExecOnStore("CREATE TRIGGER fail BEFORE INSERT ON events WHEN NEW.event_id = 666"
                        " BEGIN SELECT RAISE(ABORT, 'injected'); END"),
            SQLITE_OK);
  struct Case {
    const char* name;
    std::vector<DWORD> ids;
    std::size_t injectAfter;  // rows before an injected failure; SIZE_MAX: none
    DWORD error;              // 0: any
  };
  const Case cases[] = {
      {"store refuses a row", {1, 2, 666, 4, 5}, SIZE_MAX, 0},
      {"fails before the first row", {1, 2, 3}, 0, ERROR_DISK_FULL},
      {"fails in the middle", {1, 2, 3}, 2, ERROR_DISK_FULL},
      {"fails at the commit", {1, 2, 3}, 3, ERROR_WRITE_FAULT},
  };
  for (const auto& c : cases) {
    if (c.injectAfter != SIZE_MAX) eventlog::InjectWriteFailure(1, c.injectAfter, c.error);
    auto events = batch(c.ids);
    std::int64_t last = -7;
    SetLastError(0);
    EXPECT_FALSE(eventlog::ReportEvents(h, events.data(), events.size(), &last)) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    } else {
      EXPECT_NE(GetLastError(), 0u) << c.name;
    }
    EXPECT_EQ(last, -7) << c.name;
    EXPECT_TRUE(ReadAll().empty()) << c.name;
  }
  // A bad event anywhere in the batch: nothing is written.
  auto bad = batch({1, 2});
  bad[1].strings = nullptr;
  EXPECT_FALSE(eventlog::ReportEvents(h, bad.data(), bad.size(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(ExecOnStore("DROP TRIGGER fail"), SQLITE_OK);

  // The same store takes the next batch, in order, with every field, and a
  // single event after it.
  auto good = batch({1, 2, 666});
  std::int64_t last = 0;
  ASSERT_TRUE(eventlog::ReportEvents(h, good.data(), good.size(), &last));
  EXPECT_TRUE(eventlog::ReportEvents(h, nullptr, 0, &last));  // empty: nothing, last unchanged
  EXPECT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 9, nullptr, 1, 0, one, nullptr));
  DeregisterEventSource(h);
  auto events = ReadAll();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(last, events[2].recordNumber);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].eventId, good[i].eventId);
    EXPECT_EQ(events[i].category, 3);
    EXPECT_EQ(events[i].strings, std::vector<std::string>{"x"});
    EXPECT_EQ(events[i].data, (std::vector<std::uint8_t>{'d', 0, 'e'}));
  }

  // Newest first, below a record, of some ids.
  eventlog::EventQuery q;
  q.newestFirst = true;
  q.beforeRecord = events[3].recordNumber;
  q.eventIds = {1, 666};
  auto found = ReadAll(q);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].eventId, 666u);
  EXPECT_EQ(found[1].eventId, 1u);
}

// A supplier of `count` events (id and category i + 1, the string "event i"
// and the data "d i"), made in buffers reused from one event to the next as a
// streaming writer makes them; it throws instead of making event `throwAt`.
struct NumberedEvents {
  explicit NumberedEvents(std::size_t n, std::size_t throwBefore = SIZE_MAX, int thrownKind = 0)
      : count(n), throwAt(throwBefore), kind(thrownKind) {}

  std::size_t count;
  std::size_t throwAt;
  int kind;  // what it throws: 0 a runtime_error, 1 std::bad_alloc, 2 no standard exception
  std::size_t calls = 0;
  std::size_t made = 0;
  std::string text;
  std::string data;

  eventlog::EventSupplier Supplier() {
    return [this](eventlog::EventUtf8& e) {
      ++calls;
      if (made == throwAt) {
        if (kind == 1) throw std::bad_alloc();
        if (kind == 2) throw 42;
        throw std::runtime_error("supplier failed");
      }
      if (made == count) return false;
      text = "event " + std::to_string(made);
      data = "d " + std::to_string(made);
      ++made;
      e.type = EVENTLOG_INFORMATION_TYPE;
      e.category = static_cast<WORD>(made);
      e.eventId = static_cast<DWORD>(made);
      e.strings = &text;
      e.numStrings = 1;
      e.data = data;
      return true;
    };
  }
};

TEST_F(EventLogStore, AStreamedBatchWritesEveryEventInOrderWithConsecutiveNumbers) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  // Something before, so that the batch's numbers do not simply start at 1.
  Write(h, EVENTLOG_ERROR_TYPE, 999, {WIDE("before")});
  std::int64_t before = 1;
  for (std::size_t n : {1u, 3u, 500u, 9000u}) {  // 9000: the log sent to the disk on the way
    NumberedEvents events{n};
    std::size_t count = 12345;
    std::int64_t last = -7;
    ASSERT_TRUE(eventlog::ReportEventStream(h, events.Supplier(), &count, &last)) << n;
    EXPECT_EQ(count, n);
    EXPECT_EQ(events.calls, n + 1) << "asked once more to learn that the batch ends";
    EXPECT_EQ(last, before + static_cast<std::int64_t>(n));
    auto stored = ReadAll(Query(before));
    ASSERT_EQ(stored.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(stored[i].recordNumber, before + 1 + static_cast<std::int64_t>(i));
      EXPECT_EQ(stored[i].eventId, i + 1);
      EXPECT_EQ(stored[i].category, i + 1);
      EXPECT_EQ(stored[i].type, EVENTLOG_INFORMATION_TYPE);
      EXPECT_EQ(stored[i].strings, std::vector<std::string>{"event " + std::to_string(i)});
      const std::string data = "d " + std::to_string(i);
      EXPECT_EQ(stored[i].data, std::vector<std::uint8_t>(data.begin(), data.end()));
    }
    before = last;
  }
  // The count and last record may be left out.
  NumberedEvents two{2};
  EXPECT_TRUE(eventlog::ReportEventStream(h, two.Supplier(), nullptr, nullptr));
  EXPECT_EQ(ReadAll(Query(before)).size(), 2u);
  DeregisterEventSource(h);
}

TEST_F(EventLogStore, AnEmptyStreamSucceedsWithoutOpeningATransaction) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  // Another connection holds the write lock: a write that began a
  // transaction would wait for it and fail.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(eventlog::StorePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  NumberedEvents none{0};
  std::size_t count = 12345;
  std::int64_t last = -7;
  SetLastError(0);
  EXPECT_TRUE(eventlog::ReportEventStream(h, none.Supplier(), &count, &last)) << GetLastError();
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(last, -7);
  EXPECT_EQ(none.calls, 1u);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(ReadAll().empty());
  DeregisterEventSource(h);
}

TEST_F(EventLogStore, AStreamThatFailsLeavesNoneOfItsEvents) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* name;
    std::size_t throwAt;      // the supplier throws instead of making this event; SIZE_MAX: never
    int thrown;               // what it throws: 0 a runtime_error, 1 std::bad_alloc, 2 an int
    std::size_t injectAfter;  // rows before an injected failure; SIZE_MAX: none
    DWORD error;
    // Rows are inserted in groups: the cases past 16 events fail after a
    // whole group went in, with more rows waiting for the next one.
    std::size_t events = 5;
    bool refuse20 = false;  // the store itself refuses event id 20
  };
  const Case cases[] = {
      {"supplier throws at once", 0, 0, SIZE_MAX, ERROR_INVALID_FUNCTION},
      {"supplier throws after twenty events", 20, 0, SIZE_MAX, ERROR_INVALID_FUNCTION, 40},
      {"write fails after one group", SIZE_MAX, 0, 16, ERROR_DISK_FULL, 40},
      {"write fails after twenty rows", SIZE_MAX, 0, 20, ERROR_DISK_FULL, 40},
      {"write fails at the commit of two groups and a rest", SIZE_MAX, 0, 40, ERROR_WRITE_FAULT, 40},
      {"the store refuses a row of the second group", SIZE_MAX, 0, SIZE_MAX, ERROR_WRITE_FAULT, 40, true},
      {"supplier throws after one event", 1, 0, SIZE_MAX, ERROR_INVALID_FUNCTION},
      {"supplier throws after three events", 3, 0, SIZE_MAX, ERROR_INVALID_FUNCTION},
      {"supplier runs out of memory after two events", 2, 1, SIZE_MAX, ERROR_NOT_ENOUGH_MEMORY},
      {"supplier throws no standard exception", 2, 2, SIZE_MAX, ERROR_INVALID_FUNCTION},
      {"write fails before the first row", SIZE_MAX, 0, 0, ERROR_DISK_FULL},
      {"write fails in the middle", SIZE_MAX, 0, 2, ERROR_DISK_FULL},
      {"write fails at the commit", SIZE_MAX, 0, 5, ERROR_WRITE_FAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.injectAfter != SIZE_MAX) eventlog::InjectWriteFailure(1, c.injectAfter, c.error);
    if (c.refuse20) {
      ASSERT_EQ(ExecOnStore("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.event_id = 20"
                            " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                SQLITE_OK);
    }
    NumberedEvents events{c.events, c.throwAt, c.thrown};
    std::size_t count = 12345;
    std::int64_t last = -7;
    SetLastError(0);
    EXPECT_FALSE(eventlog::ReportEventStream(h, events.Supplier(), &count, &last));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(last, -7);
    EXPECT_TRUE(ReadAll().empty());
    // The same handle writes again at once: no transaction was left open.
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 77, nullptr, 0, 0, nullptr, nullptr));
    auto after = ReadAll();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].eventId, 77u);
    // Cleared for the next case by another connection.
    EXPECT_EQ(ExecOnStore("DELETE FROM events; DROP TRIGGER IF EXISTS refuse"), SQLITE_OK);
  }
  // Afterwards a whole stream goes in.
  NumberedEvents events{4};
  std::size_t count = 0;
  ASSERT_TRUE(eventlog::ReportEventStream(h, events.Supplier(), &count, nullptr));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(ReadAll().size(), 4u);
  DeregisterEventSource(h);
}

TEST_F(EventLogStore, EachEventOfABatchKeepsItsOwnCategoryAndUser) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  // S-1-5-18, and S-1-5-21-1-2-3-1000 (four sub-authorities more).
  std::uint8_t system[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  std::uint8_t user[28] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE8, 3, 0, 0};
  struct Case {
    WORD category;
    std::uint8_t* sid;
    std::size_t sidSize;
  };
  const Case cases[] = {
      {4, system, sizeof system}, {0, nullptr, 0}, {9, user, sizeof user}, {4, system, sizeof system}};
  const WCHAR* one[] = {WIDE("x")};
  std::vector<eventlog::EventToReport> batch;
  for (const auto& c : cases) batch.push_back({EVENTLOG_WARNING_TYPE, c.category, 1, c.sid, 1, 0, one, nullptr});
  ASSERT_TRUE(eventlog::ReportEvents(h, batch.data(), batch.size(), nullptr));
  std::size_t i = 0;
  const std::string x = "x";
  const eventlog::EventSupplier next = [&](eventlog::EventUtf8& e) {
    if (i == std::size(cases)) return false;
    e.type = EVENTLOG_WARNING_TYPE;
    e.category = cases[i].category;
    e.eventId = 2;
    e.userSid = cases[i].sid;
    e.strings = &x;
    e.numStrings = 1;
    ++i;
    return true;
  };
  ASSERT_TRUE(eventlog::ReportEventStream(h, next, nullptr, nullptr));
  DeregisterEventSource(h);
  auto events = ReadAll();
  ASSERT_EQ(events.size(), 2 * std::size(cases));
  for (std::size_t k = 0; k < events.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k % std::size(cases)];
    EXPECT_EQ(events[k].eventId, k < std::size(cases) ? 1u : 2u);
    EXPECT_EQ(events[k].category, c.category);
    EXPECT_EQ(events[k].userSid, std::vector<std::uint8_t>(c.sid, c.sid + c.sidSize));
    EXPECT_EQ(events[k].strings, std::vector<std::string>{"x"});
  }
}

TEST_F(EventLogStore, ReaderOnMissingEmptyAndDamagedStores) {
  std::vector<eventlog::EventRecord> out;
  std::string error;
  // Missing: an empty log, and reading does not create it.
  EXPECT_EQ(eventlog::ReadEvents({}, out, error), eventlog::ReadStatus::NoStore);
  EXPECT_FALSE(fs::exists(dir_ / "root"));

  fs::create_directories(dir_ / "root" / "eventlog");
  // An empty file is an empty database.
  std::ofstream(eventlog::StorePath()).close();
  EXPECT_EQ(eventlog::ReadEvents({}, out, error), eventlog::ReadStatus::Ok) << error;
  EXPECT_TRUE(out.empty());

  // Damaged: what can be read of it (nothing here), and one line that says so.
  std::ofstream(eventlog::StorePath(), std::ios::trunc) << std::string(4096, 'g');
  EXPECT_EQ(eventlog::ReadEvents({}, out, error), eventlog::ReadStatus::Damaged);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(error.find(eventlog::StorePath() + " is damaged"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

// Two processes write while a third reads: every event arrives, in each
// writer's order, and nobody meets a lock error.
TEST_F(EventLogStore, TwoWritersAndAReaderShareTheStore) {
  constexpr int PER_WRITER = 300;
  // Create the store first so that both writers race only on the writes.
  HANDLE first = RegisterEventSourceW(nullptr, WIDE("setup"));
  ASSERT_NE(first, nullptr);
  DeregisterEventSource(first);

  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::u16string source = w == 0 ? WIDE("W0") : WIDE("W1");
      int failures = 0;
      // Writer 0 keeps one handle; writer 1 registers for every event, as the
      // event writers do.
      HANDLE kept = w == 0 ? RegisterEventSourceW(nullptr, source.c_str()) : nullptr;
      for (int i = 0; i < PER_WRITER; ++i) {
        HANDLE h = w == 0 ? kept : RegisterEventSourceW(nullptr, source.c_str());
        std::u16string text = std::u16string(WIDE("n")) + static_cast<char16_t>(WIDE('0') + i % 10);
        const WCHAR* strings[] = {text.c_str()};
        if (!ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, strings, nullptr))
          ++failures;
        if (w == 1) DeregisterEventSource(h);
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }

  // Read while they write: never a failure, and record numbers only grow.
  std::int64_t last = 0;
  std::size_t seen = 0;
  std::map<pid_t, int> status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (bool done = false; !done;) {
    // Once both have ended, one more read takes what they wrote last.
    done = status.size() == children.size();
    std::vector<eventlog::EventRecord> out;
    std::string error;
    ASSERT_EQ(eventlog::ReadEvents(Query(last), out, error), eventlog::ReadStatus::Ok) << error;
    for (const auto& e : out) {
      ASSERT_GT(e.recordNumber, last);
      last = e.recordNumber;
      ++seen;
    }
    for (pid_t pid : children) {
      int s = 0;
      if (status.count(pid) == 0 && ::waitpid(pid, &s, WNOHANG) == pid) status[pid] = s;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& [pid, s] : status) {
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << "writer " << pid << " status " << s;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(2 * PER_WRITER));

  for (const char* source : {"W0", "W1"}) {
    auto events = ReadAll(Query(0, source));
    ASSERT_EQ(events.size(), static_cast<std::size_t>(PER_WRITER)) << source;
    for (int i = 0; i < PER_WRITER; ++i) EXPECT_EQ(events[i].eventId, static_cast<DWORD>(i)) << source;
  }
}

// ---- A damaged store ---------------------------------------------------------

// A store of many events, written and closed, then damaged on the disk as a
// fault of the disk or a careless hand would: the test compares what is read
// and kept afterwards with what was written.
class DamagedStore : public EventLogStore {
 protected:
  static constexpr int EVENTS = 3000;

  // Writes the events (each names its number in its string and data) in
  // batches, and closes the store; in a process of its own, as the service
  // that wrote them before it was stopped (this one has then never checked
  // the store), unless inProcess. With uncommitted, that process then
  // writes a batch of so many events more and stops as if it died as the
  // batch committed: the commit's frame of the write-ahead log is cut off, so
  // that the log ends in the valid frames of a transaction never committed.
  void WriteEvents(bool inProcess = false, int uncommitted = 0) {
    const pid_t pid = inProcess ? 0 : ::fork();
    ASSERT_GE(pid, 0);
    if (pid != 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      if (uncommitted > 0) {
        const std::string wal = eventlog::StorePath() + "-wal";
        const std::string header = Bytes(wal).substr(0, 32);
        ASSERT_EQ(header.size(), 32u);
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        const std::uintmax_t pageSize = std::uintmax_t{h[8]} << 24 | h[9] << 16 | h[10] << 8 | h[11];
        fs::resize_file(wal, fs::file_size(wal) - 24 - pageSize);
      }
      written_ = ReadAll();
      ASSERT_EQ(written_.size(), static_cast<std::size_t>(EVENTS));
      return;
    }
    HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    if (h == nullptr) ::_exit(1);
    for (int first = 0; first < EVENTS; first += 500) {
      int i = first;
      std::string text, data;
      const eventlog::EventSupplier next = [&](eventlog::EventUtf8& e) {
        if (i == first + 500 || i == EVENTS) return false;
        text = "event " + std::to_string(i) + " " + std::string(150, 'x');
        data = "data " + std::to_string(i);
        e.type = EVENTLOG_WARNING_TYPE;
        e.eventId = static_cast<DWORD>(i);
        e.strings = &text;
        e.numStrings = 1;
        e.data = data;
        ++i;
        return true;
      };
      if (!eventlog::ReportEventStream(h, next, nullptr, nullptr)) ::_exit(2);
    }
    if (uncommitted > 0) {
      NumberedEvents batch{static_cast<std::size_t>(uncommitted)};
      if (!eventlog::ReportEventStream(h, batch.Supplier(), nullptr, nullptr)) ::_exit(3);
      // Not closed: its close would copy the write-ahead log into the store.
      ::_exit(0);
    }
    DeregisterEventSource(h);
    if (!inProcess) ::_exit(0);
    written_ = ReadAll();
    ASSERT_EQ(written_.size(), static_cast<std::size_t>(EVENTS));
  }

  // Bytes of no meaning over the store from offset on.
  static void Overwrite(std::uintmax_t offset, std::size_t count) {
    std::fstream file(eventlog::StorePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < count; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      file.put(static_cast<char>(x));
    }
  }

  // The number (from 1) of the page of the given kind (0x0D a leaf of a
  // table, 0x0A of an index) nearest to the page near.
  static std::int64_t PageOfKind(unsigned char kind, std::int64_t near, std::int64_t pageSize) {
    const std::string file = Bytes(eventlog::StorePath());
    std::int64_t found = 0;
    for (std::int64_t page = 2; page * pageSize <= static_cast<std::int64_t>(file.size()); ++page) {
      if (static_cast<unsigned char>(file[static_cast<std::size_t>((page - 1) * pageSize)]) != kind) continue;
      if (found == 0 || std::abs(page - near) < std::abs(found - near)) found = page;
    }
    return found;
  }

  static std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The files the damaged store was set aside as.
  static std::vector<fs::path> SetAside() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::path(eventlog::StorePath()).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("Application.damaged-") && name.ends_with(".db")) found.push_back(entry.path());
    }
    return found;
  }

  // Every event read is one that was written, whole and under its number;
  // returns how many.
  std::size_t ExpectWritten(const std::vector<eventlog::EventRecord>& events) {
    std::int64_t previous = 0;
    for (const auto& e : events) {
      EXPECT_GT(e.recordNumber, previous) << "in order, and nothing twice";
      previous = e.recordNumber;
      if (e.recordNumber < 1 || e.recordNumber > EVENTS) {
        ADD_FAILURE() << "record " << e.recordNumber << " was never written";
        continue;
      }
      const eventlog::EventRecord& w = written_[static_cast<std::size_t>(e.recordNumber - 1)];
      EXPECT_EQ(e.eventId, w.eventId);
      EXPECT_EQ(e.strings, w.strings);
      EXPECT_EQ(e.data, w.data);
      EXPECT_EQ(e.source, w.source);
      EXPECT_EQ(e.timeGeneratedUs, w.timeGeneratedUs);
    }
    return events.size();
  }

  std::vector<eventlog::EventRecord> written_;
};

TEST_F(DamagedStore, IsSetAsideAndWhatCanBeReadOfItStartsTheNewLog) {
  WriteEvents();
  const std::int64_t pageSize = StoreFigure("PRAGMA page_size");
  const std::int64_t pages = StoreFigure("PRAGMA page_count");
  const std::int64_t root = StoreFigure("SELECT rootpage FROM sqlite_master WHERE name = 'events'");
  ASSERT_GT(pages, 20);
  const auto size = static_cast<std::uintmax_t>(pageSize * pages);
  ASSERT_EQ(fs::file_size(eventlog::StorePath()), size);
  // A page's worth of rows, and a margin for the page a row spans into.
  const int perPage = static_cast<int>(EVENTS / (pages - 2));
  struct Case {
    const char* name;
    std::function<void()> damage;
    int fewest;  // events read, at least and at most
    int most;
    // What a reader is told. An empty file reads as an empty log: only a
    // writer, which never leaves one, knows it for damage.
    eventlog::ReadStatus read = eventlog::ReadStatus::Damaged;
  } cases[] = {
      {"cut in half", [&] { fs::resize_file(eventlog::StorePath(), size / 2); }, EVENTS / 2 - 3 * perPage,
       EVENTS / 2 + perPage},
      {"its last 1000 bytes cut", [&] { fs::resize_file(eventlog::StorePath(), size - 1000); }, EVENTS - 2 * perPage,
       EVENTS - 1},
      {"its first page overwritten", [&] { Overwrite(0, static_cast<std::size_t>(pageSize)); }, EVENTS, EVENTS},
      {"a page of events in its middle overwritten",
       [&] { Overwrite((PageOfKind(0x0D, pages / 2, pageSize) - 1) * pageSize, pageSize); }, EVENTS - 2 * perPage,
       EVENTS - 1},
      {"its last page of events overwritten",
       [&] { Overwrite((PageOfKind(0x0D, pages, pageSize) - 1) * pageSize, pageSize); }, EVENTS - 2 * perPage,
       EVENTS - 1},
      // Every event reads back through the table; the check finds it.
      {"a page of an index overwritten",
       [&] { Overwrite((PageOfKind(0x0A, pages, pageSize) - 1) * pageSize, pageSize); }, EVENTS, EVENTS,
       eventlog::ReadStatus::Ok},
      {"the table's root overwritten", [&] { Overwrite((root - 1) * pageSize, pageSize); }, EVENTS, EVENTS},
      {"emptied", [&] { fs::resize_file(eventlog::StorePath(), 0); }, 0, 0, eventlog::ReadStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(eventlog::StorePath()).parent_path());
    WriteEvents();
    c.damage();
    const std::string damaged = Bytes(eventlog::StorePath());

    // A reader is shown what can be read, and told that the log is damaged.
    std::vector<eventlog::EventRecord> shown;
    std::string error;
    ASSERT_EQ(eventlog::ReadEvents({}, shown, error), c.read) << error;
    const std::size_t read = ExpectWritten(shown);
    EXPECT_GE(read, static_cast<std::size_t>(c.fewest));
    EXPECT_LE(read, static_cast<std::size_t>(c.most));
    if (c.read == eventlog::ReadStatus::Damaged) {
      EXPECT_NE(error.find(eventlog::StorePath() + " is damaged"), std::string::npos) << error;
      EXPECT_NE(error.find(std::to_string(read) + " of its events could be read"), std::string::npos) << error;
    }

    // The next writer finds the damage: the file is set aside as it was, and
    // the new log holds what could be read, then the store's error event.
    HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    ASSERT_NE(h, nullptr);
    const auto aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(Bytes(aside[0]) == damaged) << "the damaged file is kept as it was";
    Write(h, EVENTLOG_INFORMATION_TYPE, 7777, {WIDE("after")});
    DeregisterEventSource(h);
    auto events = ReadAll();
    ASSERT_EQ(events.size(), read + 2);
    const std::vector<eventlog::EventRecord> saved(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(read));
    EXPECT_EQ(ExpectWritten(saved), read);
    for (std::size_t i = 0; i < read; ++i) EXPECT_EQ(saved[i].recordNumber, shown[i].recordNumber);
    const eventlog::EventRecord& note = events[read];
    EXPECT_EQ(note.source, eventlog::EVENTLOG_SOURCE);
    EXPECT_EQ(note.eventId, eventlog::EVENT_LOG_DAMAGED);
    EXPECT_EQ(note.type, EVENTLOG_ERROR_TYPE);
    // Numbers go on above every one that can still be seen.
    if (read > 0) {
      EXPECT_GT(note.recordNumber, saved.back().recordNumber);
    }
    EXPECT_GT(note.recordNumber, EVENTS - perPage);
    ASSERT_EQ(note.strings.size(), 7u);
    EXPECT_EQ(note.strings[0], "Application");
    EXPECT_EQ(note.strings[1], eventlog::StorePath());
    EXPECT_EQ(note.strings[2], aside[0].string());
    EXPECT_FALSE(note.strings[3].empty());
    EXPECT_EQ(note.strings[4], std::to_string(read));
    EXPECT_EQ(note.strings[5], read == 0 ? "" : std::to_string(saved.front().recordNumber));
    EXPECT_EQ(note.strings[6], read == 0 ? "" : std::to_string(saved.back().recordNumber));
    const std::string message = eventlog::FormatStoreEventMessage(note.eventId, note.strings);
    EXPECT_NE(message.find(aside[0].string()), std::string::npos) << message;
    EXPECT_EQ(events[read + 1].eventId, 7777u);
    EXPECT_EQ(events[read + 1].recordNumber, note.recordNumber + 1);
  }
}

// Damage that comes after the store was checked shows when a write meets it:
// a batch fails (its events are not counted as written) and the store is set
// aside; a single event is written into the new store; a handle opened
// before follows the store to its new file.
TEST_F(DamagedStore, AWriteThatMeetsDamageIsNeverCountedInTheDamagedFile) {
  WriteEvents(true);  // checked: this process does not read the whole file again
  HANDLE before = RegisterEventSourceW(nullptr, WIDE("Before"));
  ASSERT_NE(before, nullptr);
  const std::int64_t pageSize = StoreFigure("PRAGMA page_size");
  const std::int64_t root = StoreFigure("SELECT rootpage FROM sqlite_master WHERE name = 'events'");
  Overwrite((root - 1) * pageSize, pageSize);

  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  NumberedEvents batch{5};
  std::size_t count = 99;
  EXPECT_FALSE(eventlog::ReportEventStream(h, batch.Supplier(), &count, nullptr));
  EXPECT_EQ(GetLastError(), 1500u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(SetAside().size(), 1u);
  NumberedEvents again{5};
  ASSERT_TRUE(eventlog::ReportEventStream(h, again.Supplier(), &count, nullptr));
  EXPECT_EQ(count, 5u);
  DeregisterEventSource(h);

  // The new store damaged in turn after its check: one event goes through.
  const std::int64_t newRoot = StoreFigure("SELECT rootpage FROM sqlite_master WHERE name = 'events'");
  Overwrite((newRoot - 1) * pageSize, pageSize);
  h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  Write(h, EVENTLOG_ERROR_TYPE, 8888, {WIDE("one")});
  DeregisterEventSource(h);
  EXPECT_EQ(SetAside().size(), 2u);
  Write(before, EVENTLOG_ERROR_TYPE, 9999, {WIDE("from before")});
  DeregisterEventSource(before);

  auto events = ReadAll();
  std::vector<DWORD> tail;
  for (const auto& e : events) {
    if (e.source != "Writer" || e.recordNumber > EVENTS) tail.push_back(e.eventId);
  }
  EXPECT_EQ(tail,
            (std::vector<DWORD>{eventlog::EVENT_LOG_DAMAGED, 1, 2, 3, 4, 5, eventlog::EVENT_LOG_DAMAGED, 8888, 9999}));
  EXPECT_EQ(ExpectWritten({events.begin(), events.begin() + EVENTS}), static_cast<std::size_t>(EVENTS));
}

// Damage SQLite's open does not report as such: a header byte that makes every
// write fail with another error, an index that no longer matches its table
// (the quick check passes). The first writer to open the store sets it aside
// as it would any damage, whether this process checked the store before or
// not, and the start event and the records are written into the new one.
TEST_F(DamagedStore, DamageTheOpenDoesNotSeeIsSetAside) {
  // The first value of the first cell of an index's first leaf page that
  // has cells (the empty series table is one too), changed.
  auto index = [&] {
    const std::int64_t pageSize = StoreFigure("PRAGMA page_size");
    const std::string bytes = Bytes(eventlog::StorePath());
    std::streamoff at = 0;
    for (std::int64_t page = 2; at == 0 && page * pageSize <= static_cast<std::int64_t>(bytes.size()); ++page) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + (page - 1) * pageSize);
      if (p[0] == 0x0A && (p[3] << 8 | p[4]) > 0) at = (page - 1) * pageSize;
    }
    ASSERT_GT(at, 0);
    const auto* pointer = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8);
    const std::streamoff cell = at + (pointer[0] << 8 | pointer[1]);
    std::fstream file(eventlog::StorePath(), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char head[2] = {};  // the payload's size, the record header's size
    file.seekg(cell);
    file.read(reinterpret_cast<char*>(head), 2);
    ASSERT_LT(head[0], 0x80);
    char value = 0;
    file.seekg(cell + 1 + head[1]);
    file.get(value);
    file.seekp(cell + 1 + head[1]);
    file.put(static_cast<char>(value ^ 0x55));
  };
  auto header = [](std::streamoff at, unsigned char value) {
    return [=] {
      std::fstream file(eventlog::StorePath(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(at);
      file.put(static_cast<char>(value));
    };
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;  // in the damage event
    // What a reader is told: an index the reader's queries need not use
    // still reads back every event.
    eventlog::ReadStatus read;
  } cases[] = {
      {"the header's write version", header(18, 3), "the byte at 18 reads 3", eventlog::ReadStatus::Damaged},
      {"the header's schema format", header(47, 5), "schema format reads 5", eventlog::ReadStatus::Damaged},
      {"an index", index, "missing from index", eventlog::ReadStatus::Ok},
  };
  for (const Case& c : cases) {
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (checked ? ", after this process checked the store" : ""));
      fs::remove_all(fs::path(eventlog::StorePath()).parent_path());
      WriteEvents(checked);
      c.damage();
      std::vector<eventlog::EventRecord> shown;
      std::string error;
      EXPECT_EQ(eventlog::ReadEvents({}, shown, error), c.read) << error;
      EXPECT_EQ(ExpectWritten(shown), static_cast<std::size_t>(EVENTS));

      // An index is checked at a process's first open; after it, the damage
      // shows when a write meets it: here as a full log overwrites the
      // oldest events, whose index entries are gone. That write fails, and
      // the next goes into the new store.
      const bool atWrite = checked && c.read == eventlog::ReadStatus::Ok;
      if (atWrite) {
        ASSERT_EQ(eventlog::SetLogMaxSize("Application", 1024 * 1024), 0u);
      }
      HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
      ASSERT_NE(h, nullptr);
      if (atWrite) {
        int batches = 0;
        for (NumberedEvents batch{100};
             batches < 100 && eventlog::ReportEventStream(h, batch.Supplier(), nullptr, nullptr);
             batch = NumberedEvents{100}) {
          ++batches;
          ASSERT_TRUE(SetAside().empty());
        }
        ASSERT_LT(batches, 100) << "no write met the damage";
        EXPECT_EQ(GetLastError(), 1500u);
        ASSERT_EQ(SetAside().size(), 1u);
        NumberedEvents again{100};
        ASSERT_TRUE(eventlog::ReportEventStream(h, again.Supplier(), nullptr, nullptr));
        DeregisterEventSource(h);
        const auto events = ReadAll();
        const auto note = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.eventId == eventlog::EVENT_LOG_DAMAGED; });
        ASSERT_NE(note, events.end());
        ASSERT_EQ(note->strings.size(), 7u);
        EXPECT_NE(note->strings[3].find(c.reason), std::string::npos) << note->strings[3];
        EXPECT_EQ(std::distance(note, events.end()), 101);
        continue;
      }
      Write(h, EVENTLOG_INFORMATION_TYPE, 7777, {WIDE("start")});
      DeregisterEventSource(h);
      ASSERT_EQ(SetAside().size(), 1u);
      const auto events = ReadAll();
      ASSERT_EQ(events.size(), static_cast<std::size_t>(EVENTS + 2));
      EXPECT_EQ(ExpectWritten({events.begin(), events.begin() + EVENTS}), static_cast<std::size_t>(EVENTS));
      EXPECT_EQ(events[EVENTS].eventId, eventlog::EVENT_LOG_DAMAGED);
      ASSERT_EQ(events[EVENTS].strings.size(), 7u);
      EXPECT_NE(events[EVENTS].strings[3].find(c.reason), std::string::npos) << events[EVENTS].strings[3];
      EXPECT_EQ(events[EVENTS].strings[4], std::to_string(EVENTS));
      EXPECT_EQ(events[EVENTS + 1].eventId, 7777u);
    }
  }
}

// A writer that dies as it commits leaves the valid frames of a transaction
// never committed at the end of the write-ahead log (thousands of rows here,
// over pages that also hold committed ones): what is read of the damaged
// store, by a reader or into the store that takes its place, is what was
// committed, and nothing of that batch.
TEST_F(DamagedStore, WhatIsReadOfItIsWhatWasCommitted) {
  WriteEvents(false, 5000);
  {
    // Its header damaged in the file: SQLite would read its pages from the
    // write-ahead log, which holds them all.
    std::fstream file(eventlog::StorePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);
    file.put('\x07');
  }

  std::vector<eventlog::EventRecord> shown;
  std::string error;
  ASSERT_EQ(eventlog::ReadEvents({}, shown, error), eventlog::ReadStatus::Damaged) << error;
  EXPECT_EQ(ExpectWritten(shown), static_cast<std::size_t>(EVENTS));

  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  DeregisterEventSource(h);
  ASSERT_EQ(SetAside().size(), 1u);
  const auto events = ReadAll();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(EVENTS + 1));
  EXPECT_EQ(ExpectWritten({events.begin(), events.begin() + EVENTS}), static_cast<std::size_t>(EVENTS));
  EXPECT_EQ(events[EVENTS].eventId, eventlog::EVENT_LOG_DAMAGED);
}

// A damaged store whose rows reach the ends of what a number and a time can
// be (a store another writer made): the salvage bounds its arithmetic, and
// where no number is left above the highest, SQLite numbers the store's event
// and the next ones (at random, as it does then).
TEST_F(DamagedStore, RowsAtTheEndsOfTheRangeAreSalvaged) {
  WriteEvents();
  ASSERT_EQ(ExecOnStore("UPDATE events SET record_number = 9223372036854775807 WHERE record_number = 3000;"
                        "UPDATE events SET time_generated = -9223372036854775808 WHERE record_number = 1"),
            SQLITE_OK);
  {
    std::fstream file(eventlog::StorePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);
    file.put('\x07');
  }
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  Write(h, EVENTLOG_INFORMATION_TYPE, 7777, {WIDE("after")});
  DeregisterEventSource(h);
  const auto events = ReadAll();
  // Record 1 (its times disagree) is not taken for an event of the log.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(EVENTS - 1 + 2));
  EXPECT_EQ(events.front().recordNumber, 2);
  std::vector<DWORD> ids;
  for (const auto& e : events) {
    EXPECT_GT(e.recordNumber, 0);
    if (e.source != "Writer" || e.eventId == 7777) ids.push_back(e.eventId);
  }
  // Numbered at random below the highest: in no order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<DWORD>{7777, eventlog::EVENT_LOG_DAMAGED}));
}

// A link at the store's file, its write-ahead log or its shared-memory index
// is never followed (the writer would write wherever it points): the store is
// set aside with the link as it is, and the new one holds what could be read
// of the store's own file, then the store's event and the next write.
TEST_F(DamagedStore, ALinkAtTheStoreIsSetAsideNotFollowed) {
  const std::string store = eventlog::StorePath();
  struct Case {
    const char* name;
    const char* suffix;  // of the file that is a link
    bool dangling;
    const char* reason;
  } cases[] = {
      {"its file", "", false, "its file is a symbolic link"},
      {"its file, to nowhere", "", true, "its file is a symbolic link"},
      {"its write-ahead log", "-wal", false, "its write-ahead log is a symbolic link"},
      {"its shared-memory index", "-shm", false, "its shared-memory index is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "root");
    fs::remove_all(dir_ / "target");
    HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    ASSERT_NE(h, nullptr);
    Write(h, EVENTLOG_INFORMATION_TYPE, 1, {WIDE("before")});
    DeregisterEventSource(h);
    // The target: the store itself moved away (a writer that followed the
    // link would write into it), or bytes of no meaning.
    const fs::path link = store + c.suffix;
    const fs::path target = dir_ / "target";
    if (*c.suffix == '\0') {
      fs::rename(store, target);
      for (const char* other : {"-wal", "-shm"}) fs::remove(store + other);
    } else {
      std::ofstream(target, std::ios::binary) << std::string(40000, 'p');
      fs::remove(link);
    }
    if (c.dangling) fs::remove(target);
    fs::create_symlink(target, link);
    const std::string before = c.dangling ? "" : Bytes(target);

    h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    ASSERT_NE(h, nullptr);
    Write(h, EVENTLOG_INFORMATION_TYPE, 7777, {WIDE("after")});
    DeregisterEventSource(h);
    EXPECT_EQ(fs::exists(target), !c.dangling);
    if (!c.dangling) {
      EXPECT_TRUE(Bytes(target) == before) << "the target was written";
    }
    EXPECT_FALSE(fs::is_symlink(link));
    const auto aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(aside[0].string() + c.suffix)) << "the link is set aside as it is";

    const auto events = ReadAll();
    const std::size_t saved = *c.suffix == '\0' ? 0 : 1;  // the store's own file is read, never a link
    ASSERT_EQ(events.size(), saved + 2);
    if (saved == 1) {
      EXPECT_EQ(events[0].strings, std::vector<std::string>{"before"});
    }
    EXPECT_EQ(events[saved].eventId, eventlog::EVENT_LOG_DAMAGED);
    ASSERT_EQ(events[saved].strings.size(), 7u);
    EXPECT_NE(events[saved].strings[3].find(c.reason), std::string::npos) << events[saved].strings[3];
    EXPECT_EQ(events[saved + 1].eventId, 7777u);
  }
}

// The store's folder and files have their modes whatever the umask: nobody
// else may write them, the group may read them.
TEST_F(EventLogStore, TheStoreAndItsFolderHaveTheirModesWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_ / "root");
    const mode_t old = ::umask(mask);
    HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    ::umask(old);
    ASSERT_NE(h, nullptr);
    Write(h, EVENTLOG_INFORMATION_TYPE, 1, {WIDE("x")});
    const fs::path folder = fs::path(eventlog::StorePath()).parent_path();
    const std::pair<fs::path, fs::perms> expected[] = {
        {dir_ / "root", fs::perms(0755)},
        {folder, fs::perms(0750)},
        {eventlog::StorePath(), fs::perms(0640)},
        {eventlog::StorePath() + "-wal", fs::perms(0640)},
        {eventlog::StorePath() + "-shm", fs::perms(0640)},
        {folder / "Application.lock", fs::perms(0640)},
    };
    for (const auto& [path, perms] : expected) {
      EXPECT_EQ(fs::status(path).permissions(), perms) << path;
    }
    DeregisterEventSource(h);
  }
}

// The reader's statements answer from the store's indexes: a search by time
// finds its first event in the time index, a filter by code reads the code
// index, and the rest goes along the record numbers, never the whole table.
TEST_F(EventLogStore, TheReadersQueriesUseTheIndexes) {
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  Write(h, EVENTLOG_INFORMATION_TYPE, 1, {WIDE("x")});
  DeregisterEventSource(h);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(eventlog::StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto plan = [&](const std::string& sql) {
    std::string details;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      details += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      details += "; ";
    }
    sqlite3_finalize(stmt);
    return details;
  };
  struct Case {
    const char* name;
    std::string sql;
    const char* uses;
  } cases[] = {
      {"the first event since a time", eventlog::store::FIRST_SINCE_SQL,
       "USING COVERING INDEX events_time (time_generated>?)"},
      {"codes", eventlog::store::EventsSql(QueryWith([](auto& q) {
         q.codes = {2000, 3000};
       })),
       "USING INDEX events_code"},
      {"codes, the newest first",
       eventlog::store::EventsSql(QueryWith([](auto& q) { q.codes = {2000}, q.newestFirst = true, q.limit = 1; })),
       "USING INDEX events_code"},
      {"after a record", eventlog::store::EventsSql({}), "USING INTEGER PRIMARY KEY (rowid>?)"},
      {"since a time, from its first event", eventlog::store::EventsSql(QueryWith([](auto& q) { q.since = 1; })),
       "USING INTEGER PRIMARY KEY (rowid>?)"},
      {"the newest first, below a record",
       eventlog::store::EventsSql(QueryWith([](auto& q) { q.newestFirst = true, q.beforeRecord = 9, q.limit = 3; })),
       "USING INTEGER PRIMARY KEY"},
  };
  for (const Case& c : cases) {
    const std::string details = plan(c.sql);
    EXPECT_NE(details.find(c.uses), std::string::npos) << c.name << ": " << details;
    EXPECT_EQ(details.find("SCAN events"), std::string::npos) << c.name << ": " << details;
  }
  sqlite3_close(db);
}

// ---- The log's size ----------------------------------------------------------

// A log with a maximum size in the registry, written past it.
class SizedLog : public EventLogStore {
 protected:
  static constexpr std::uint64_t MAX = 1024 * 1024;

  static void SetValue(const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"), 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Writes count events in one batch, each with the data given, or with its
  // number when data is empty, or what dataOf makes of its number. The
  // write's result.
  static BOOL WriteBatch(HANDLE h, int count, const std::string& data = "",
                         const std::function<std::string(int)>& dataOf = nullptr) {
    int i = 0;
    std::string text, bytes;
    const eventlog::EventSupplier next = [&](eventlog::EventUtf8& e) {
      if (i == count) return false;
      text = "event " + std::to_string(i++) + " " + std::string(200, 'x');
      bytes = dataOf ? dataOf(i) : data.empty() ? "plain " + std::to_string(i) : data;
      e.type = EVENTLOG_INFORMATION_TYPE;
      e.eventId = 1;
      e.strings = &text;
      e.numStrings = 1;
      e.data = bytes;
      return true;
    };
    return eventlog::ReportEventStream(h, next, nullptr, nullptr);
  }

  // The store's size as SQLite counts it (its write-ahead log included).
  static std::int64_t StoreBytes() { return StoreFigure("PRAGMA page_count") * StoreFigure("PRAGMA page_size"); }

  static std::vector<std::int64_t> Records() {
    std::vector<std::int64_t> out;
    for (const auto& e : ReadAll()) out.push_back(e.recordNumber);
    return out;
  }
};

TEST_F(SizedLog, StaysWithinItsMaximumSizeByOverwritingItsOldestEvents) {
  ASSERT_EQ(eventlog::SetLogMaxSize("Application", MAX), 0u);
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  for (int batch = 0; batch < 40; ++batch) {
    ASSERT_TRUE(WriteBatch(h, 250)) << batch;
    ASSERT_LE(StoreBytes(), static_cast<std::int64_t>(MAX)) << batch;
  }
  // Single events overwrite too.
  for (int i = 0; i < 300; ++i) Write(h, EVENTLOG_ERROR_TYPE, 2, {WIDE("one") + std::u16string(200, u'y')});
  EXPECT_LE(StoreBytes(), static_cast<std::int64_t>(MAX));
  DeregisterEventSource(h);
  EXPECT_LE(fs::file_size(eventlog::StorePath()), MAX);

  // The newest events, one after another up to the last written: the oldest went.
  auto records = Records();
  ASSERT_GT(records.size(), 1500u);
  EXPECT_LT(records.size(), 10000u);
  EXPECT_EQ(records.back(), 40 * 250 + 300);
  for (std::size_t i = 1; i < records.size(); ++i) ASSERT_EQ(records[i], records[i - 1] + 1);

  // A batch larger than the log overwrites its own older events as it goes:
  // the newest ones are there, one after another up to its last.
  h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_TRUE(WriteBatch(h, 8000));
  EXPECT_LE(StoreBytes(), static_cast<std::int64_t>(MAX));
  DeregisterEventSource(h);
  EXPECT_LE(fs::file_size(eventlog::StorePath()), MAX);
  records = Records();
  ASSERT_GT(records.size(), 1500u);
  EXPECT_LT(records.size(), 8000u);
  EXPECT_EQ(records.back(), 40 * 250 + 300 + 8000);
  for (std::size_t i = 1; i < records.size(); ++i) ASSERT_EQ(records[i], records[i - 1] + 1);
}

// A million tiny events in one batch, ten times the log: the store and each
// of its files on disk stay near the maximum while the batch is written (the
// write-ahead log holds the pages the batch wrote, about the log's size, and
// the file what was there before), the batch is still whole or nothing, and
// the newest event of each series (a command's mark) stays.
TEST_F(SizedLog, ABatchManyTimesTheLogStaysNearItsMaximumOnDisk) {
  constexpr std::uint64_t LIMIT = 8 * MAX;
  ASSERT_EQ(eventlog::SetLogMaxSize("Application", LIMIT), 0u);
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_NE(h, nullptr);
  const std::string store = eventlog::StorePath();
  std::uintmax_t peak = 0;  // of the file and of its write-ahead log
  auto onDisk = [&] {
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      const auto size = fs::file_size(store + suffix, ec);
      peak = std::max(peak, ec ? 0 : size);
    }
  };
  constexpr int COUNT = 1000000;
  auto batch = [&](int failAt, int count) {
    int i = 0;
    std::string text, data;
    const eventlog::EventSupplier next = [&](eventlog::EventUtf8& e) {
      if (i == failAt) throw std::runtime_error("the supplier fails");
      if (i == count) return false;
      if (i % 50000 == 0) onDisk();
      // The first and the 500 000th are the marks of two commands.
      text = std::to_string(i);
      data = i == 0 ? "ZOLT-RECORD\na\n" : i == 500000 ? "ZOLT-RECORD\nb\n" : "";
      ++i;
      e.type = EVENTLOG_INFORMATION_TYPE;
      e.eventId = 1;
      e.strings = &text;
      e.numStrings = 1;
      e.data = data;
      return true;
    };
    return eventlog::ReportEventStream(h, next, nullptr, nullptr);
  };
  // The log full, all in its file.
  ASSERT_TRUE(batch(-1, 200000));
  DeregisterEventSource(h);
  h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_GE(fs::file_size(store), LIMIT * 9 / 10);
  // Whole or nothing: one that fails after it overwrote its own older
  // events leaves nothing of it.
  const auto before = Records();
  EXPECT_FALSE(batch(300000, COUNT));
  EXPECT_EQ(Records(), before);
  peak = 0;
  ASSERT_TRUE(batch(-1, COUNT));
  onDisk();
  EXPECT_LE(peak, LIMIT * 3 / 2) << "the batch grew a file of the log to " << peak << " bytes";
  EXPECT_LE(StoreBytes(), static_cast<std::int64_t>(LIMIT * 3 / 2));
  const auto records = Records();
  DeregisterEventSource(h);
  EXPECT_LE(fs::file_size(store), LIMIT);
  ASSERT_GT(records.size(), 10000u);
  EXPECT_EQ(records.back(), 200000 + COUNT);
  EXPECT_EQ(records[0], 200001) << "the first mark stays";
  EXPECT_EQ(records[1], 200000 + 500001) << "the second mark stays";
  for (std::size_t i = 3; i < records.size(); ++i) ASSERT_EQ(records[i], records[i - 1] + 1);
}

TEST_F(SizedLog, TheNewestEventOfEachSeriesOfASourceIsNeverOverwritten) {
  ASSERT_EQ(eventlog::SetLogMaxSize("Application", MAX), 0u);
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  HANDLE other = RegisterEventSourceW(nullptr, WIDE("Other"));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* data;
    HANDLE handle;
    bool kept;  // still there once the log has been overwritten many times
  } cases[] = {
      {"ZOLT-RECORD\nreadlog -a\n12\nolder of a", h, false},
      {"ZOLT-RECORD\nreadlog -a#2\n12\nb", h, true},
      {"ZOLT-RECORD\nreadlog -a\n12\nnewest of a", h, true},
      {"ZOLT-RECORD\nreadlog -a\n12\nof another source", other, true},
      {"TAG\n\n", h, true},        // an empty key names a series
      {"lower\nkey\n", h, false},  // no tag line
      {"ZOLT-RECORD\nno second line end", h, false},
      {"ZOLT RECORD\nkey\n", h, false},  // a space is no tag character
  };
  std::vector<std::int64_t> numbers;
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBatch(c.handle, 1, c.data));
    numbers.push_back(eventlog::LastWrittenRecord(c.handle));
  }
  for (int batch = 0; batch < 60; ++batch) ASSERT_TRUE(WriteBatch(h, 250));
  DeregisterEventSource(h);
  DeregisterEventSource(other);
  EXPECT_LE(fs::file_size(eventlog::StorePath()), MAX);

  const auto records = Records();
  EXPECT_LT(records.size(), 5000u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool there = std::find(records.begin(), records.end(), numbers[i]) != records.end();
    EXPECT_EQ(there, cases[i].kept) << cases[i].data;
  }

  // A source that names a new series with every event keeps only its most
  // recent series: the log still keeps to its maximum.
  other = RegisterEventSourceW(nullptr, WIDE("Other"));
  ASSERT_NE(other, nullptr);
  for (int batch = 0; batch < 20; ++batch) {
    ASSERT_TRUE(WriteBatch(other, 300, "", [&](int i) { return "KEY\n" + std::to_string(batch * 300 + i) + "\n"; }));
  }
  DeregisterEventSource(other);
  EXPECT_LE(fs::file_size(eventlog::StorePath()), MAX);
  EXPECT_LE(StoreFigure("SELECT count(*) FROM series WHERE source = 'Other'"), 256);
}

TEST_F(SizedLog, ARetentionKeepsYoungerEventsAndAFullLogFailsAWriteWhole) {
  ASSERT_EQ(eventlog::SetLogMaxSize("Application", MAX), 0u);
  struct Case {
    const char* name;
    DWORD retention;
    bool agedOnesGo;  // the events made two hours old may be overwritten
  } cases[] = {{"never overwrite", eventlog::RETENTION_NEVER, false}, {"overwrite after an hour", 3600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(eventlog::StorePath()).parent_path());
    SetValue(WIDE("Retention"), c.retention);
    HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WriteBatch(h, 1000));
    // The first thousand are two hours old.
    ASSERT_EQ(ExecOnStore("UPDATE events SET time_generated = time_generated - 7200,"
                          " time_generated_us = time_generated_us - 7200000000"),
              SQLITE_OK);
    int batches = 0;
    while (batches < 100 && WriteBatch(h, 100)) ++batches;
    ASSERT_LT(batches, 100) << "the log never became full";
    EXPECT_EQ(GetLastError(), 1502u);
    const auto before = Records();
    // A full log takes nothing of a batch; single events while they fit.
    EXPECT_FALSE(WriteBatch(h, 100));
    EXPECT_EQ(Records(), before);
    int singles = 0;
    const WCHAR* one[] = {WIDE("x")};
    while (singles < 1000 && ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr)) ++singles;
    ASSERT_LT(singles, 1000);
    EXPECT_EQ(GetLastError(), 1502u);
    EXPECT_EQ(Records().size(), before.size() + static_cast<std::size_t>(singles));
    DeregisterEventSource(h);
    EXPECT_LE(fs::file_size(eventlog::StorePath()), MAX);
    // Every young event is there; the aged ones went where they may.
    const std::int64_t aged =
        static_cast<std::int64_t>(std::count_if(before.begin(), before.end(), [](auto r) { return r <= 1000; }));
    EXPECT_EQ(aged, c.agedOnesGo ? 0 : 1000);
    EXPECT_EQ(static_cast<std::int64_t>(before.size()) - aged, 100 * batches);
    EXPECT_EQ(before.back(), 1000 + 100 * batches);
  }
}

// A maximum lowered below the file brings it back down at the next write: a
// store made since (which can give back pages) and one of the kind made
// before there was a maximum (no indexes, no series, no page to give back),
// which the first writer to open it remakes.
TEST_F(SizedLog, ALoweredMaximumCutsTheFileBack) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "a store made before there was a maximum" : "a store made now");
    fs::remove_all(dir_ / "root");
    if (older) {
      fs::create_directories(fs::path(eventlog::StorePath()).parent_path());
      ASSERT_EQ(ExecOnStore("PRAGMA page_size=16384; PRAGMA journal_mode=WAL;"
                            "CREATE TABLE events (record_number INTEGER PRIMARY KEY, time_generated INTEGER NOT NULL,"
                            " time_generated_us INTEGER NOT NULL, log_name TEXT NOT NULL, source TEXT NOT NULL,"
                            " event_type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL,"
                            " computer_name TEXT NOT NULL, user_sid BLOB, num_strings INTEGER NOT NULL,"
                            " strings TEXT NOT NULL, data BLOB NOT NULL);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
                            " INSERT INTO events SELECT i, 1700000000, 1700000000000000, 'Application', 'Old', 4, 0,"
                            " 1, 'host', NULL, 1, json_array(printf('old %d %.200c', i, 'x')),"
                            " CASE WHEN i = 5 THEN CAST('ZOLT-RECORD' || char(10) || 'old' || char(10) AS BLOB)"
                            " ELSE x'' END FROM n"),
                SQLITE_OK);
    } else {
      HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
      ASSERT_NE(h, nullptr);
      for (int batch = 0; batch < 48; ++batch) ASSERT_TRUE(WriteBatch(h, 250));
      DeregisterEventSource(h);
    }
    ASSERT_GT(fs::file_size(eventlog::StorePath()), 3 * MAX);
    ASSERT_EQ(eventlog::SetLogMaxSize("Application", MAX), 0u);
    HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
    ASSERT_NE(h, nullptr);
    Write(h, EVENTLOG_ERROR_TYPE, 3, {WIDE("after")});
    DeregisterEventSource(h);
    EXPECT_LE(fs::file_size(eventlog::StorePath()), MAX);
    const auto records = Records();
    ASSERT_GT(records.size(), 1000u);
    EXPECT_EQ(records.back(), 12001);
    EXPECT_EQ(StoreFigure("PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(StoreFigure("SELECT count(*) FROM sqlite_master WHERE name IN ('events_time', 'events_code', 'series')"),
              3);
    // The older store's series was found at its check, and kept.
    if (older) {
      EXPECT_NE(std::find(records.begin(), records.end(), 5), records.end());
    }
  }
}

TEST_F(SizedLog, LimitsAreReadFromTheRegistryAndSetInSteps) {
  eventlog::LogLimits limits = eventlog::ReadLogLimits("Application");
  EXPECT_EQ(limits.maxSize, 20u * 1024 * 1024);
  EXPECT_FALSE(limits.maxSizeSet);
  EXPECT_EQ(limits.retention, 0u);
  struct Case {
    std::uint64_t bytes;
    DWORD result;
    std::uint64_t stored;
  } cases[] = {
      {1024 * 1024, 0, 1024 * 1024},
      {1024 * 1024 + 1, 0, 1024 * 1024 + 64 * 1024},
      {300000000, 0, 300023808},
      {0xFFFF0000u, 0, 0xFFFF0000u},
      {1024 * 1024 - 1, ERROR_INVALID_PARAMETER, 0xFFFF0000u},
      {0xFFFF0001u, ERROR_INVALID_PARAMETER, 0xFFFF0000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventlog::SetLogMaxSize("Application", c.bytes), c.result) << c.bytes;
    limits = eventlog::ReadLogLimits("Application");
    EXPECT_EQ(limits.maxSize, c.stored) << c.bytes;
    EXPECT_TRUE(limits.maxSizeSet);
  }
  EXPECT_FALSE(eventlog::ReadLogLimits("System").maxSizeSet) << "each log has its own";
  // A value of another type, or too small, is not taken as it stands.
  SetValue(WIDE("MaxSize"), 4096);
  EXPECT_EQ(eventlog::ReadLogLimits("Application").maxSize, eventlog::MIN_MAX_SIZE);
  SetValue(WIDE("Retention"), 86400);
  EXPECT_EQ(eventlog::ReadLogLimits("Application").retention, 86400u);

  eventlog::StoreUse use;
  std::string error;
  EXPECT_EQ(eventlog::ReadStoreUse("Application", use, error), eventlog::ReadStatus::NoStore);
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("Writer"));
  ASSERT_TRUE(WriteBatch(h, 300));
  DeregisterEventSource(h);
  ASSERT_EQ(eventlog::ReadStoreUse("Application", use, error), eventlog::ReadStatus::Ok) << error;
  EXPECT_EQ(use.events, 300);
  EXPECT_EQ(use.oldestRecord, 1);
  EXPECT_EQ(use.newestRecord, 300);
  EXPECT_EQ(use.fileBytes, fs::file_size(eventlog::StorePath()));
  EXPECT_GT(use.usedBytes, 300u * 200);
  EXPECT_LE(use.usedBytes, use.fileBytes);
}

// The reader's filters: a source in any letter case, types, codes (the low
// 16 bits of the id) and times, alone and together, also over a clock set
// back (an event older than the one before it).
TEST_F(EventLogStore, QueryFiltersByCaseTypesCodesAndTimes) {
  HANDLE a = RegisterEventSourceW(nullptr, WIDE("Alpha"));
  HANDLE b = RegisterEventSourceW(nullptr, WIDE("beta"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Write(a, EVENTLOG_ERROR_TYPE, 0xC00007D0u, {WIDE("1")});        // 2000
  Write(b, EVENTLOG_WARNING_TYPE, 0x800007D0u, {WIDE("2")});      // 2000 as a warning
  Write(a, EVENTLOG_INFORMATION_TYPE, 0x40000BB8u, {WIDE("3")});  // 3000
  Write(b, EVENTLOG_ERROR_TYPE, 0xC0000834u, {WIDE("4")});        // 2100
  Write(a, EVENTLOG_ERROR_TYPE, 0xC00007D0u, {WIDE("5")});        // 2000, the clock set back
  DeregisterEventSource(a);
  DeregisterEventSource(b);
  const std::int64_t times[] = {1000, 2000, 3000, 4000, 1500};
  for (int i = 0; i < 5; ++i) {
    const std::string sql = "UPDATE events SET time_generated = " + std::to_string(times[i]) +
                            ", time_generated_us = " + std::to_string(times[i] * 1000000) +
                            " WHERE record_number = " + std::to_string(i + 1);
    ASSERT_EQ(ExecOnStore(sql.c_str()), SQLITE_OK);
  }
  struct Case {
    const char* name;
    eventlog::EventQuery query;
    std::vector<std::int64_t> records;
  } cases[] = {
      {"source in any case", QueryWith([](auto& q) { q.sourceAnyCase = "ALPHA"; }), {1, 3, 5}},
      {"types",
       QueryWith([](auto& q) {
         q.types = {EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE};
       }),
       {2, 3}},
      {"a code of any severity", QueryWith([](auto& q) { q.codes = {2000}; }), {1, 2, 5}},
      {"codes",
       QueryWith([](auto& q) {
         q.codes = {2100, 3000};
       }),
       {3, 4}},
      {"since", QueryWith([](auto& q) { q.since = 2000; }), {2, 3, 4}},
      {"since, also after the clock was set back", QueryWith([](auto& q) { q.since = 1500; }), {2, 3, 4, 5}},
      {"since after every event", QueryWith([](auto& q) { q.since = 5000; }), {}},
      {"until", QueryWith([](auto& q) { q.until = 2000; }), {1, 2, 5}},
      {"since and until", QueryWith([](auto& q) { q.since = 1500, q.until = 3000; }), {2, 3, 5}},
      {"the last two since", QueryWith([](auto& q) { q.since = 1000, q.newestFirst = true, q.limit = 2; }), {5, 4}},
      {"the last of a code", QueryWith([](auto& q) { q.codes = {2000}, q.newestFirst = true, q.limit = 1; }), {5}},
      {"a code after a record", QueryWith([](auto& q) { q.codes = {2000}, q.afterRecord = 1; }), {2, 5}},
      {"all of them",
       QueryWith([](auto& q) { q.sourceAnyCase = "beta", q.types = {1}, q.codes = {2100}, q.since = 4000; }),
       {4}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> records;
    for (const auto& e : ReadAll(c.query)) records.push_back(e.recordNumber);
    EXPECT_EQ(records, c.records) << c.name;
  }

  // Rows numbered at the ends of the range (a store another writer made):
  // the search by time bounds its arithmetic and hides nothing.
  constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
  ASSERT_EQ(ExecOnStore("UPDATE events SET record_number = -9223372036854775808 WHERE record_number = 1;"
                        "UPDATE events SET record_number = 9223372036854775807 WHERE record_number = 4"),
            SQLITE_OK);
  const Case ends[] = {
      {"since, from the start", QueryWith([](auto& q) { q.since = 1000; }), {2, 3, 5, HIGHEST}},
      {"since, after the lowest",
       QueryWith([&](auto& q) { q.since = 1000, q.afterRecord = LOWEST; }),
       {2, 3, 5, HIGHEST}},
      {"since, the newest first",
       QueryWith([](auto& q) { q.since = 1000, q.newestFirst = true, q.limit = 2; }),
       {HIGHEST, 5}},
      {"after the highest", QueryWith([&](auto& q) { q.since = 1000, q.afterRecord = HIGHEST; }), {}},
  };
  for (const Case& c : ends) {
    std::vector<std::int64_t> records;
    for (const auto& e : ReadAll(c.query)) records.push_back(e.recordNumber);
    EXPECT_EQ(records, c.records) << c.name;
  }
}

}  // namespace
