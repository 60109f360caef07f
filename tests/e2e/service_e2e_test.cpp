// The service end to end: zolt-eventlogger started by zolt-sc against the
// controller stand-in, read back through zolt-eventlog, each scenario with its
// own platform root, installation and stand-in.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "platform/scm/service_control.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t EV_RECORD_ERROR = 0xC000012Cu;
constexpr std::uint32_t EV_RECORD_WARNING = 0x800000C8u;
constexpr std::uint32_t EV_RECORD_INFO = 0x40000064u;
constexpr std::uint32_t EV_SERVICE_ERROR = 0xC0000003u;
constexpr std::uint32_t EV_CONFIG_READ_ERROR = 0xC00003E8u;
constexpr std::uint32_t EV_CONNECT_ERROR = 0xC00007D0u;
constexpr std::uint32_t EV_LOGIN_ERROR = 0xC0000834u;
constexpr std::uint32_t EV_COMMAND_ERROR = 0xC0000898u;
constexpr std::uint32_t EV_DECRYPT_ERROR = 0xC00008FCu;
constexpr std::uint32_t EV_SERVICE_STARTED = 0xC0000BB8u;
constexpr std::uint32_t EV_SERVICE_STOPPED = 0xC0000BC2u;

const char* const SERVICE_END_LINE = "--- ZOLTEventloggerV1 service end ---";

bool IsRecordEvent(const Event& e) {
  return e.eventId == EV_RECORD_ERROR || e.eventId == EV_RECORD_WARNING || e.eventId == EV_RECORD_INFO;
}

std::vector<Event> RecordEvents() {
  std::vector<Event> out;
  for (const auto& e : QueryEvents()) {
    if (IsRecordEvent(e)) out.push_back(e);
  }
  return out;
}

// The record as the service keeps it: the line without its Index.
std::string WithoutIndex(const std::string& line) { return line.substr(line.find(',') + 1); }

std::string EventText(const std::string& date, const std::string& line) {
  return "ZOLTDate : " + date + "\n" + WithoutIndex(line);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class ServiceE2E : public ServiceTest {
 protected:
  std::vector<Event> WaitForRecordEvents(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    std::vector<Event> found;
    WaitUntil(
        [&] {
          found = RecordEvents();
          return found.size() >= count;
        },
        timeout, 250ms);
    return found;
  }

  bool WaitForStateFile(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return WaitUntil([&] { return ReadFile(inst_->StateFile()).find(text) != std::string::npos; }, timeout);
  }
};

// The cases that decide what is copied run at log level debug, where a
// command's whole output is kept for its log line, and at info, as
// installations run, where the read keeps the table only down to the record
// where it stops.
class CopyE2E : public ServiceE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    inst_->WriteLogYml(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Levels, CopyE2E, ::testing::Values("debug", "info"),
                         [](const auto& info) { return std::string(info.param) == "debug" ? "Debug" : "Info"; });

// Three records of different severities, newest first as the controller lists them.
const std::string REC_OLD = RecordLine(3, "Error", "2024-05-01 10:00:01", 101, "Fan 1 failed");
const std::string REC_MID = RecordLine(2, "Warning", "2024-05-01 10:00:02", 102, "Temperature high");
const std::string REC_NEW = RecordLine(1, "Info", "2024-05-01 10:00:03", 103, "Fan 1 recovered");

TEST_P(CopyE2E, NewRecordsBecomeEventsOldestFirstAndLaterOnesAtTheNextPoll) {
  ControllerSim& sim = StartController();
  sim.WriteTable({REC_NEW, REC_MID, REC_OLD});
  ASSERT_NO_FATAL_FAILURE(StartService());

  auto events = WaitForRecordEvents(3);
  ASSERT_EQ(events.size(), 3u) << inst_->LogText();
  struct Expected {
    std::uint32_t id;
    int type;
    std::string text;
  };
  const std::vector<Expected> first = {
      {EV_RECORD_ERROR, 1, EventText("2024-05-01 10:00:01", REC_OLD)},
      {EV_RECORD_WARNING, 2, EventText("2024-05-01 10:00:02", REC_MID)},
      {EV_RECORD_INFO, 4, EventText("2024-05-01 10:00:03", REC_NEW)},
  };
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].eventId, first[i].id);
    EXPECT_EQ(events[i].type, first[i].type);
    EXPECT_EQ(events[i].source, SERVICE_NAME);
    ASSERT_EQ(events[i].strings.size(), 1u);
    EXPECT_EQ(events[i].strings[0], first[i].text);
  }
  ASSERT_TRUE(WaitForStateFile(WithoutIndex(REC_NEW))) << ReadFile(inst_->StateFile());
  const std::string state = ReadFile(inst_->StateFile());
  // The only entry's key is the command text, as earlier versions and scripts
  // that read the file know it (state_keys.h).
  EXPECT_TRUE(state.starts_with("readlog -a:\n")) << state;
  EXPECT_EQ(state.find("readlog -a#"), std::string::npos) << state;
  EXPECT_NE(state.find("lastrecord:"), std::string::npos) << state;

  // Two more arrive; the controller numbers its table afresh.
  const std::string rec4 = RecordLine(2, "Warning", "2024-05-01 10:00:04", 104, "Power supply 2 lost");
  const std::string rec5 = RecordLine(1, "Error", "2024-05-01 10:00:05", 105, "Power supply 2 failed");
  sim.WriteTable({rec5, rec4, RecordLine(3, "Info", "2024-05-01 10:00:03", 103, "Fan 1 recovered"),
                  RecordLine(4, "Warning", "2024-05-01 10:00:02", 102, "Temperature high"),
                  RecordLine(5, "Error", "2024-05-01 10:00:01", 101, "Fan 1 failed")});
  events = WaitForRecordEvents(5, 30s);
  ASSERT_EQ(events.size(), 5u) << inst_->LogText();
  EXPECT_EQ(events[3].strings.at(0), EventText("2024-05-01 10:00:04", rec4));
  EXPECT_EQ(events[4].strings.at(0), EventText("2024-05-01 10:00:05", rec5));
  EXPECT_EQ(events[3].eventId, EV_RECORD_WARNING);
  EXPECT_EQ(events[4].eventId, EV_RECORD_ERROR);
  EXPECT_TRUE(WaitForStateFile(WithoutIndex(rec5)));
}

