// The service framework: each request's sequence with its outcome state and
// the event a failure writes, the shared checkpoint counter, and the status
// as systemd is told it.
#include "service/service_base.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "service_fixture.h"
#include "tests/support/notify_socket.h"

namespace fs = std::filesystem;
using namespace svctest;

namespace {

// Drives real service processes and compares what shows from outside. The first test registers and
// starts this program once per table row, in the row's mode, sends the controls one by one, lets
// each settle, then checks state, exit code and events. The second runs the service under zolt-sc
// and compares the messages reaching a notify socket. The log is cleared and the socket opened
// before a start, since the later waits read from them.
std::string ErrorLine(const char* operation, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "(0x%08lx)", static_cast<unsigned long>(code));
  return std::string(operation) + " failed w/err " + WideToUtf8(GetSystemErrorTextW(code)) + hex;
}

// Everything outside these four counts as settled, SERVICE_STOPPED included, so a wait on it also
// ends when the start fails.
bool Pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_PAUSE_PENDING ||
         state == SERVICE_CONTINUE_PENDING;
}

class Framework : public ServiceTest {};

TEST_F(Framework, EachSequenceEndsInItsStateAndReportsItsFailure) {
  struct Case {
    const char* mode;
    std::vector<DWORD> controls;
    DWORD finalState;
    DWORD exitCode;
    std::vector<std::string> events;
    DWORD serviceCode = 0;  // the service-specific exit code
  };
  const std::string startFailed = WideToUtf8(FormatStringMessageW(IDS_SERVICE_START_FAILED));
  ASSERT_EQ(startFailed, "Service failed to start.");
  const Case cases[] = {
      {"normal", {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_STOP}, SERVICE_STOPPED, 0, {}},
      {"normal", {SERVICE_CONTROL_SHUTDOWN}, SERVICE_STOPPED, 0, {}},
      {"startcode", {}, SERVICE_STOPPED, ERROR_ACCESS_DENIED, {ErrorLine("Service Start", ERROR_ACCESS_DENIED)}},
      // A failed start is no clean stop: 1066 with the failure's event code,
      // 3 (the framework's own event) when the failure named none.
      {"startother", {}, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, {startFailed}, 3},
      {"startspecific", {}, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, {startFailed}, 1000},
      {"stopcode", {SERVICE_CONTROL_STOP}, SERVICE_RUNNING, 0, {ErrorLine("Service Stop", ERROR_NOT_SUPPORTED)}},
      {"stopother", {SERVICE_CONTROL_STOP}, SERVICE_RUNNING, 0, {"Service failed to stop."}},
      {"pausecode", {SERVICE_CONTROL_PAUSE}, SERVICE_RUNNING, 0, {ErrorLine("Service Pause", ERROR_INVALID_HANDLE)}},
      {"pauseother", {SERVICE_CONTROL_PAUSE}, SERVICE_RUNNING, 0, {"Service failed to pause."}},
      {"continuecode",
       {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE},
       SERVICE_PAUSED,
       0,
       {ErrorLine("Service Continue", ERROR_INVALID_DATA)}},
      {"continueother",
       {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE},
       SERVICE_PAUSED,
       0,
       {"Service failed to resume."}},
      {"shutdowncode",
       {SERVICE_CONTROL_SHUTDOWN},
       SERVICE_RUNNING,
       0,
       {ErrorLine("Service Shutdown", ERROR_SHUTDOWN_IN_PROGRESS)}},
      {"shutdownother", {SERVICE_CONTROL_SHUTDOWN}, SERVICE_RUNNING, 0, {"Service failed to shut down."}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A service of its own, and a log of its own, per case.
    const WString name = WIDE("Seq") + Wide(std::to_string(n++));
    std::error_code ec;
    fs::remove(LogPath(), ec);
    fs::remove_all(root_ / "eventlog", ec);
    SC_HANDLE h = RegisterSelf(name);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(StartSelf(h, c.mode));
    ASSERT_TRUE(WaitFor([&] { return !Pending(Query(h).dwCurrentState); }));

    std::size_t operations = 0;
    for (DWORD control : c.controls) {
      if (control == SERVICE_CONTROL_SHUTDOWN) {
        // The manager's notice of a system shutdown; ControlService never sends it.
        union sigval value {};
        value.sival_int = static_cast<int>(SERVICE_CONTROL_SHUTDOWN);
        ASSERT_EQ(::sigqueue(static_cast<pid_t>(Query(h).dwProcessId), scm::ControlSignal(), value), 0);
      } else {
        SERVICE_STATUS st{};
        ASSERT_TRUE(ControlService(h, control, &st)) << GetLastError();
      }
      ++operations;
      // Settled: the operation ran and no pending state is left.
      ASSERT_TRUE(WaitFor([&] {
        std::string log = ReadFile(LogPath());
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= operations + 1 &&
               !Pending(Query(h).dwCurrentState);
      }));
    }
    // A shutdown reports no pending state: wait for its outcome itself.
    ASSERT_TRUE(
        WaitFor([&] { return Query(h).dwCurrentState == c.finalState && EventTexts().size() >= c.events.size(); }));
    SERVICE_STATUS_PROCESS s = Query(h);
    EXPECT_EQ(s.dwCurrentState, c.finalState);
    EXPECT_EQ(s.dwWin32ExitCode, c.exitCode);
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.serviceCode);
    if (c.finalState == SERVICE_RUNNING || c.finalState == SERVICE_STOPPED) {
      EXPECT_EQ(s.dwCheckPoint, 0u);
    }
    EXPECT_EQ(EventTexts(), c.events);
    if (c.finalState == SERVICE_STOPPED) {
      ASSERT_TRUE(WaitFor([&] { return ReadFile(LogPath()).find("dispatcher returned 1 0") != std::string::npos; }));
    } else {
      // A failed request leaves the service able to take the next one.
      SERVICE_STATUS st{};
      ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
      ASSERT_TRUE(ReachesState(h, SERVICE_STOPPED));
    }
  }
}

