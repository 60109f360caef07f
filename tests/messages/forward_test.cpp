// The forwarder's fixed parts: a MESSAGE_ID and a journal catalog entry (in
// English and Japanese) for every event id of the message table, the
// priorities, the rendering of messages, and the record number an event writer
// hands on.
#include "messages/forward.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "messages/catalog.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "tests/support/platform_root.h"

namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(ZOLT_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every id that has a message-table text: each severity with each code, so
// that an id added to the table is found without a list to keep up.
std::vector<DWORD> MessageTableIds() {
  std::vector<DWORD> ids;
  for (DWORD severity = 0; severity < 4; ++severity) {
    for (DWORD code = 0; code <= 0xFFFF; ++code) {
      const DWORD id = (severity << 30) | code;
      if (!LoadEventMessageTextW(id, 0x0409).empty()) ids.push_back(id);
    }
  }
  return ids;
}

TEST(ForwardIds, EveryMessageTableIdHasAMessageIdAndACatalogEntry) {
  const auto ids = MessageTableIds();
  ASSERT_GE(ids.size(), 13u);
  const std::string catalog = ReadSource("packaging/zolt-eventlogger.catalog");
  const std::string readme = ReadSource("docs/journal.md");
  ASSERT_FALSE(catalog.empty());
  const std::regex form("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (DWORD id : ids) {
    SCOPED_TRACE(id);
    const auto messageId = forward::MessageIdOf(id);
    ASSERT_TRUE(messageId.has_value());
    const std::string text(*messageId);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_TRUE(seen.insert(text).second) << "used twice: " << text;
    for (const std::string& header : {"\n-- " + text + "\nSubject: ", "\n-- " + text + " ja\nSubject: "}) {
      EXPECT_NE(catalog.find(header), std::string::npos) << "catalog lacks" << header;
    }
    EXPECT_NE(readme.find(text), std::string::npos) << "docs/journal.md lacks " << text;
  }
  // And the catalog has no entry the table does not know.
  std::istringstream lines(catalog);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("-- ", 0) != 0) continue;
    EXPECT_TRUE(seen.count(line.substr(3, 32))) << "stray catalog entry: " << line;
  }
  EXPECT_FALSE(forward::MessageIdOf(0xC0001234u).has_value());
}

TEST(ForwardIds, PriorityOfEachEventType) {
  const std::pair<WORD, int> cases[] = {
      {EVENTLOG_ERROR_TYPE, 3},    {EVENTLOG_WARNING_TYPE, 4},  {EVENTLOG_INFORMATION_TYPE, 6},
      {EVENTLOG_AUDIT_FAILURE, 3}, {EVENTLOG_AUDIT_SUCCESS, 6}, {EVENTLOG_SUCCESS, 6},
  };
  for (const auto& [type, priority] : cases) EXPECT_EQ(forward::PriorityOf(type), priority) << type;
}

TEST(ForwardIds, RenderMessage) {
  setenv("LANG", "en_US.UTF-8", 1);
  struct Case {
    DWORD id;
    std::vector<WString> strings;
    std::string message;
  };
  const Case cases[] = {
      {MSG_LOGIN_ERROR,
       {WIDE("h"), WIDE("admin"), WIDE("refused")},
       "To h failed to log in as the admin user.\nrefused"},
      {MSG_RECORD_ERROR, {WIDE("ZOLTDate : D\nE,Active")}, "ZOLTDate : D\nE,Active"},
      {MSG_SERVICE_STARTED, {WIDE("ZOLTEventloggerV1")}, "ZOLTEventloggerV1 Service Started."},
      // An id without text, or too few inserts: the strings, one a line.
      {0xC0001234u, {WIDE("a\r\nb"), WIDE("c")}, "a\nb\nc"},
      {MSG_LOGIN_ERROR, {WIDE("h")}, "h"},
      // What a controller's record may hold reaches journalctl and syslog
      // readers as the viewer shows it, never raw: ESC, BEL, BS, VT, FF, a
      // lone CR, DEL and C1 made visible; tab and line feed kept.
      {MSG_RECORD_ERROR,
       {WIDE("a\x1b[2Jb\a\b\v\fc\rd\x7f\u009b\te\nf")},
       "a\\x1b[2Jb\\x07\\x08\\x0b\\x0cc\\x0dd\\x7f\\u009b\te\nf"},
  };
  for (const auto& c : cases) EXPECT_EQ(forward::RenderMessage(c.id, c.strings), c.message);
  unsetenv("LANG");
}

