// Forwarding against a real journald and a real rsyslogd, each started by the
// test in the program's private mount namespace: what arrives, with which
// fields, and that a journal that is missing, stalled or killed costs no event
// of the event log and does not hold up the writers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "controller/record_output.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/forward.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"
#include "tests/journal/private_logs.h"
#include "tests/support/platform_root.h"
#include "worker/metrics.h"

namespace {

// The record output as a poll calls it, for one read-log command.
void WriteRecords(const std::vector<std::string>& records) {
  std::int64_t last = 0;
  const std::vector<std::string_view> views(records.begin(), records.end());
  ASSERT_EQ(zolt2::WriteRecordEvents(views, "readlog -a", {}, last), 0u);
}

using journal_test::CPrivateJournal;
using journal_test::CPrivateSyslog;
using journal_test::Entry;

constexpr auto FLUSH = std::chrono::seconds(60);

struct Notices {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> items;
};
Notices& TheNotices() {
  static Notices notices;
  return notices;
}
void CollectNotice(bool error, std::string_view text) {
  std::lock_guard lock(TheNotices().mutex);
  TheNotices().items.emplace_back(error, std::string(text));
}

class Forwarding : public TempPlatformRootTest {
 protected:
  void SetUp() override {
    if (!journal_test::NamespaceProblem().empty()) {
      GTEST_SKIP() << "no private mount namespace: " << journal_test::NamespaceProblem();
    }
    TempPlatformRootTest::SetUp();
    journal_test::ForgetSystemLogs();
    const char* lang = std::getenv("LANG");
    savedLang_ = lang ? std::optional<std::string>(lang) : std::nullopt;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "ZOLT_ANSI_CODEPAGE"}) unsetenv(name);
    setenv("LANG", "en_US.UTF-8", 1);
    forward::SetNoticeSink(CollectNotice);
    forward::Configure({});
    ASSERT_TRUE(forward::Flush(FLUSH));
    std::lock_guard lock(TheNotices().mutex);
    TheNotices().items.clear();
  }
  void TearDown() override {
    forward::Flush(FLUSH);
    forward::Configure({});
    if (savedLang_) {
      setenv("LANG", savedLang_->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
    TempPlatformRootTest::TearDown();
  }

  static std::vector<eventlog::EventRecord> Stored() {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    eventlog::ReadEvents({}, out, error);
    return out;
  }
  static std::vector<std::pair<bool, std::string>> NoticesSoFar() {
    std::lock_guard lock(TheNotices().mutex);
    return TheNotices().items;
  }
  // Records as the read-log command passes them on: newest first, no Index.
  static std::vector<std::string> Records(int count, int firstSequence) {
    std::vector<std::string> records;
    for (int i = count - 1; i >= 0; --i) {
      records.push_back(fmt::format("Warning,Active,FAN,2024-03-18 10:37:{:02},{},0x80000122,Fan {} slow,False", i % 60,
                                    firstSequence + i, i));
    }
    return records;
  }

  std::optional<std::string> savedLang_;
};

TEST_F(Forwarding, JournalGetsEveryEventWithItsFields) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  ReportInfoEvent(MSG_SERVICE_STARTED, WIDE("ZOLTEventloggerV1"));
  {
    const forward::CScopedField controller("ZOLT_CONTROLLER", "192.0.2.7:2222");
    ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("192.0.2.7:2222"), WIDE("No connection could be made."));
    WriteRecords({
        "Info,Active,System,2024-03-18 00:55:03,4135,0x40000121,Boot completed,False",
        "Warning,Active,FAN,2024-03-18 00:55:02,4134,0x80000122,Fan 2 slow##2400 rpm,True",
        "Error,Active,Power,2024-03-18 00:55:01,4133,0xC0000120,PSU 1 lost,False",
    });
  }
  ASSERT_TRUE(forward::Flush(FLUSH));

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 5u);
  const auto entries = journal.WaitForEntries(5);
  ASSERT_EQ(entries.size(), 5u);

  const std::string none = "(none)";
  auto field = [&](const Entry& e, const std::string& name) {
    auto it = e.find(name);
    return it == e.end() ? none : it->second;
  };
  struct Expected {
    std::string priority;
    std::string controller;
    std::string ctlSource;
    std::string ctlMessage;
    std::string ctlAuxlog;
  };
  const Expected expected[] = {
      {"6", none, none, none, none},
      {"3", "192.0.2.7:2222", none, none, none},
      {"3", "192.0.2.7:2222", "Power", "PSU 1 lost", "False"},
      {"4", "192.0.2.7:2222", "FAN", "Fan 2 slow,2400 rpm", "True"},
      {"6", "192.0.2.7:2222", "System", "Boot completed", "False"},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const Entry& e = entries[i];
    const eventlog::EventRecord& event = stored[i];
    std::vector<WString> strings;
    for (const auto& s : event.strings) strings.push_back(Utf8ToWide(s));
    EXPECT_EQ(field(e, "MESSAGE"), forward::RenderMessage(event.eventId, strings));
    EXPECT_EQ(field(e, "PRIORITY"), expected[i].priority);
    EXPECT_EQ(field(e, "SYSLOG_IDENTIFIER"), "ZOLTEventloggerV1");
    EXPECT_EQ(field(e, "MESSAGE_ID"), std::string(forward::MessageIdOf(event.eventId).value()));
    EXPECT_EQ(field(e, "ZOLT_EVENT_ID"), fmt::format("{:#010x}", event.eventId));
    EXPECT_EQ(field(e, "ZOLT_EVENT_CODE"), std::to_string(event.eventId & 0xFFFF));
    EXPECT_EQ(field(e, "ZOLT_EVENTLOG_RECORD"), std::to_string(event.recordNumber));
    EXPECT_EQ(field(e, "ZOLT_CONTROLLER"), expected[i].controller);
    EXPECT_EQ(field(e, "ZOLT_CTL_SOURCE"), expected[i].ctlSource);
    EXPECT_EQ(field(e, "ZOLT_CTL_MESSAGE"), expected[i].ctlMessage);
    EXPECT_EQ(field(e, "ZOLT_CTL_AUXLOG"), expected[i].ctlAuxlog);
    // Where in the sources the send is made says nothing to the reader, and
    // its path is the build machine's.
    EXPECT_EQ(field(e, "CODE_FILE"), none);
  }
  // The message as the viewer shows it, and every column of one record.
  EXPECT_EQ(field(entries[1], "MESSAGE"), "192.0.2.7:2222 connect error.\nNo connection could be made.");
  EXPECT_EQ(field(entries[3], "MESSAGE"),
            "ZOLTDate : 2024-03-18 00:55:02\nWarning,Active,FAN,2024-03-18 00:55:02,4134,0x80000122,Fan 2 "
            "slow##2400 rpm,True");
  const std::pair<const char*, const char*> columns[] = {
      {"ZOLT_CTL_SEVERITY", "Warning"}, {"ZOLT_CTL_SERVICE_STATE", "Active"}, {"ZOLT_CTL_DATE", "2024-03-18 00:55:02"},
      {"ZOLT_CTL_SEQUENCE", "4134"},    {"ZOLT_CTL_EVENT_ID", "0x80000122"},
  };
  for (const auto& [name, value] : columns) EXPECT_EQ(field(entries[3], name), value) << name;

  // Searchable by column and by kind of event.
  const auto fans = journal.Entries({"ZOLT_CTL_SOURCE=FAN"});
  ASSERT_EQ(fans.size(), 1u);
  EXPECT_EQ(field(fans[0], "ZOLT_CTL_SEQUENCE"), "4134");
  const auto connects = journal.Entries({"MESSAGE_ID=" + std::string(*forward::MessageIdOf(MSG_CONNECT_ERROR))});
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(field(connects[0], "ZOLT_EVENT_CODE"), "2000");
}

