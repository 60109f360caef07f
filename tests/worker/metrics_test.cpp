// The service's health file: written at the end of every poll in the
// Prometheus text format, with the last poll's times and result and the
// counters since the start, after polls that succeed and polls that fail.
// The file is read with a small parser of the text format that also checks
// its rules (names, labels, one TYPE per family before its samples, no
// repeated series, counters named *_total).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conf/path.h"
#include "crypto/cipher.h"
#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/core/threads.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/winsock.h"
#include "service/zolt_service.h"
#include "tests/e2e/e2e_fixture.h"
#include "worker/metrics.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::ControllerSim;
using e2e::ReadFile;
using e2e::WaitUntil;

class CTestService : public CZOLTEventLoggerService {
 public:
  using CZOLTEventLoggerService::commandConfs;
  using CZOLTEventLoggerService::serverConf;
  using CZOLTEventLoggerService::stoppedEvent;
  using CZOLTEventLoggerService::stopping;
};

// Series ("name" or "name{label=\"value\"}") -> value. Adds a failure for
// every line that breaks the text format's rules.
std::map<std::string, double> ParseExposition(const std::string& text) {
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped|histogram|summary)$)");
  // Group 1 is the name, group 2 the whole label block with its braces, group 4 the value. For
  // x_total{kind="title"} 1 these are x_total, {kind="title"} and 1. Label values with a backslash
  // and samples with a timestamp do not match.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? ([-+]?[0-9.eE+-]+|NaN|[-+]Inf)$)");
  std::map<std::string, double> series;
  std::map<std::string, std::string> types;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line ends with a line feed";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The final line feed puts start at the text's size and ends the loop, so it gives no empty
    // last line. An empty line further up matches none of the patterns and is a failure.
    start = end == std::string::npos ? text.size() : end + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      // emplace leaves an existing entry alone and returns false in second, which is how a
      // repeated TYPE shows.
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "a second TYPE for " << m[1];
      if (m[2] == "counter") {
        EXPECT_TRUE(m[1].str().ends_with("_total")) << m[1];
      }
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a line of the text format: '" << line << "'";
      continue;
    }
    // Lines are taken top to bottom, so a name is known here only if its TYPE came earlier. The
    // exact name is looked up: the _bucket or _sum samples of a histogram would not be found under
    // their family.
    EXPECT_TRUE(types.contains(m[1])) << "no TYPE before " << m[1];
    std::size_t used = 0;
    const double value = std::stod(m[4], &used);
    // The pattern lets through text such as 1.2.3, of which stod reads only 1.2; comparing 3
    // characters used with a length of 5 catches it.
    EXPECT_EQ(used, m[4].length()) << line;
    // The key is the name followed by the label block as written, so lookups must spell the labels
    // exactly as the file does.
    EXPECT_TRUE(series.emplace(m[1].str() + m[2].str(), value).second) << "repeated series " << line;
  }
  return series;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<e2e::TempDir>("zolt-metrics");
    root_ = temp_->Path() / "platform";
    ::setenv("ZOLT_PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    prefix_ = temp_->Path() / "inst";
    for (const char* dir : {"bin", "conf", "PersistentData"}) fs::create_directories(prefix_ / dir);
    conf::CPath::GetInstance().SetModulePathForTesting(ToWide((prefix_ / "bin" / "zolt-eventlogger").string()));
    fs::create_directories(temp_->Path() / "log");
    CreateLogger(ToWide((temp_->Path() / "log" / "metrics").string()), 1024, 10 * 1024 * 1024, 2, 1);
    WSADATA data;
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // a service that was never made.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    service_ = std::make_unique<CTestService>();
  }

  void TearDown() override {
    // The thread is still joinable when a run was left early, for example by an exception from the
    // parser. It uses service_, and destroying a joinable std::thread ends the process, so it is
    // stopped first.
    if (worker_.joinable()) StopWorker();
    service_.reset();
    DropAllLoggers();
    conf::CPath::GetInstance().SetModulePathForTesting(WString());
    sim_.reset();
    temp_.reset();
  }

  fs::path MetricsFile() const { return root_ / "metrics" / "zolt_eventlogger.prom"; }

  void StartWorker() {
    // The worker before must have been joined: assigning to a joinable std::thread calls
    // std::terminate.
    worker_ = std::thread([this] { service_->ServiceWorkerThread(); });
  }
  void StopWorker() {
    service_->stopping.store(1);
    // An EXPECT, so that the join below still happens after a timeout.
    EXPECT_EQ(WaitForSingleObject(service_->stoppedEvent, 30000), WAIT_OBJECT_0);
    worker_.join();
    // Cleared only after the join, so that the ending thread cannot see the stop withdrawn. With
    // the flag and the event both reset, the same service can run a worker again.
    service_->stopping.store(0);
    ResetEvent(service_->stoppedEvent);
  }

  // Runs the worker until a poll has ended with the result, and returns the
  // file as it was then.
  std::map<std::string, double> PollUntilResult(const std::string& result) {
    // The file of the run before is still there and may even name the wanted result. Only a higher
    // poll count proves a new poll: if the last run left 2, this one waits for at least 3.
    const double polls = polls_;
    StartWorker();
    std::map<std::string, double> metrics;
    const bool seen = WaitUntil(
        [&] {
          const std::string text = ReadFile(MetricsFile());
          if (text.empty()) return false;
          metrics = ParseExposition(text);
          // Indexing a missing series gives 0, which is never above the old count. The result is
          // asked for with contains, because indexing would create the entry.
          return metrics["zolt_eventlogger_polls_total"] > polls &&
                 metrics.contains("zolt_eventlogger_last_poll_result{result=\"" + result + "\"}");
        },
        30s, 50ms);
    // Stopped before the file is read for good: another poll may have ended since the wait saw its
    // result, and after the join the worker no longer replaces the file.
    StopWorker();
    EXPECT_TRUE(seen) << result << ":\n" << ReadFile(MetricsFile());
    // The file as the last poll left it.
    metrics = ParseExposition(ReadFile(MetricsFile()));
    polls_ = metrics["zolt_eventlogger_polls_total"];
    return metrics;
  }

  std::unique_ptr<e2e::TempDir> temp_;
  fs::path root_;
  fs::path prefix_;
  std::unique_ptr<ControllerSim> sim_;
  std::unique_ptr<CTestService> service_;
  std::thread worker_;
  // The poll counter as the last run left it; the next run must exceed it.
  double polls_ = 0;
};

