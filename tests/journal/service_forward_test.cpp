// The running service against a private journald: its events arrive with the
// controller's address, and a journald killed while the service polls costs no
// record of the event log and does not stop the polls; delivery resumes once
// journald is back. forward.yml is honoured, and a broken one stops the start
// like any broken setting file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "platform/scm/service_control.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/journal/private_logs.h"

namespace {

using namespace std::chrono_literals;
using journal_test::CPrivateJournal;

constexpr std::uint32_t EV_RECORD_WARNING = 0x800000C8u;
constexpr std::uint32_t EV_CONFIG_READ_ERROR = 0xC00003E8u;

class ServiceJournal : public e2e::ServiceTest {
 protected:
  void SetUp() override {
    if (!journal_test::NamespaceProblem().empty()) {
      GTEST_SKIP() << "no private mount namespace: " << journal_test::NamespaceProblem();
    }
    ServiceTest::SetUp();
    journal_test::ForgetSystemLogs();
  }

  // count Warning records, newest first, with sequences first .. first+count-1.
  static std::vector<std::string> Table(int count, int first) {
    std::vector<std::string> records;
    for (int i = count - 1; i >= 0; --i) {
      records.push_back(e2e::RecordLine(count - i, "Warning",
                                        fmt::format("2024-05-01 10:{:02}:{:02}", i / 60 % 60, i % 60), first + i,
                                        fmt::format("Fan {} slow", i)));
    }
    return records;
  }
};

TEST_F(ServiceJournal, KilledJournaldCostsNoRecordAndDeliveryResumes) {
  CPrivateJournal journal(temp_->Path());
  ASSERT_TRUE(journal.Start());
  e2e::ControllerSim& sim = StartController();
  sim.WriteTable(Table(2000, 1));
  ASSERT_NO_FATAL_FAILURE(StartService());

  // journald dies while the first poll writes (or right after it).
  ASSERT_FALSE(journal.WaitForEntries(1).empty());
  journal.Kill();
  ASSERT_EQ(WaitForEvents(EV_RECORD_WARNING, 2000, 120s).size(), 2000u) << inst_->LogText();
  // The polls go on without it.
  sim.WriteTable(Table(2002, 1));
  ASSERT_EQ(WaitForEvents(EV_RECORD_WARNING, 2002, 60s).size(), 2002u) << inst_->LogText();
  ASSERT_TRUE(WaitForLog("event forwarding: journal delivery failed"));

  // Back: the next record reaches it, with the controller and the record number.
  ASSERT_TRUE(journal.Start());
  sim.WriteTable(Table(2003, 1));
  const auto events = WaitForEvents(EV_RECORD_WARNING, 2003, 60s);
  ASSERT_EQ(events.size(), 2003u);
  const auto entries = journal.WaitForEntries(1, {"ZOLT_CTL_SEQUENCE=2003"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("ZOLT_CONTROLLER"), fmt::format("127.0.0.1:{}", sim.Port()));
  EXPECT_EQ(entries[0].at("ZOLT_EVENTLOG_RECORD"), std::to_string(events.back().record));
  EXPECT_EQ(entries[0].at("PRIORITY"), "4");
  ASSERT_TRUE(WaitForLog("event forwarding: journal delivery resumed after"));
  EXPECT_EQ(inst_->CountInLog("event forwarding: journal delivery failed"), 1);

  // Every record exactly once in the event log.
  std::set<std::string> distinct;
  for (const auto& e : events) distinct.insert(e.strings.at(0));
  EXPECT_EQ(distinct.size(), 2003u);
  StopService();
  EXPECT_EQ(journal.WaitForEntries(1, {"ZOLT_EVENT_CODE=3010"}).size(), 1u);
}

TEST_F(ServiceJournal, ForwardYmlIsHonouredAndABrokenOneStopsTheStart) {
  CPrivateJournal journal(temp_->Path());
  ASSERT_TRUE(journal.Start());
  StartController().WriteTable(Table(3, 1));

  // Off: the events stay in the event log only.
  e2e::WriteFile(inst_->ConfDir() / "forward.yml", "journal: off\nsyslog: off\n");
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_EQ(WaitForEvents(EV_RECORD_WARNING, 3).size(), 3u);
  StopService();

  // A broken file: event 1000 for it, and the service does not start.
  e2e::WriteFile(inst_->ConfDir() / "forward.yml", "journal: sometimes\n");
  e2e::ScStart(60s);
  ASSERT_TRUE(e2e::WaitForState(SERVICE_STOPPED, 60s));
  const auto failed = WaitForEvents(EV_CONFIG_READ_ERROR, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("forward.yml config file read error."), std::string::npos) << failed[0].message;
  EXPECT_NE(failed[0].message.find("journal Setting value is invalid."), std::string::npos) << failed[0].message;
  // Sent with the defaults, as the file was refused; delivered before the
  // failed process ended.
  EXPECT_EQ(journal.WaitForEntries(1, {"ZOLT_EVENT_CODE=1000"}).size(), 1u);

  // No file: auto, so the journal running here gets the events.
  std::filesystem::remove(inst_->ConfDir() / "forward.yml");
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_FALSE(journal.WaitForEntries(1, {"ZOLT_EVENT_CODE=3000"}).empty());
  StopService();
  // Only the last run's events (and its config error event, written before
  // the broken file was read) reached the journal: none of the first run.
  for (const auto& e : journal.Entries()) {
    EXPECT_NE(e.at("ZOLT_EVENT_CODE"), "200") << "a record of the run with journal: off";
  }
}

}  // namespace