TEST_F(Forwarding, CatalogExplainsTheEventsInJournalctlX) {
  // The catalog installed as the README says, into catalog directories of
  // this namespace only.
  namespace fs = std::filesystem;
  const fs::path source = dir_ / "catalog-source";
  const fs::path database = dir_ / "catalog-database";
  fs::create_directories(source);
  fs::create_directories(database);
  fs::copy_file(fs::path(ZOLT_SOURCE_DIR) / "packaging/zolt-eventlogger.catalog", source / "zolt-eventlogger.catalog");
  ASSERT_EQ(mount(source.c_str(), "/usr/lib/systemd/catalog", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(database.c_str(), "/var/lib/systemd/catalog", nullptr, MS_BIND, nullptr), 0);
  journal_test::Capture({"/usr/bin/journalctl", "--update-catalog"});
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  {
    const forward::CScopedField controller("ZOLT_CONTROLLER", "192.0.2.7:22");
    ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("192.0.2.7:22"), WIDE("refused"));
  }
  ASSERT_TRUE(forward::Flush(FLUSH));
  ASSERT_EQ(journal.WaitForEntries(1).size(), 1u);
  const std::string shown = journal_test::Capture(
      {"/usr/bin/journalctl", "-D", "/run/log/journal", "-x", "--no-pager", "-t", "ZOLTEventloggerV1"});
  umount2("/usr/lib/systemd/catalog", MNT_DETACH);
  umount2("/var/lib/systemd/catalog", MNT_DETACH);
  EXPECT_NE(shown.find("Subject: The controller 192.0.2.7:22 could not be reached (Event ID 2000)"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Check that the controller is up"), std::string::npos) << shown;
}

TEST_F(Forwarding, MessageIsInTheWritersLanguage) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  const std::pair<const char*, std::string> cases[] = {
      {"en_US.UTF-8", "h1:22 connect error.\nwhy"},
      {"ja_JP.UTF-8", "h1:22との接続に失敗しました。\nwhy"},
  };
  std::size_t n = 0;
  for (const auto& [lang, message] : cases) {
    setenv("LANG", lang, 1);
    ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("h1:22"), WIDE("why"));
    // Rendered by the sender: the language must still be this one then.
    ASSERT_TRUE(forward::Flush(FLUSH));
    const auto entries = journal.WaitForEntries(++n);
    ASSERT_EQ(entries.size(), n);
    EXPECT_EQ(entries.back().at("MESSAGE"), message) << lang;
  }
}