TEST_F(MetricsTest, FileAfterPollsThatSucceedAndFail) {
  e2e::SimOptions options;
  sim_ = std::make_unique<ControllerSim>(temp_->Path() / "sim", options);
  const std::string trusted = ReadFile(sim_->KnownHostsFile());
  e2e::WriteFile(prefix_ / "conf" / "known_hosts", trusted);
  sim_->WriteTable({e2e::RecordLine(3, "Error", "2024-05-01 10:00:03", 3, "E"),
                    e2e::RecordLine(2, "Warning", "2024-05-01 10:00:02", 2, "W"),
                    e2e::RecordLine(1, "Info", "2024-05-01 10:00:01", 1, "I")});
  {
    CPasswordCipher cipher;
    ASSERT_TRUE(cipher.Encrypt("PASSW0RD", service_->serverConf.password));
  }
  service_->serverConf.server = sim_->Host();
  service_->serverConf.port = sim_->Port();
  service_->serverConf.user = "USERID";
  // Short, so that the worker polls repeatedly within one wait. This is why later failure counts
  // are checked as at least 1, not exactly 1.
  service_->serverConf.intervalSec = 1;
  conf::Command::CConf readlog;
  readlog.command = "readlog -a";
  // Leaves out the information record, so the three records of the table count as read but only
  // two as written.
  readlog.options["severity"] = "E,W";
  service_->commandConfs = {readlog};

  const double before = worker::WallClockNow();
  // The count is the process's: what tests run before this one in the same
  // process wrote is in it too.
  const auto writtenBefore = static_cast<double>(eventlog::WrittenEventCount());
  auto ok = PollUntilResult("ok");
  EXPECT_EQ(ok["zolt_eventlogger_last_poll_success"], 1);
  EXPECT_EQ(ok["zolt_eventlogger_last_poll_result{result=\"ok\"}"], 1);
  const double started = ok["zolt_eventlogger_last_poll_start_time_seconds"];
  const double ended = ok["zolt_eventlogger_last_poll_end_time_seconds"];
  EXPECT_GE(started, before - 1);
  EXPECT_LE(started, ended);
  // Both times are parsed back from the text, so they must be printed with enough digits for their
  // difference to match the printed duration.
  EXPECT_DOUBLE_EQ(ok["zolt_eventlogger_last_poll_duration_seconds"], ended - started);
  EXPECT_GT(ok["zolt_eventlogger_next_poll_time_seconds"], ended);
  // The next poll is due one interval of 1 s after the end; the other half second is slack.
  EXPECT_LE(ok["zolt_eventlogger_next_poll_time_seconds"], ended + 1.5);
  EXPECT_LE(ok["zolt_eventlogger_start_time_seconds"], started);
  // The first poll read three new records and wrote two; later ones found
  // nothing new.
  EXPECT_EQ(ok["zolt_eventlogger_records_read_total{level=\"error\"}"], 1);
  EXPECT_EQ(ok["zolt_eventlogger_records_read_total{level=\"warning\"}"], 1);
  EXPECT_EQ(ok["zolt_eventlogger_records_read_total{level=\"information\"}"], 1);
  EXPECT_EQ(ok["zolt_eventlogger_records_read_total{level=\"other\"}"], 0);
  EXPECT_EQ(ok["zolt_eventlogger_records_written_total{level=\"error\"}"], 1);
  EXPECT_EQ(ok["zolt_eventlogger_records_written_total{level=\"warning\"}"], 1);
  EXPECT_EQ(ok["zolt_eventlogger_records_written_total{level=\"information\"}"], 0);
  EXPECT_EQ(ok["zolt_eventlogger_events_written_total"], writtenBefore + 2);
  for (const char* kind : {"connect", "host_key", "login", "decrypt", "command", "title", "state_file", "event_log"}) {
    // at() throws for a missing series, so each kind must be in the file with 0 before it has ever
    // failed.
    EXPECT_EQ(ok.at(std::string("zolt_eventlogger_failures_total{kind=\"") + kind + "\"}"), 0) << kind;
  }
  EXPECT_EQ(ok["zolt_eventlogger_log_cleared_total"], 0);
  // Replaced whole: nothing but the file in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(MetricsFile().parent_path()), fs::directory_iterator()), 1);

  // Failures, each the result of its poll and counted on top of the last.
  sim_->WriteTable({e2e::RecordLine(4, "Error", "2024-05-01 10:00:04", 4, "E2")});
  // The table keeps its usual title, so it no longer matches the one expected here and record 4 is
  // never counted as read.
  service_->commandConfs[0].options["title"] = "Another title";
  auto title = PollUntilResult("title");
  EXPECT_EQ(title["zolt_eventlogger_last_poll_success"], 0);
  EXPECT_GE(title["zolt_eventlogger_failures_total{kind=\"title\"}"], 1);
  // The two record events from before and at least one event that reports the title.
  EXPECT_GE(title["zolt_eventlogger_events_written_total"], writtenBefore + 3);

  // Decryption fails first and yields an empty password, with which the login fails too. Both are
  // counted, but the poll's result is the first failure, decrypt.
  service_->serverConf.password = "not base64 !";
  auto decrypt = PollUntilResult("decrypt");
  EXPECT_GE(decrypt["zolt_eventlogger_failures_total{kind=\"decrypt\"}"], 1);
  EXPECT_GE(decrypt["zolt_eventlogger_failures_total{kind=\"login\"}"], 1) << "the empty password is refused too";

  {
    CPasswordCipher cipher;
    // A working password again, so that decrypt is not the first failure of the polls that follow.
    ASSERT_TRUE(cipher.Encrypt("PASSW0RD", service_->serverConf.password));
  }
  e2e::WriteFile(prefix_ / "conf" / "known_hosts", "");
  auto hostKey = PollUntilResult("host_key");
  EXPECT_GE(hostKey["zolt_eventlogger_failures_total{kind=\"host_key\"}"], 1);

  // Nothing listens there, so the poll fails before a host key could be compared and known_hosts
  // can stay empty.
  service_->serverConf.port = e2e::UnusedPort();
  auto connect = PollUntilResult("connect");
  EXPECT_GE(connect["zolt_eventlogger_failures_total{kind=\"connect\"}"], 1);
  // The decrypt, host key and connect polls end before the command runs, so the title count must
  // stand still.
  EXPECT_EQ(connect["zolt_eventlogger_failures_total{kind=\"title\"}"],
            title["zolt_eventlogger_failures_total{kind=\"title\"}"])
      << "counters only grow by what happens";
  EXPECT_GT(connect["zolt_eventlogger_polls_total"], title["zolt_eventlogger_polls_total"]);
  // A table whose title does not match has no records read.
  EXPECT_EQ(connect["zolt_eventlogger_records_read_total{level=\"error\"}"], 1);
}