TEST_P(CopyE2E, RestartAndKillWriteNoRecordTwice) {
  ControllerSim& sim = StartController();
  sim.WriteTable({REC_NEW, REC_MID, REC_OLD});
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_EQ(WaitForRecordEvents(3).size(), 3u);
  ASSERT_TRUE(WaitForStateFile(WithoutIndex(REC_NEW)));

  // An orderly restart: the first poll after it finds nothing new.
  ASSERT_NO_FATAL_FAILURE(StopService());
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();
  EXPECT_EQ(RecordEvents().size(), 3u);

  // A new record, its poll finished (state on disk), then the process killed
  // outright: the next start must not write it again.
  const std::string rec4 = RecordLine(1, "Error", "2024-05-01 10:00:04", 104, "Memory error corrected");
  sim.WriteTable({rec4, REC_NEW, REC_MID, REC_OLD});
  ASSERT_EQ(WaitForRecordEvents(4).size(), 4u);
  ASSERT_TRUE(WaitForStateFile(WithoutIndex(rec4)));
  const ServiceState running = QueryService();
  ASSERT_NE(running.processId, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(running.processId), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([] { return QueryService().processId == 0; }, 10s));

  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();
  const auto events = RecordEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].strings.at(0), EventText("2024-05-01 10:00:04", rec4));
}