TEST_F(Forwarding, SettingsChooseTheDestinations) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  CPrivateSyslog syslog(dir_);
  ASSERT_TRUE(syslog.Start());
  struct Case {
    forward::Mode journal;
    forward::Mode syslog;
    bool toJournal;
    bool toSyslog;
  };
  using forward::Mode;
  const Case cases[] = {
      {Mode::Auto, Mode::Auto, true, false}, {Mode::Off, Mode::Auto, false, true}, {Mode::Off, Mode::Off, false, false},
      {Mode::On, Mode::On, true, true},      {Mode::Auto, Mode::Off, true, false}, {Mode::Off, Mode::On, false, true},
  };
  // Each case writes a marked event; a final event to both shows that
  // everything before it was delivered, so what is missing was not sent.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    forward::Configure({cases[i].journal, cases[i].syslog});
    ReportErrorEvent(MSG_COMMAND_ERROR, ToWide(fmt::format("case-{}", i)), WIDE("x"));
    ASSERT_TRUE(forward::Flush(FLUSH));
  }
  forward::Configure({Mode::On, Mode::On});
  ReportErrorEvent(MSG_COMMAND_ERROR, WIDE("final"), WIDE("x"));
  ASSERT_TRUE(forward::Flush(FLUSH));
  std::size_t toJournal = 1;
  std::size_t toSyslog = 1;
  for (const auto& c : cases) toJournal += c.toJournal, toSyslog += c.toSyslog;
  const auto entries = journal.WaitForEntries(toJournal);
  const auto lines = syslog.WaitForLines(toSyslog);
  ASSERT_FALSE(entries.empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("final"), std::string::npos);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string mark = fmt::format("case-{} ", i);
    bool inJournal = false;
    bool inSyslog = false;
    for (const auto& e : entries) inJournal |= e.at("MESSAGE").find(mark) != std::string::npos;
    for (const auto& l : lines) inSyslog |= l.find(mark) != std::string::npos;
    EXPECT_EQ(inJournal, cases[i].toJournal);
    EXPECT_EQ(inSyslog, cases[i].toSyslog);
  }
}