TEST(MetricsText, SeriesBeforeTheFirstPollAndAfterAnException) {
  worker::CMetrics metrics(1000.5);
  auto before = ParseExposition(metrics.Text());
  EXPECT_EQ(before["zolt_eventlogger_start_time_seconds"], 1000.5);
  EXPECT_EQ(before["zolt_eventlogger_polls_total"], 0);
  EXPECT_FALSE(before.contains("zolt_eventlogger_last_poll_success")) << "no poll has ended yet";

  metrics.PollStarted(2000);
  // The arguments are the end, the time of the next poll and whether an exception ended the poll.
  // The duration is 2003.25 - 2000 = 3.25, which a double holds exactly.
  metrics.PollEnded(2003.25, 2063.25, true);
  auto after = ParseExposition(metrics.Text());
  EXPECT_EQ(after["zolt_eventlogger_last_poll_result{result=\"exception\"}"], 1);
  EXPECT_EQ(after["zolt_eventlogger_last_poll_duration_seconds"], 3.25);
  EXPECT_EQ(after["zolt_eventlogger_next_poll_time_seconds"], 2063.25);

  // The first failure of a poll is its result.
  metrics.PollStarted(3000);
  metrics.Failed(worker::PollFailure::StateFile);
  metrics.Failed(worker::PollFailure::EventLog);
  metrics.LogCleared();
  metrics.PollEnded(3001, 3061);
  auto failed = ParseExposition(metrics.Text());
  EXPECT_EQ(failed["zolt_eventlogger_last_poll_result{result=\"state_file\"}"], 1);
  // The result series carries only the last poll's label; the exception of the poll before must be
  // gone.
  EXPECT_FALSE(failed.contains("zolt_eventlogger_last_poll_result{result=\"exception\"}"));
  EXPECT_EQ(failed["zolt_eventlogger_failures_total{kind=\"event_log\"}"], 1);
  EXPECT_EQ(failed["zolt_eventlogger_log_cleared_total"], 1);
}

TEST(MetricsText, WriteReportsAPathItCannotUse) {
  e2e::TempDir temp("zolt-metrics");
  e2e::WriteFile(temp.Path() / "file", "x");
  worker::CMetrics metrics(1);
  // A regular file stands where a directory is needed, so the path cannot be made and an error
  // code comes back.
  EXPECT_NE(metrics.Write((temp.Path() / "file" / "metrics" / "m.prom").string()), 0u);
  // The directory "new" does not exist yet; Write creates it and returns 0 for success.
  EXPECT_EQ(metrics.Write((temp.Path() / "new" / "m.prom").string()), 0u);
  EXPECT_EQ(ReadFile(temp.Path() / "new" / "m.prom"), metrics.Text());
}

}  // namespace