TEST_F(ServiceE2E, UnreachableControllerGivesOneConnectEventPerInterval) {
  const std::uint16_t port = UnusedPort();
  inst_->WriteServerYml("127.0.0.1", port, "USERID", "PASSW0RD", 5);
  inst_->WriteReadLogCommand();
  WriteFile(inst_->KnownHosts(), "");
  ASSERT_NO_FATAL_FAILURE(StartService());

  const auto events = WaitForEvents(EV_CONNECT_ERROR, 2, 30s);
  ASSERT_GE(events.size(), 2u) << inst_->LogText();
  EXPECT_EQ(events[0].strings.at(0), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(events[0].strings.at(1).empty());
  EXPECT_NE(events[0].message.find("connect error"), std::string::npos) << events[0].message;
  // One per interval, not one per one-second pass.
  EXPECT_GE(events[1].time - events[0].time, 5) << "events at " << events[0].time << " and " << events[1].time;
  EXPECT_FALSE(std::filesystem::exists(inst_->StateFile()));
}

TEST_F(ServiceE2E, WrongPasswordGivesLoginEventWithHostUserAndSshError) {
  SimOptions options;
  options.password = "another-password";
  StartController(options);
  ASSERT_NO_FATAL_FAILURE(StartService());

  const auto events = WaitForEvents(EV_LOGIN_ERROR, 1);
  ASSERT_EQ(events.size(), 1u) << inst_->LogText();
  ASSERT_EQ(events[0].strings.size(), 3u);
  EXPECT_EQ(events[0].strings[0], "127.0.0.1");
  EXPECT_EQ(events[0].strings[1], "USERID");
  EXPECT_FALSE(events[0].strings[2].empty());
  EXPECT_GE(sim_->CountInRecord("auth password user=USERID denied"), 1) << sim_->Record();
  // A poll that did not log in leaves the state file alone.
  EXPECT_FALSE(std::filesystem::exists(inst_->StateFile()));
  // Neither the clear nor the stored password appears in the diagnostic log.
  ASSERT_TRUE(WaitForLog("login start USERID:")) << inst_->LogText();
  const std::string log = inst_->LogText();
  EXPECT_EQ(log.find("PASSW0RD"), std::string::npos);
  EXPECT_NE(log.find("login start USERID:********"), std::string::npos) << log;
}

TEST_F(ServiceE2E, PasswordThatNoLongerDecryptsGivesDecryptThenLoginEvent) {
  StartController();
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForStateFile("readlog -a")) << inst_->LogText();

  // The installation's key container is damaged after the start: the next
  // poll cannot decrypt the stored password and logs in with an empty one.
  WriteFile(temp_->Path() / "platform" / "keys" / "ZOLTEventLogger", "not a key set\n");
  const auto decrypt = WaitForEvents(EV_DECRYPT_ERROR, 1, 30s);
  ASSERT_EQ(decrypt.size(), 1u) << inst_->LogText();
  ASSERT_EQ(decrypt[0].strings.size(), 1u);
  EXPECT_NE(decrypt[0].strings[0].find("(0x8009001a)"), std::string::npos) << decrypt[0].strings[0];
  const auto login = WaitForEvents(EV_LOGIN_ERROR, 1, 10s, decrypt[0].record);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].strings.at(1), "USERID");
  EXPECT_GE(sim_->CountInRecord("auth password user=USERID denied"), 1) << sim_->Record();
}

struct HostKeyCase {
  const char* name;
  bool listed;  // the host is in known_hosts, but with another key
};

void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.name; }

class UntrustedHostKey : public ServiceE2E, public ::testing::WithParamInterface<HostKeyCase> {};

TEST_P(UntrustedHostKey, LoginFailsBeforeAnyPasswordIsSent) {
  StartController();
  const std::string otherKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHe04CygcAuZp5DwdXR9rFb6o+BzfXfKJG1DcfwnpBhq";
  WriteFile(inst_->KnownHosts(),
            GetParam().listed ? "[127.0.0.1]:" + std::to_string(sim_->Port()) + " " + otherKey + "\n" : "");
  ASSERT_NO_FATAL_FAILURE(StartService());

  const auto events = WaitForEvents(EV_LOGIN_ERROR, 1);
  ASSERT_EQ(events.size(), 1u) << inst_->LogText();
  ASSERT_EQ(events[0].strings.size(), 3u);
  EXPECT_NE(Lower(events[0].strings[2]).find("host key"), std::string::npos) << events[0].strings[2];
  EXPECT_EQ(sim_->CountInRecord("auth password"), 0) << sim_->Record();
  EXPECT_EQ(sim_->CountInRecord("exec command="), 0) << sim_->Record();
}