// Control characters of a record reach neither system log raw: the journal's
// MESSAGE and the syslog line are the message as the viewer shows it (each
// daemon stores or escapes what it gets in its own way, so both are looked
// at), and the record's columns stay the journal fields they are.
TEST_F(Forwarding, ControlCharactersReachNeitherLogRaw) {
  const std::string record =
      "Error,Active,Power,2024-03-18 00:55:01,4133,0xC0000120,PSU \x1b[31mlost\x07\xc2\x9b,False";
  const std::string shown =
      "ZOLTDate : 2024-03-18 00:55:01\nError,Active,Power,2024-03-18 00:55:01,4133,0xC0000120,PSU "
      "\\x1b[31mlost\\x07\\u009b,False";
  {
    CPrivateJournal journal(dir_);
    ASSERT_TRUE(journal.Start());
    WriteRecords({record});
    ASSERT_TRUE(forward::Flush(FLUSH));
    const auto entries = journal.WaitForEntries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("MESSAGE"), shown);
    EXPECT_EQ(entries[0].at("ZOLT_CTL_SOURCE"), "Power");
    EXPECT_EQ(entries[0].at("ZOLT_CTL_AUXLOG"), "False");
  }
  forward::Configure({forward::Mode::Off, forward::Mode::On});
  CPrivateSyslog syslog(dir_);
  ASSERT_TRUE(syslog.Start());
  WriteRecords({record});
  ASSERT_TRUE(forward::Flush(FLUSH));
  const auto lines = syslog.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("PSU \\x1b[31mlost\\x07\\u009b,False"), std::string::npos) << lines[0];
}

TEST_F(Forwarding, SyslogGetsEachEventWhenNoJournalRuns) {
  CPrivateSyslog syslog(dir_);
  ASSERT_TRUE(syslog.Start());
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("192.0.2.7:22"), WIDE("refused"));
  WriteRecords({
      "Info,Active,System,2024-03-18 00:55:03,4135,0x40000121,Boot completed,False",
      "Warning,Active,FAN,2024-03-18 00:55:02,4134,0x80000122,Fan 2 slow,False",
  });
  ASSERT_TRUE(forward::Flush(FLUSH));
  const auto lines = syslog.WaitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  const std::string tag = fmt::format("ZOLTEventloggerV1[{}]: ", getpid());
  const std::string expected[] = {
      "daemon.err " + tag + "Event ID 2000: 192.0.2.7:22 connect error. | refused",
      "daemon.warning " + tag +
          "Event ID 200: ZOLTDate : 2024-03-18 00:55:02 | Warning,Active,FAN,2024-03-18 00:55:02,4134,0x80000122,Fan "
          "2 slow,False",
      "daemon.info " + tag +
          "Event ID 100: ZOLTDate : 2024-03-18 00:55:03 | Info,Active,System,2024-03-18 00:55:03,4135,0x40000121,Boot "
          "completed,False",
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(forward::GetStats().syslogFailed, 0u);
}

TEST_F(Forwarding, KilledJournalCostsNoEventAndDeliveryResumes) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  const auto before = forward::GetStats();
  WriteRecords(Records(50, 1));
  ASSERT_TRUE(forward::Flush(FLUSH));
  ASSERT_EQ(journal.WaitForEntries(50).size(), 50u);

  // journald dies; its socket stays, and the rest of the poll writes on.
  journal.Kill();
  WriteRecords(Records(500, 51));
  ReportErrorEvent(MSG_COMMAND_ERROR, WIDE("readlog -a"), WIDE("x"));
  ASSERT_TRUE(forward::Flush(FLUSH));
  EXPECT_EQ(Stored().size(), 551u);
  auto stats = forward::GetStats();
  EXPECT_EQ(stats.journalSent - before.journalSent, 50u);
  EXPECT_EQ(stats.journalFailed - before.journalFailed, 501u);
  auto notices = NoticesSoFar();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].first);
  EXPECT_NE(notices[0].second.find("journal delivery failed"), std::string::npos) << notices[0].second;
  // The health metrics show the failures.
  const std::string metrics = worker::CMetrics(0).Text();
  EXPECT_NE(metrics.find(fmt::format("zolt_eventlogger_forward_failed_total{{destination=\"journal\"}} {}\n",
                                     stats.journalFailed)),
            std::string::npos)
      << metrics;

  // Back: the next event arrives and the recovery is told once.
  ASSERT_TRUE(journal.Start());
  ReportInfoEvent(MSG_SERVICE_STOPPED, WIDE("ZOLTEventloggerV1"));
  ASSERT_TRUE(forward::Flush(FLUSH));
  const auto stopped = journal.WaitForEntries(1, {"ZOLT_EVENT_CODE=3010"});
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].at("ZOLT_EVENTLOG_RECORD"), "552");
  notices = NoticesSoFar();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[1].first);
  EXPECT_NE(notices[1].second.find("resumed after 501 failed events"), std::string::npos) << notices[1].second;
}

