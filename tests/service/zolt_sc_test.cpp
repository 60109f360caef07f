// zolt-sc against the test service: start, query, stop, a start that fails,
// usage errors, and "run" with its failure actions.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "messages/catalog.h"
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

TEST_F(ZoltSc, BadUsageExitsWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"start"}, {"frobnicate", "X"}, {"stop", ""}}) {
    ProgramResult r = Sc(args);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("Usage: zolt-sc COMMAND NAME"), std::string::npos);
  }
  ProgramResult help = Sc({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("run NAME"), std::string::npos);
}

TEST_F(ZoltSc, StartQueryStop) {
  ASSERT_NE(RegisterSelf(u"ZoltScSvc"), nullptr);
  ProgramResult missing = Sc({"query", "NoSuchSvc"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output, FailureLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST));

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

  ProgramResult again = Sc({"start", "ZoltScSvc"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.output.find(FailureLine("StartService", ERROR_SERVICE_ALREADY_RUNNING)), std::string::npos);

  ProgramResult stopped = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_EQ(stopped.output, "ZoltScSvc is stopped (exit code 0).\n");
  query = Sc({"query", "ZoltScSvc"});
  EXPECT_NE(query.output.find("STATE             : 1  STOPPED\n"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("PID               : 0\n"), std::string::npos);

  ProgramResult notRunning = Sc({"stop", "ZoltScSvc"});
  EXPECT_EQ(notRunning.exitCode, 1);
  EXPECT_EQ(notRunning.output, FailureLine("ControlService", ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(ZoltSc, AStartThatFailsExitsWithOneAndSaysWhy) {
  ASSERT_NE(RegisterSelf(u"ZoltScSvc"), nullptr);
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
  SC_HANDLE h = RegisterSelf(u"ZoltScSvc");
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
  SC_HANDLE h = RegisterSelf(u"ZoltScSvc");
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
  SC_HANDLE h = RegisterSelf(u"ZoltScSvc");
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

}  // namespace