INSTANTIATE_TEST_SUITE_P(ServiceE2E, UntrustedHostKey,
                         ::testing::Values(HostKeyCase{"HostNotListed", false}, HostKeyCase{"OtherKey", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceE2E, TitleMismatchGivesCommandEventAndNoRecords) {
  ControllerSim& sim = StartController();
  inst_->WriteReadLogCommand("E,W,I", "Index,Severity,Date");
  sim.WriteTable({REC_NEW, REC_MID, REC_OLD});
  ASSERT_NO_FATAL_FAILURE(StartService());

  const auto events = WaitForEvents(EV_COMMAND_ERROR, 1);
  ASSERT_EQ(events.size(), 1u) << inst_->LogText();
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], "readlog -a");
  EXPECT_EQ(events[0].strings[1], std::string("Title did not match(") + TABLE_TITLE + ")");
  ASSERT_TRUE(WaitForStateFile("readlog -a"));
  EXPECT_TRUE(RecordEvents().empty());
}

TEST_F(ServiceE2E, EmptyCommandListStillConnectsRunsExitAndWritesState) {
  StartController();
  inst_->WriteCommandYml("");
  ASSERT_NO_FATAL_FAILURE(StartService());

  ASSERT_TRUE(WaitForStateFile("{}")) << inst_->LogText();
  EXPECT_GE(sim_->CountInRecord("exec command=exit"), 1) << sim_->Record();
  EXPECT_EQ(sim_->CountInRecord("exec command=readlog"), 0);
  EXPECT_TRUE(WaitForPollAfterLastStart());
}

TEST_F(ServiceE2E, MissingLogSettingsStopTheStart) {
  StartController();
  std::filesystem::remove(inst_->LogYml());
  inst_->RegisterService();
  // zolt-sc says why first, and where the settings are checked.
  const RunResult start = ScStart();
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(
      start.out.rfind("ZOLTEventloggerV1 did not start: " + inst_->LogYml().string() + " config file read error.", 0),
      0u)
      << start.out;
  EXPECT_NE(start.out.find("\nTo check the settings: zolt-check --prefix " + inst_->Prefix().string() + "\n"),
            std::string::npos)
      << start.out;

  // A failed start, not a clean stop: 1066 with the code of the event that
  // said why, in the manager's record and in what the tools show of it.
  EXPECT_NE(
      start.out.find("STOPPED, exit code 1066 (The service reported an error of its own.), service exit code 1000"),
      std::string::npos)
      << start.out;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 30s));
  const ServiceState state = QueryService();
  EXPECT_EQ(state.checkPoint, 0u);
  EXPECT_EQ(state.win32ExitCode, 1066u);
  EXPECT_EQ(state.serviceExitCode, 1000u);
  const RunResult query = RunProgram({ProgramPath("zolt-sc").string(), "query", SERVICE_NAME}, 30s);
  EXPECT_NE(query.out.find("WIN32_EXIT_CODE   : 1066"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find("SERVICE_EXIT_CODE : 1000"), std::string::npos) << query.out;
  const RunResult status = RunProgram({ProgramPath("zolt-check").string(), "--status"}, 30s);
  EXPECT_NE(status.out.find("service: STOPPED (exit code 1066, service exit code 1000)\n"), std::string::npos)
      << status.out;
  const RunResult json = RunProgram({ProgramPath("zolt-check").string(), "--status", "--json"}, 30s);
  EXPECT_NE(json.out.find("\"win32_exit_code\":1066,\"service_exit_code\":1000"), std::string::npos) << json.out;
  const auto events = QueryEvents();
  const auto config = EventsWithId(events, EV_CONFIG_READ_ERROR);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].strings.at(0), inst_->LogYml().string());
  EXPECT_NE(config[0].strings.at(1).find("File Not Exist"), std::string::npos) << config[0].strings.at(1);
  const auto failed = EventsWithId(events, EV_SERVICE_ERROR);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].strings.at(0), "Service failed to start.");
  EXPECT_TRUE(EventsWithId(events, EV_SERVICE_STARTED).empty());
  // No diagnostic log exists without its settings.
  EXPECT_FALSE(std::filesystem::exists(inst_->LogBase().string() + ".txt"));
  EXPECT_EQ(sim_->CountInRecord("connection from"), 0);
}