TEST_F(Forwarding, MissingJournalIsCountedAndToldOnce) {
  // No journald: the socket does not exist at all.
  CPrivateJournal journal(dir_);
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  const auto before = forward::GetStats();
  for (int i = 0; i < 20; ++i) ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("h:22"), WIDE("x"));
  ASSERT_TRUE(forward::Flush(FLUSH));
  EXPECT_EQ(Stored().size(), 20u);
  EXPECT_EQ(forward::GetStats().journalFailed - before.journalFailed, 20u);
  EXPECT_EQ(NoticesSoFar().size(), 1u);
}

TEST_F(Forwarding, StalledJournalDoesNotHoldUpTheWriters) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  // A journald that reads nothing: its socket queue fills and a send to it
  // blocks. The writers must still finish, with every event in the log.
  journal.Signal(SIGSTOP);
  WriteRecords(Records(3000, 1));
  ReportErrorEvent(MSG_COMMAND_ERROR, WIDE("readlog -a"), WIDE("x"));
  EXPECT_EQ(Stored().size(), 3001u);
  // Once it reads again, the queued events arrive; none was lost.
  journal.Signal(SIGCONT);
  ASSERT_TRUE(forward::Flush(FLUSH));
  EXPECT_EQ(journal.WaitForEntries(3001).size(), 3001u);
  EXPECT_EQ(forward::GetStats().dropped, 0u);
}

}  // namespace

namespace {

TEST_F(Forwarding, FullQueueDropsCountsAndTellsOnce) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  const auto before = forward::GetStats();
  journal.Signal(SIGSTOP);
  // More than the queue holds while nothing drains it.
  constexpr std::uint64_t COUNT = 70000;
  for (std::uint64_t i = 0; i < COUNT; ++i) {
    forward::Event event;
    event.eventId = MSG_RECORD_INFO;
    event.type = EVENTLOG_INFORMATION_TYPE;
    event.strings = {WIDE("x")};
    event.recordNumber = static_cast<std::int64_t>(i + 1);
    forward::Forward(std::move(event));
  }
  const auto stalled = forward::GetStats();
  EXPECT_GT(stalled.dropped - before.dropped, 0u);
  auto notices = NoticesSoFar();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].second.find("the queue is full"), std::string::npos) << notices[0].second;

  journal.Signal(SIGCONT);
  ASSERT_TRUE(forward::Flush(FLUSH));
  const auto after = forward::GetStats();
  // Each event either reached the journal or was counted as dropped.
  EXPECT_EQ((after.journalSent - before.journalSent) + (after.dropped - before.dropped), COUNT);
  EXPECT_EQ(after.journalFailed, before.journalFailed);
  EXPECT_EQ(after.queued, 0u);
}

// The queue gives its room back as events are sent: far more than its bound
// goes through in all, a little at a time, and nothing is dropped.
TEST_F(Forwarding, QueueRoomComesBackAsEventsAreSent) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  const auto before = forward::GetStats();
  const WString text(16 * 1024, static_cast<WCHAR>('x'));
  std::uint64_t count = 0;
  for (std::size_t sent = 0; sent < 3 * forward::QUEUE_BYTES; ++count) {
    forward::Event event;
    event.eventId = MSG_RECORD_INFO;
    event.type = EVENTLOG_INFORMATION_TYPE;
    event.strings = {text};
    event.recordNumber = static_cast<std::int64_t>(count + 1);
    sent += forward::EventBytes(event);
    forward::Forward(std::move(event));
    // A few at a time, well within the bound.
    if (count % 16 == 15) {
      ASSERT_TRUE(forward::Flush(FLUSH));
    }
  }
  ASSERT_TRUE(forward::Flush(FLUSH));
  const auto after = forward::GetStats();
  EXPECT_EQ(after.dropped, before.dropped);
  EXPECT_EQ(after.journalSent - before.journalSent, count);
  EXPECT_EQ(after.queuedBytes, 0u);
}