class ForwardWriter : public TempPlatformRootTest {};

TEST_F(ForwardWriter, LastWrittenRecordFollowsSingleWritesAndBatches) {
  // The number the writers hand on with each event: that of the handle's own
  // newest write, whatever other writers did meanwhile.
  CEventSourceHandle source;
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("another writer"), WIDE("x"));
  ASSERT_TRUE(ReportEventOnSource(source.Get(), EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, WIDE("w")));
  EXPECT_EQ(eventlog::LastWrittenRecord(source.Get()), 2);
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("another writer"), WIDE("x"));
  EXPECT_EQ(eventlog::LastWrittenRecord(source.Get()), 2);
  std::int64_t last = 0;
  const std::vector<EventToWrite> batch(3, EventToWrite{EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, {WIDE("e")}, "", {}});
  ASSERT_EQ(ReportEventBatch(source.Get(), batch, last), 0u);
  EXPECT_EQ(last, 6);
  EXPECT_EQ(eventlog::LastWrittenRecord(source.Get()), 6);
  EXPECT_EQ(eventlog::LastWrittenRecord(nullptr), 0);
}

// A batch far larger than the forwarding queue (a first poll of a table of
// tiny records): the supplier is asked for forwarding parts only while the
// queue has room, every event still reaches the log, and each event is either
// handed on (here to a journal that is missing, so it fails at once) or
// counted as dropped.
TEST_F(ForwardWriter, BatchCopiesOnlyWhatTheQueueTakesAndCountsTheRest) {
  // A log that holds the whole batch (a larger one overwrites its own older
  // events), so that every event of it is counted there.
  ASSERT_EQ(eventlog::SetLogMaxSize("Application", 256u * 1024 * 1024), 0u);
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  ASSERT_TRUE(forward::Flush(std::chrono::seconds(60)));
  const auto before = forward::GetStats();
  constexpr std::size_t COUNT = 200000;
  std::size_t made = 0;
  std::size_t withParts = 0;
  const StreamSupplier next = [&](StreamedEvent& event) {
    if (made == COUNT) return false;
    ++made;
    event.type = EVENTLOG_ERROR_TYPE;
    event.eventId = MSG_RECORD_ERROR;
    event.strings = {"ZOLTDate : \nE"};
    if (event.forwarded) {
      ++withParts;
      event.fields = {{"ZOLT_CTL_SEVERITY", "E"}};
    }
    return true;
  };
  CEventSourceHandle source;
  std::size_t count = 0;
  std::int64_t last = 0;
  ASSERT_EQ(ReportEventStream(source.Get(), next, count, last), 0u);
  EXPECT_EQ(count, COUNT);
  const auto written = forward::GetStats();
  EXPECT_LE(written.queuedBytes, forward::QUEUE_BYTES);
  ASSERT_TRUE(forward::Flush(std::chrono::seconds(60)));
  const auto after = forward::GetStats();
  forward::Configure({});
  const std::uint64_t handedOn = after.journalFailed - before.journalFailed;
  const std::uint64_t dropped = after.dropped - before.dropped;
  EXPECT_GT(handedOn, 0u);
  EXPECT_LT(handedOn, COUNT / 4);
  EXPECT_EQ(handedOn + dropped, COUNT);
  // Parts were made for the copies and for hardly any event beyond them.
  EXPECT_GE(withParts, handedOn);
  EXPECT_LE(withParts, handedOn + 1);
  std::vector<eventlog::EventRecord> stored;
  std::string error;
  ASSERT_EQ(eventlog::ReadEvents({}, stored, error), eventlog::ReadStatus::Ok) << error;
  EXPECT_EQ(stored.size(), COUNT);
}

}  // namespace