// A setting file the service cannot read: event 1000 keeps its text, and
// event 1010 says what zolt-check says of the file, numbered as it numbers
// them (every finding, not only the first the service met).
TEST_F(ServiceE2E, FailedStartSaysWhatTheSettingsCheckSays) {
  constexpr std::uint32_t EV_CONFIG_FINDINGS = 0xC00003F2u;
  struct Case {
    const char* name;
    std::function<void(Installation&)> spoil;
    std::function<fs::path(const Installation&)> file;
    std::string reason;  // event 1000's second string, as it always was
    bool logged;         // a diagnostic log exists to hold it
  };
  const Case cases[] = {
      {"port out of range",
       [](Installation& i) {
         WriteFile(i.ServerYml(), "server: 127.0.0.1\nport: 70000\nuser: USERID\npasswordplain: x\nintervalSec: 5\n");
       },
       [](const Installation& i) { return i.ServerYml(); }, "port Setting value is invalid.", true},
      {"bad filters in two entries",
       [](Installation& i) {
         i.WriteCommandYml(
             "- command: readlog -a\n  white_filters: ['[x', 'y', 'z)']\n"
             "- command: version\n  black_filters: ['ok', 'a(b']\n");
       },
       [](const Installation& i) { return i.CommandYml(); }, "white_filters Setting value is invalid.", true},
      {"log.yml missing", [](Installation& i) { fs::remove(i.LogYml()); },
       [](const Installation& i) { return i.LogYml(); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartController();
    c.spoil(*inst_);
    const fs::path file = c.file(*inst_);
    // What zolt-check prints under the file's own line, without its indent.
    const RunResult check = RunProgram({ProgramPath("zolt-check").string(), "--prefix", inst_->Prefix().string()});
    std::string expected;
    {
      const std::size_t at = check.out.find(file.string() + ": ");
      ASSERT_NE(at, std::string::npos) << check.out;
      std::size_t line = check.out.find('\n', at) + 1;
      while (line < check.out.size() && check.out.compare(line, 2, "  ") == 0) {
        const std::size_t end = check.out.find('\n', line);
        const std::string text = check.out.substr(line + 2, end - line - 2);
        // A note of the check's own, not a finding: the service makes the container.
        if (!text.starts_with("the key container")) expected += text + "\n";
        line = end + 1;
      }
      ASSERT_FALSE(expected.empty()) << check.out;
      expected.pop_back();
    }

    inst_->RegisterService();
    ScStart();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 30s));
    const auto events = QueryEvents();
    const auto config = EventsWithId(events, EV_CONFIG_READ_ERROR);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0].strings.at(0), file.string());
    if (!c.reason.empty()) {
      EXPECT_EQ(config[0].strings.at(1), c.reason);
    }
    const auto findings = EventsWithId(events, EV_CONFIG_FINDINGS);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].type, 1);
    ASSERT_EQ(findings[0].strings.size(), 2u);
    EXPECT_EQ(findings[0].strings[0], file.string());
    EXPECT_EQ(findings[0].strings[1], expected);
    if (c.logged) {
      const std::string log = inst_->LogText();
      std::size_t from = 0;
      for (std::size_t end; (end = expected.find('\n', from)) != std::string::npos || from < expected.size();
           from = end + 1) {
        if (end == std::string::npos) end = expected.size();
        EXPECT_NE(log.find(expected.substr(from, end - from)), std::string::npos) << log;
      }
    }
  }
}

TEST_F(ServiceE2E, MissingStateFileIsLoggedAndTheServiceRuns) {
  StartController();
  ASSERT_FALSE(std::filesystem::exists(inst_->StateFile()));
  ASSERT_NO_FATAL_FAILURE(StartService());

  ASSERT_TRUE(WaitForStateFile("lastrecord")) << inst_->LogText();
  ASSERT_TRUE(WaitForLog("read config file ng."));
  EXPECT_EQ(inst_->CountInLog(inst_->StateFile().string() + " read config file ng."), 1) << inst_->LogText();
  EXPECT_EQ(QueryService().currentState, SERVICE_RUNNING);
}