// An event of a batch the queue cannot take is left out of the forwarding
// and counted; the events after it still go, each with its own record.
TEST_F(Forwarding, EventTooLargeForTheQueueIsDroppedAndTheRestKeepTheirRecords) {
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  forward::Configure({forward::Mode::On, forward::Mode::Off});
  const auto before = forward::GetStats();
  int made = 0;
  const StreamSupplier next = [&](StreamedEvent& event) {
    if (made == 6) return false;
    ++made;
    event.type = EVENTLOG_WARNING_TYPE;
    event.eventId = MSG_RECORD_WARNING;
    event.strings = {fmt::format("event {}", made)};
    // The second one's field alone is more than the queue holds.
    if (event.forwarded && made == 2) event.fields = {{"ZOLT_CTL_MESSAGE", std::string(forward::QUEUE_BYTES, 'x')}};
    return true;
  };
  CEventSourceHandle source;
  std::size_t count = 0;
  std::int64_t last = 0;
  ASSERT_EQ(ReportEventStream(source.Get(), next, count, last), 0u);
  ASSERT_TRUE(forward::Flush(FLUSH));
  EXPECT_EQ(forward::GetStats().dropped - before.dropped, 1u);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 6u);
  const auto entries = journal.WaitForEntries(5);
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const eventlog::EventRecord& event = stored[i < 1 ? i : i + 1];
    EXPECT_EQ(entries[i].at("MESSAGE"), event.strings.at(0)) << i;
    EXPECT_EQ(entries[i].at("ZOLT_EVENTLOG_RECORD"), std::to_string(event.recordNumber)) << i;
  }
}

// Whether an event would go anywhere, as the streaming writer asks once per
// batch to decide whether its suppliers make forwarding copies: by the
// settings and, for auto, by the sockets there are.
TEST_F(Forwarding, WantedFollowsTheSettingsAndTheSockets) {
  using forward::Mode;
  struct Case {
    Mode journal;
    Mode syslog;
    bool wanted;
  };
  // Whether a streamed batch asks its supplier for forwarding copies, and
  // that it writes its event either way.
  auto supplierForwards = [](bool& forwarded) {
    CEventSourceHandle source;
    bool made = false;
    const StreamSupplier one = [&](StreamedEvent& event) {
      if (made) return false;
      made = true;
      forwarded = event.forwarded;
      event.type = EVENTLOG_INFORMATION_TYPE;
      event.eventId = MSG_RECORD_INFO;
      event.strings = {"wanted?"};
      return true;
    };
    std::size_t count = 0;
    std::int64_t last = 0;
    ASSERT_EQ(ReportEventStream(source.Get(), one, count, last), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(last, eventlog::LastWrittenRecord(source.Get()));
  };
  auto check = [&](const char* stage, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(
          fmt::format("{}: journal {} syslog {}", stage, static_cast<int>(c.journal), static_cast<int>(c.syslog)));
      forward::Configure({c.journal, c.syslog});
      EXPECT_EQ(forward::Wanted(), c.wanted);
      bool forwarded = !c.wanted;
      supplierForwards(forwarded);
      EXPECT_EQ(forwarded, c.wanted);
    }
    forward::Configure({});
    ASSERT_TRUE(forward::Flush(FLUSH));
  };
  check("no sockets", {{Mode::Auto, Mode::Auto, false},
                       {Mode::Off, Mode::Off, false},
                       {Mode::On, Mode::Off, true},
                       {Mode::Off, Mode::On, true},
                       {Mode::Auto, Mode::Off, false}});
  CPrivateSyslog syslog(dir_);
  ASSERT_TRUE(syslog.Start());
  check("syslog", {{Mode::Auto, Mode::Auto, true},
                   {Mode::Auto, Mode::Off, false},
                   {Mode::Off, Mode::Auto, true},
                   {Mode::Off, Mode::Off, false}});
  CPrivateJournal journal(dir_);
  ASSERT_TRUE(journal.Start());
  check("journal and syslog", {{Mode::Auto, Mode::Off, true}, {Mode::Off, Mode::Off, false}});
  EXPECT_EQ(Stored().size(), 11u);
}

}  // namespace