TEST_F(Framework, CheckpointsAreSharedByAllPendingReports) {
  SC_HANDLE h = RegisterSelf(WIDE("ZOLTEventloggerV1"));
  ASSERT_NE(h, nullptr);
  const fs::path socketPath = dir_ / "notify";
  testsupport::NotifySocket notify(socketPath);
  ASSERT_TRUE(notify.Ok());

  // Hosted by zolt-sc as a systemd unit runs it: NOTIFY_SOCKET reaches the service.
  auto env = ServiceEnvironment(LogPath(), "progress");
  env.push_back("NOTIFY_SOCKET=" + socketPath.string());
  Program host({ZoltSc(), "run", "ZOLTEventloggerV1"}, env, dir_ / "host.out");
  ASSERT_GT(host.Pid(), 0);

  ASSERT_TRUE(notify.ReceiveUntil("READY=1", std::chrono::seconds(30))) << host.Output();
  SERVICE_STATUS_PROCESS running = Query(h);
  EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwWaitHint, 0u);
  // The signal goes to the host, not the service; the host turns it into a stop request.
  ASSERT_EQ(::kill(host.Pid(), SIGTERM), 0);
  ASSERT_TRUE(notify.ReceiveUntil("STATUS=Stopped", std::chrono::seconds(30)));
  int exitCode = -1;
  ASSERT_TRUE(host.Wait(exitCode));
  EXPECT_EQ(exitCode, 0) << host.Output();

  // The framework's start (1), the four progress reports (2-5) and the stop (6).
  const std::vector<std::string> expected = {
      "STATUS=Starting (checkpoint 1, wait hint 0 ms)\n",
      "STATUS=Starting (checkpoint 2, wait hint 30000 ms)\nEXTEND_TIMEOUT_USEC=30000000\n",
      "STATUS=Starting (checkpoint 3, wait hint 30000 ms)\nEXTEND_TIMEOUT_USEC=30000000\n",
      "STATUS=Starting (checkpoint 4, wait hint 30000 ms)\nEXTEND_TIMEOUT_USEC=30000000\n",
      "STATUS=Starting (checkpoint 5, wait hint 30000 ms)\nEXTEND_TIMEOUT_USEC=30000000\n",
      "READY=1\nSTATUS=Running\n",
      "STOPPING=1\nSTATUS=Stopping (checkpoint 6, wait hint 3000 ms)\nEXTEND_TIMEOUT_USEC=3000000\n",
      "STATUS=Stopped\n",
  };
  // Comparing the whole list catches a missing, extra or reordered report. The extension is the
  // wait hint in microseconds, 30000 ms * 1000 = 30000000, and a hint of 0 sends none.
  EXPECT_EQ(notify.Messages(), expected);
  EXPECT_NE(host.Output().find("zolt-sc: ZOLTEventloggerV1: stop requested."), std::string::npos);
}

}  // namespace
