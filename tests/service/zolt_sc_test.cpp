// zolt-sc against the test service: start under its host (failure actions,
// the System log's crash events), query, stop with its progress, restart,
// list, a start that fails and what it shows, usage errors, a missing
// platform root, a user without rights, and "run" with its failure actions.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "messages/catalog.h"
#include "platform/eventlog/eventlog.h"
#include "service_fixture.h"

namespace fs = std::filesystem;
using namespace svctest;

namespace {

class ZoltSc : public ServiceTest {
 protected:
  ProgramResult Sc(const std::vector<std::string>& args, const std::string& mode = "normal") {
    std::vector<std::string> argv{svctest::ZoltSc()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, ServiceEnvironment(LogPath(), mode), dir_ / ("sc" + std::to_string(runs_++) + ".out"));
  }
  int runs_ = 0;
};

std::string FailureLine(const char* call, DWORD code) {
  char line[512];
  std::snprintf(line, sizeof line, "%s failed w/err %s(0x%08lx)\n", call, GetSystemErrorTextA(code).c_str(),
                static_cast<unsigned long>(code));
  return line;
}

// Each kind of bad usage gets its own one-line message and a pointer to
// --help, not the whole usage text; nothing is done.
TEST_F(ZoltSc, BadUsageExitsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "a command is needed"},
      {{"start"}, "start needs the name of a service, e.g. zolt-sc start ZOLTEventloggerV1"},
      {{"frobnicate", "X"}, "unknown command \"frobnicate\""},
      {{"stop", ""}, "the service name is empty"},
      {{"list", "extra"}, "list takes no argument, not \"extra\""},
      {{"start", "A", "B"}, "start takes one service name; \"B\" is one too many"},
      {{"query", "A", "B", "C"}, "query takes one service name; \"B\" is one too many"},
      {{"strat", "X"}, "unknown command \"strat\"; did you mean \"start\"?"},
      {{"lsit"}, "unknown command \"lsit\"; did you mean \"list\"?"},
      {{"qurey", "X"}, "unknown command \"qurey\"; did you mean \"query\"?"},
      {{"STOP", "X"}, "unknown command \"STOP\"; did you mean \"stop\"?"},
      {{"host"}, "host needs the name of a service, e.g. zolt-sc host ZOLTEventloggerV1"},
      {{"--bogus"}, "unknown option \"--bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramResult r = Sc(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_EQ(r.output,
              "zolt-sc: " + c.message + "\nUsage: zolt-sc COMMAND [NAME]; zolt-sc --help lists the commands.\n");
  }
  ProgramResult help = Sc({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* command :
       {"start NAME", "stop NAME", "restart NAME", "list", "run NAME", "status NAME", "--version"}) {
    EXPECT_NE(help.output.find(command), std::string::npos) << command;
  }
  ProgramResult version = Sc({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(std::regex_match(version.output, std::regex("zolt-sc [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.output;
}

// A platform root that does not exist (a mistyped ZOLT_PLATFORM_ROOT) is
// named and left uncreated, whatever the command.
TEST_F(ZoltSc, AMissingPlatformRootIsRefusedWithItsPath) {
  const fs::path typo = dir_ / "no-such-root";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"query", "X"}, {"start", "X"}, {"list"}, {"stop", "X"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{svctest::ZoltSc()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = svctest::RunProgram(argv, {"ZOLT_PLATFORM_ROOT=" + typo.string()}, dir_ / "typo.out");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "zolt-sc: the platform root " + typo.string() + " (ZOLT_PLATFORM_ROOT) does not exist\n");
    EXPECT_FALSE(fs::exists(typo));
  }
}

// "status" is "query", as systemctl users type it.
TEST_F(ZoltSc, StatusIsQuery) {
  ASSERT_NE(RegisterSelf(WIDE("ZoltScSvc")), nullptr);
  ProgramResult query = Sc({"query", "ZoltScSvc"});
  ProgramResult status = Sc({"status", "ZoltScSvc"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.output, query.output);
  EXPECT_NE(status.output.find("STATE             : 1  STOPPED\n"), std::string::npos) << status.output;
}

// Without the rights to the service database (a user other than its owner),
// the commands that change a service's state say so with the directory,
// rather than what the stand-in answers for a lock it cannot take.
TEST_F(ZoltSc, AUserWithoutRightsIsToldSo) {
  ASSERT_NE(RegisterSelf(WIDE("ZoltScSvc")), nullptr);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run zolt-sc as another user";
  const fs::path dir = fs::path(scm::OutputLogPath(WIDE("ZoltScSvc"))).parent_path();
  // The other user must reach the database to be refused by it (the
  // directories above the test's own are the machine's, and left alone).
  for (fs::path p = dir; p != dir_.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  for (const char* command : {"start", "stop", "restart"}) {
    SCOPED_TRACE(command);
    ProgramResult r = svctest::RunProgram(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", svctest::ZoltSc(), command, "ZoltScSvc"}, {},
        dir_ / "other.out");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "zolt-sc: access denied: " + dir.string() + " is not writable by this user (" +
                            std::strerror(EACCES) + "); " + command + " needs root\n");
  }
  // Reading the state needs no more than reading.
  ProgramResult query = svctest::RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", svctest::ZoltSc(), "query", "ZoltScSvc"}, {},
      dir_ / "other.out");
  EXPECT_EQ(query.exitCode, 0) << query.output;
}

TEST_F(ZoltSc, StartQueryStop) {
  // A name that is not registered: the failure, then the names there are.
  ProgramResult none = Sc({"query", "NoSuchSvc"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.output, FailureLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST) +
                             "No service is registered (zolt-eventlogger -install registers ZOLTEventloggerV1).\n");
  ASSERT_NE(RegisterSelf(WIDE("ZoltScSvc")), nullptr);
  ASSERT_NE(RegisterSelf(WIDE("AnotherSvc")), nullptr);
  ProgramResult missing = Sc({"query", "NoSuchSvc"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output, FailureLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST) +
                                "The registered services: AnotherSvc, ZoltScSvc\n");

  ProgramResult started = Sc({"start", "ZoltScSvc"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(started.output, m, std::regex("ZoltScSvc is running \\(pid ([0-9]+)\\)\\.\n")))
      << started.output;
  const std::string pid = m[1];

  ProgramResult query = Sc({"query", "zoltscsvc"});
  EXPECT_EQ(query.exitCode, 0);
  EXPECT_NE(query.output.find("STATE             : 4  RUNNING\n"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("PID               : " + pid + "\n"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("CONTROLS_ACCEPTED : 0x7  STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN\n"), std::string::npos);

  // One line says it all.
  ProgramResult again = Sc({"start", "ZoltScSvc"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.output, FailureLine("StartService", ERROR_SERVICE_ALREADY_RUNNING));

  ProgramResult stopped = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  // A stop this quick may be over before its pending report is seen.
  EXPECT_TRUE(std::regex_match(stopped.output, std::regex("Stopping ZoltScSvc( \\(wait hint 3000 ms\\))?\\.\n"
                                                          "ZoltScSvc is stopped \\(exit code 0\\)\\.\n")))
      << stopped.output;
  query = Sc({"query", "ZoltScSvc"});
  EXPECT_NE(query.output.find("STATE             : 1  STOPPED\n"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("PID               : 0\n"), std::string::npos);

  ProgramResult notRunning = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(notRunning.exitCode, 1);
  EXPECT_EQ(notRunning.output, FailureLine("ControlService", ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(ZoltSc, AStartThatFailsExitsWithOneAndSaysWhy) {
  ASSERT_NE(RegisterSelf(WIDE("ZoltScSvc")), nullptr);
  ProgramResult r = Sc({"start", "ZoltScSvc"}, "startcode");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("ZoltScSvc did not start: STOPPED, exit code 5 (" + GetSystemErrorTextA(5) + ")."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Output of the service: " + (root_ / "services" / "zoltscsvc" / "output.log").string()),
            std::string::npos)
      << r.output;
  // The service's own output went there.
  EXPECT_NE(ReadFile(root_ / "services" / "zoltscsvc" / "output.log").find("SvcTestService.DISABLED_Run"),
            std::string::npos);
}

TEST_F(ZoltSc, ShowsTheRegistration) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 2, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ProgramResult r = Sc({"qc", "ZoltScSvc"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("BINARY_PATH_NAME     : \"" + SelfPath().string() + "\"\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("FAILURE_ACTIONS      : RESTART -- Delay = 5000 milliseconds.\n"
                          "FAILURE_ACTIONS      : NONE -- Delay = 0 milliseconds.\n"),
            std::string::npos)
      << r.output;
}

TEST_F(ZoltSc, RunRestartsAServiceThatDiesAsItsFailureActionsSay) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 100}, {SC_ACTION_RESTART, 100}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 3, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));

  ProgramResult r = Sc({"run", "ZoltScSvc"}, "crash");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // Three lives: the first and two restarts; the third failure takes no action.
  std::string log = ReadFile(LogPath());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  for (const char* line : {"ZoltScSvc: failure 1: restart in 100 ms.\n", "ZoltScSvc: failure 2: restart in 100 ms.\n",
                           "ZoltScSvc: failure 3: no action.\n",
                           "ZoltScSvc: the service process ended without reporting a stop (exit status 3).\n"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  }
  SERVICE_STATUS_PROCESS s = Query(h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

TEST_F(ZoltSc, RunEndsWithTheServiceAndRefusesARunningOne) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  // A start that fails is a stop with a code, not a crash: no restart.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 100}};
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 1, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ProgramResult failed = Sc({"run", "ZoltScSvc"}, "startcode");
  EXPECT_EQ(failed.exitCode, 1) << failed.output;
  EXPECT_NE(failed.output.find("ZoltScSvc: stopped, exit code 5."), std::string::npos) << failed.output;
  std::string log = ReadFile(LogPath());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // one start, one dispatcher return

  // While it runs, started by zolt-sc start, a second host is refused.
  ASSERT_EQ(Sc({"start", "ZoltScSvc"}).exitCode, 0);
  ProgramResult second = Sc({"run", "ZoltScSvc"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.output.find("(1056)"), std::string::npos) << second.output;

  // A stop through the database ends the host with 0.
  ASSERT_EQ(Sc({"stop", "ZoltScSvc"}).exitCode, 0);
  Program host({svctest::ZoltSc(), "run", "ZoltScSvc"}, ServiceEnvironment(LogPath(), "normal"), dir_ / "host.out");
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  ProgramResult stop = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  int exitCode = -1;
  ASSERT_TRUE(host.Wait(exitCode));
  EXPECT_EQ(exitCode, 0) << host.Output();
  EXPECT_NE(host.Output().find("ZoltScSvc: stopped, exit code 0."), std::string::npos) << host.Output();
}

// The System log's crash events of a service, oldest first.
std::vector<eventlog::EventRecord> CrashEvents() {
  eventlog::EventQuery q;
  q.logName = eventlog::SYSTEM_LOG;
  std::vector<eventlog::EventRecord> events;
  std::string error;
  EXPECT_NE(eventlog::ReadEvents(q, events, error), eventlog::ReadStatus::Failed) << error;
  return events;
}

// A service started by zolt-sc start that dies is restarted by its host as the
// failure actions say, each end is in the System log, and after the last
// restart it stays stopped and the host is gone.
TEST_F(ZoltSc, StartSupervisesTheServiceAndRecordsEachCrash) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 100}, {SC_ACTION_RESTART, 100}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 3, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ASSERT_EQ(Sc({"start", "ZoltScSvc"}).exitCode, 0);
  const DWORD host = scm::HostProcessId(WIDE("ZoltScSvc"));
  ASSERT_NE(host, 0u);

  for (unsigned failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    const DWORD pid = Query(h).dwProcessId;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return CrashEvents().size() == failure; })) << CrashEvents().size();
    const eventlog::EventRecord e = CrashEvents().back();
    EXPECT_EQ(e.logName, "System");
    EXPECT_EQ(e.source, "Service Control Manager");
    EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
    if (failure < 3) {
      EXPECT_EQ(e.eventId, scm::EVENT_SERVICE_CRASH);
      EXPECT_EQ(e.strings,
                (std::vector<std::string>{"ZoltScSvc", std::to_string(failure), "100", "1", "Restart the service"}));
      // Restarted: a new process that runs.
      ASSERT_TRUE(WaitFor([&] {
        const SERVICE_STATUS_PROCESS s = Query(h);
        return s.dwCurrentState == SERVICE_RUNNING && s.dwProcessId != 0 && s.dwProcessId != pid;
      }));
    } else {
      EXPECT_EQ(e.eventId, scm::EVENT_SERVICE_CRASH_NO_ACTION);
      EXPECT_EQ(e.strings, (std::vector<std::string>{"ZoltScSvc", "3"}));
    }
  }
  EXPECT_TRUE(WaitFor([] { return scm::HostProcessId(WIDE("ZoltScSvc")) == 0; }));
  const SERVICE_STATUS_PROCESS s = Query(h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  // The viewer shows them from the System log, rendered.
  ProgramResult shown = RunProgram({std::string(ZOLT_BIN_DIR) + "/zolt-eventlog", "query", "--log", "System"},
                                   {"LC_ALL=C.UTF-8"}, dir_ / "viewer.out");
  EXPECT_EQ(shown.exitCode, 0) << shown.output;
  EXPECT_NE(shown.output.find("Service Control Manager  Event ID 7031\n    The ZoltScSvc service terminated "
                              "unexpectedly. It has done this 2 time(s). The following corrective action will be "
                              "taken in 100 milliseconds: Restart the service.\n"),
            std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("Event ID 7034\n    The ZoltScSvc service terminated unexpectedly. It has done this 3 "
                              "time(s).\n"),
            std::string::npos)
      << shown.output;
  const std::string hostLog = ReadFile(scm::HostLogPath(WIDE("ZoltScSvc")));
  EXPECT_NE(hostLog.find("ZoltScSvc: failure 2: restart in 100 ms."), std::string::npos) << hostLog;
  EXPECT_NE(hostLog.find("ZoltScSvc: failure 3: no action."), std::string::npos) << hostLog;
}

// A start and a stop by an administrator between a crash and its restart
// take the restart's place: the service stays stopped, and the host that
// was waiting to restart it ends.
TEST_F(ZoltSc, AStartAndStopWithinTheRestartDelayCancelsTheRestart) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  // Long enough for the start and the stop to come within it.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 20000}};
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 1, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ASSERT_EQ(Sc({"start", "ZoltScSvc"}).exitCode, 0);
  const DWORD host = scm::HostProcessId(WIDE("ZoltScSvc"));
  ASSERT_NE(host, 0u);
  const DWORD pid = Query(h).dwProcessId;
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return CrashEvents().size() == 1; }));
  const ProgramResult started = Sc({"start", "ZoltScSvc"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  const ProgramResult stopped = Sc({"stop", "ZoltScSvc"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
  // The waiting host ends well before its delay is over (gone, or a zombie
  // that nobody reaped yet).
  auto running = [](DWORD process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
  };
  EXPECT_TRUE(WaitFor([&] { return !running(host); }, std::chrono::seconds(15)));
  EXPECT_EQ(Query(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  const std::string hostLog = ReadFile(scm::HostLogPath(WIDE("ZoltScSvc")));
  EXPECT_NE(hostLog.find("ZoltScSvc: started by other means; the restart that was due is cancelled."),
            std::string::npos)
      << hostLog;
}

// The crash events read in the viewer's language.
TEST_F(ZoltSc, CrashEventsRenderInEnglishAndJapanese) {
  const std::vector<std::string> restart = {"ZOLTEventloggerV1", "1", "5000", "1", "Restart the service"};
  struct Case {
    const char* lang;
    DWORD id;
    std::vector<std::string> strings;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", scm::EVENT_SERVICE_CRASH, restart,
       "The ZOLTEventloggerV1 service terminated unexpectedly. It has done this 1 time(s). The following corrective "
       "action will be taken in 5000 milliseconds: Restart the service."},
      {"ja_JP.UTF-8", scm::EVENT_SERVICE_CRASH, restart,
       "ZOLTEventloggerV1 サービスは予期せず終了しました。これで 1 回目です。次の修正操作を 5000 ミリ秒後に実行します: "
       "サービスを再起動する。"},
      {"C.UTF-8",
       scm::EVENT_SERVICE_CRASH_NO_ACTION,
       {"ZOLTEventloggerV1", "3"},
       "The ZOLTEventloggerV1 service terminated unexpectedly. It has done this 3 time(s)."},
      {"ja_JP.UTF-8",
       scm::EVENT_SERVICE_CRASH_NO_ACTION,
       {"ZOLTEventloggerV1", "3"},
       "ZOLTEventloggerV1 サービスは予期せず終了しました。これで 3 回目です。"},
      // Too few strings, another id: no text, so that the viewer shows the strings.
      {"C.UTF-8", scm::EVENT_SERVICE_CRASH, {"ZOLTEventloggerV1", "1"}, ""},
      {"C.UTF-8", 0xC0001B78u, restart, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.id));
    ScopedEnv all("LC_ALL", c.lang);
    EXPECT_EQ(scm::FormatEventMessage(c.id, c.strings), c.text);
  }
}

// zolt-sc stop between a crash and its restart cancels the restart.
TEST_F(ZoltSc, StopCancelsARestartThatIsDue) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 1, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ASSERT_EQ(Sc({"start", "ZoltScSvc"}).exitCode, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(Query(h).dwProcessId), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([] { return CrashEvents().size() == 1; }));
  ASSERT_NE(scm::HostProcessId(WIDE("ZoltScSvc")), 0u);
  ProgramResult stop = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  EXPECT_EQ(stop.output, "ZoltScSvc is stopped; the restart that was due is cancelled.\n");
  EXPECT_EQ(scm::HostProcessId(WIDE("ZoltScSvc")), 0u);
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED);
}

// A stop that takes a while prints a dot per second after the wait hint; a
// stop the service asks for during the start of the host is no crash.
TEST_F(ZoltSc, StopShowsItsProgressAndRestartStartsAgain) {
  SC_HANDLE h = RegisterSelf(WIDE("ZoltScSvc"));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Sc({"start", "ZoltScSvc"}, "slowstop").exitCode, 0);
  ProgramResult stop = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  EXPECT_TRUE(std::regex_match(stop.output, std::regex("Stopping ZoltScSvc \\(wait hint 3000 ms\\)\\.\\.+\n"
                                                       "ZoltScSvc is stopped \\(exit code 0\\)\\.\n")))
      << stop.output;
  EXPECT_TRUE(CrashEvents().empty());

  // restart: a stopped service is started; a running one stopped first.
  ProgramResult first = Sc({"restart", "ZoltScSvc"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_TRUE(std::regex_match(first.output, std::regex("ZoltScSvc is running \\(pid [0-9]+\\)\\.\n"))) << first.output;
  const DWORD pid = Query(h).dwProcessId;
  ProgramResult second = Sc({"restart", "ZoltScSvc"});
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find("ZoltScSvc is stopped (exit code 0).\nZoltScSvc is running (pid "), std::string::npos)
      << second.output;
  EXPECT_NE(Query(h).dwProcessId, pid);
  EXPECT_TRUE(CrashEvents().empty());
}

TEST_F(ZoltSc, ListShowsEveryServiceWithItsState) {
  ProgramResult empty = Sc({"list"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.output, "SERVICE_NAME             STATE          PID      DISPLAY_NAME\n");
  ASSERT_NE(RegisterSelf(WIDE("ZoltScSvc")), nullptr);
  ASSERT_NE(RegisterSelf(WIDE("another")), nullptr);
  ASSERT_EQ(Sc({"start", "ZoltScSvc"}).exitCode, 0);
  ProgramResult list = Sc({"list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_TRUE(std::regex_match(list.output, std::regex("SERVICE_NAME +STATE +PID +DISPLAY_NAME\n"
                                                       "another +STOPPED +0 +another\n"
                                                       "ZoltScSvc +RUNNING +[1-9][0-9]* +ZoltScSvc\n")))
      << list.output;
}

// A start that fails shows the error events of that start (not older ones),
// rendered, and says where the diagnostic log is.
TEST_F(ZoltSc, AFailedStartShowsTheErrorsItWrote) {
  // Registered under the test service's event source, as the real service is.
  ASSERT_NE(RegisterSelf(WIDE("ZOLTEventloggerV1")), nullptr);
  ASSERT_EQ(Sc({"start", "ZOLTEventloggerV1"}, "startcode").exitCode, 1);
  ProgramResult r = Sc({"start", "ZOLTEventloggerV1"}, "startcode");
  EXPECT_EQ(r.exitCode, 1);
  // The first error of this start is why it stopped: it comes first.
  const std::string line = "Service Start failed w/err " + GetSystemErrorTextA(ERROR_ACCESS_DENIED);
  EXPECT_EQ(r.output.rfind("ZOLTEventloggerV1 did not start: " + line, 0), 0u) << r.output;
  EXPECT_NE(r.output.find("(Event ID 3; STOPPED, exit code "), std::string::npos) << r.output;
  std::size_t count = 0;
  for (std::size_t at = r.output.find(line); at != std::string::npos; at = r.output.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << r.output;
  EXPECT_EQ(r.output.find("Output of the service"), std::string::npos) << r.output;
}

}  // namespace