// The diagnostic log reaches its file while a poll waits on a controller that
// stalled in the middle of the table, long before the command's deadline, at
// the level installations run at, where no line follows during the wait.
TEST_F(ServiceE2E, TheDiagnosticLogFillsWhileAPollIsStalled) {
  SimOptions stalled;
  stalled.extraArgs = {"--stall-after", "200"};
  ControllerSim& sim = StartController(stalled);
  sim.WriteTable({REC_NEW, REC_MID, REC_OLD});
  inst_->WriteLogYml("info");
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitUntil([&] { return sim.CountInRecord("exec command=readlog -a") >= 1; }, 30s)) << sim.Record();
  EXPECT_TRUE(WaitUntil([&] { return inst_->LogText().find("readlog -a command Exec.") != std::string::npos; }, 20s))
      << inst_->LogText();
  // Still in that poll: it has not ended, nothing was copied.
  EXPECT_EQ(inst_->LogText().find("Proc End"), std::string::npos) << inst_->LogText();
  EXPECT_TRUE(RecordEvents().empty());
}

TEST_F(ServiceE2E, StatusReportsCheckpointsOneToFiveAtStartAndSixAtStop) {
  StartController();
  inst_->RegisterService();
  // Hosted in the foreground, as a systemd unit runs it: every status change
  // reaches the notification socket, pending ones with their checkpoint.
  NotifyListener notify(temp_->Path() / "notify.sock");
  ChildProcess host({ProgramPath("zolt-sc").string(), "run", SERVICE_NAME}, temp_->Path() / "host.txt",
                    {{"NOTIFY_SOCKET", notify.SocketPath()}});
  ASSERT_TRUE(notify.WaitFor("STATUS=Running", 30s)) << ReadFile(temp_->Path() / "host.txt");
  ASSERT_EQ(QueryService().currentState, SERVICE_RUNNING);
  EXPECT_EQ(QueryService().checkPoint, 0u);
  ASSERT_NO_FATAL_FAILURE(StopService());
  EXPECT_EQ(QueryService().checkPoint, 0u);
  ASSERT_TRUE(notify.WaitFor("STATUS=Stopped", 10s));
  // The host ends by itself once its service has stopped.
  EXPECT_EQ(host.Wait(30s), std::optional<int>(0));
  ExpectNoSanitizerReport(ReadFile(temp_->Path() / "host.txt"));

  std::vector<std::string> statuses;
  for (const auto& m : notify.Messages()) {
    const auto at = m.find("STATUS=");
    if (at != std::string::npos) statuses.push_back(m.substr(at + 7, m.find('\n', at) - at - 7));
  }
  std::vector<std::string> expected = {
      "Starting (checkpoint 1, wait hint 0 ms)",     "Starting (checkpoint 2, wait hint 30000 ms)",
      "Starting (checkpoint 3, wait hint 30000 ms)", "Starting (checkpoint 4, wait hint 30000 ms)",
      "Starting (checkpoint 5, wait hint 30000 ms)", "Running",
  };
  // The stop reports its progress once a second while it waits for the
  // worker: checkpoint 6, and 7, 8 ... when it took longer.
  for (std::size_t checkpoint = 6; expected.size() + 1 < statuses.size(); ++checkpoint) {
    expected.push_back("Stopping (checkpoint " + std::to_string(checkpoint) + ", wait hint 3000 ms)");
  }
  if (expected.size() == 6) expected.push_back("Stopping (checkpoint 6, wait hint 3000 ms)");
  expected.push_back("Stopped");
  EXPECT_EQ(statuses, expected);
}

TEST_F(ServiceE2E, StopWhileIdleEndsPromptlyWithStopEventAndEndLine) {
  StartController();
  // A long interval: a stop that waited for the next poll would take a minute.
  inst_->UseController(*sim_, "USERID", "PASSW0RD", 60);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();

  ScStop();
  // Well within the interval, with room for a machine whose cores are all busy.
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 30s));
  EXPECT_TRUE(WaitUntil([] { return QueryService().processId == 0; }, 10s));

  const auto stopped = EventsWithId(QueryEvents(), EV_SERVICE_STOPPED);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].strings.at(0), SERVICE_NAME);
  EXPECT_EQ(stopped[0].type, 4);
  EXPECT_TRUE(WaitForLog(SERVICE_END_LINE, 1, 5s)) << inst_->LogText();
}

}  // namespace
}  // namespace e2e
