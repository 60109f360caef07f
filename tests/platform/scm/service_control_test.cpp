// The service control manager stand-in: the service database's result codes
// and records, the dispatcher outside and under the manager, controls by
// ControlService and by signal, the status as other processes and systemd see
// it. The service used here is this very test program, run as a service by the
// disabled test ScmTestService.DISABLED_Run.
#include "platform/scm/service_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process.h"
#include "tests/support/service_manager.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// ---- The test service (runs in a child process) --------------------------

namespace svc {

// Set by Main before its first Report. Report hands it to SetServiceStatus from the service's own
// thread and, through Handler, from the dispatcher's.
SERVICE_STATUS_HANDLE handle = nullptr;
// Type and exit codes keep these first values; Report changes the state, the accepted controls,
// the checkpoint and the wait hint.
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
// Main and Handler report from different threads. The lock covers the fields, the log line and the
// call to the manager together, so the order in the log is the order in which the states were
// reported.
std::mutex statusMutex;
// Stored before the dispatcher starts, because Main and Handler compare their own thread with it
// to log where they run.
std::thread::id dispatcherThread;

// "slowstart" and "crash" change what Main does. Any other value, or none, gives a service that
// starts and waits for controls.
std::string Mode() {
  const char* m = std::getenv("ZOLT_TEST_SVC_MODE");
  return m ? m : "";
}

// Writes nothing when the variable is not set, so the service can also run without a log. Several
// tests compare the whole file, so a new line logged here changes what they must expect.
void Log(const std::string& line) {
  if (const char* path = std::getenv("ZOLT_TEST_SVC_LOG")) testsupport::AppendLine(path, line);
}

// No controls are accepted while the start is pending, so a stop sent then is refused with
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL. Every other state accepts stop, pause, continue and shutdown.
void Report(DWORD state, DWORD checkPoint = 0, DWORD waitHint = 0) {
  std::lock_guard lock(statusMutex);
  status.dwCurrentState = state;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  status.dwControlsAccepted = state == SERVICE_START_PENDING
                                  ? 0
                                  : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  // Logged before the manager is told: once a test sees a state through a query, its line is
  // already in the file.
  Log("state " + std::to_string(state));
  SetServiceStatus(handle, &status);
}

// The log shows the control as a number: 1 stop, 2 pause, 3 continue, 4 interrogate. Interrogate
// has no case of its own and reports no state, so the manager answers it from the last reported
// status.
void Handler(DWORD control) {
  Log("control " + std::to_string(control) +
      (std::this_thread::get_id() == dispatcherThread ? " on-dispatcher" : " elsewhere"));
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Two reports follow each other at once, so a caller of ControlService may be given either
      // state. The pending one has checkpoint 2 and a wait hint of 2000 ms, which the systemd test
      // looks for.
      Report(SERVICE_STOP_PENDING, 2, 2000);
      Report(SERVICE_STOPPED);
      break;
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING);
      break;
    default:
      break;
  }
}

// Returning from here does not end the service. It stays in the running state, and Handler serves
// the controls on the dispatcher's thread until one of them reports the stop.
void Main(DWORD argc, LPWSTR* argv) {
  std::string name;
  // Narrowing each character is enough because the service's name is plain ASCII.
  for (const WCHAR* p = argv[0]; *p; ++p) name += static_cast<char>(*p);
  Log("main argc " + std::to_string(argc) + " name " + name +
      (std::this_thread::get_id() == dispatcherThread ? " on-dispatcher" : " own-thread"));
  handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  // Checkpoint 1 marks this as the service's own report; a test waits for that number to know that
  // Main has come this far.
  Report(SERVICE_START_PENDING, 1, 3000);
  if (Mode() == "slowstart") {
    // Holds the start until the test lets it go.
    const char* go = std::getenv("ZOLT_TEST_SVC_GO");
    while (go != nullptr && !fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Report(SERVICE_RUNNING);
  // Ends the process right after the running state was reported, so the last record claims a
  // running service that no longer exists.
  if (Mode() == "crash") ::_exit(3);
}

}  // namespace svc

// The entry point of the child process. An ordinary test run skips it because it is disabled; the
// child is started with variables that select this test alone and allow disabled ones.
TEST(ScmTestService, DISABLED_Run) {
  svc::dispatcherThread = std::this_thread::get_id();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(WIDE("ZoltTestSvc")), svc::Main}, {nullptr, nullptr}};
  // Blocks until the service has reported that it is stopped. A proper end therefore logs
  // "dispatcher returned 1 0", and tests wait for that line before they read the log as complete.
  BOOL ok = StartServiceCtrlDispatcherW(table);
  svc::Log("dispatcher returned " + std::to_string(ok) + " " + std::to_string(GetLastError()));
}

// ---- Helpers of the tests ------------------------------------------------

using testsupport::ReadFile;
using testsupport::ScopedEnv;

// Checks every 5 ms. The 20 seconds are a limit for slow machines and cost nothing when the
// condition is met sooner.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return testsupport::WaitUntil(condition, timeout, std::chrono::milliseconds(5));
}

// The same name stands in the service table of the child. The store keeps it in lower case, which
// is why paths below use "zolttestsvc".
const WCHAR* const NAME = WIDE("ZoltTestSvc");

class Scm : public ServiceManagerTest {
 protected:
  SC_HANDLE Register(const WString& binaryPath, const WCHAR* name = NAME) {
    return ServiceManagerTest::Register(binaryPath, name);
  }
  SC_HANDLE RegisterSelf() { return ServiceManagerTest::RegisterSelf(NAME); }

  // StartServiceW passes the caller's environment on to the service.
  struct ServiceEnv {
    // The filter makes this program, when started as the service, run nothing but the disabled
    // test. The object has to exist before StartServiceW is called, because the child takes its
    // environment at that moment.
    ServiceEnv(const fs::path& log, const std::string& mode)
        : filter("GTEST_FILTER", "ScmTestService.DISABLED_Run"),
          disabled("GTEST_ALSO_RUN_DISABLED_TESTS", "1"),
          logEnv("ZOLT_TEST_SVC_LOG", log.string()),
          modeEnv("ZOLT_TEST_SVC_MODE", mode) {}
    ScopedEnv filter, disabled, logEnv, modeEnv;
  };

  static SERVICE_STATUS_PROCESS Query(SC_HANDLE h) {
    // Zeroed first: if the query fails, the state is 0, which is none of the service states, so a
    // wait does not end by mistake.
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed));
    return s;
  }
  // Polling can miss a state that passes quickly. Wait here for states in which the service rests,
  // such as running or stopped, and not for the short stop-pending one.
  static bool ReachesState(SC_HANDLE h, DWORD state) {
    return WaitFor([&] { return Query(h).dwCurrentState == state; });
  }
};

// ---- The database --------------------------------------------------------

TEST_F(Scm, DatabaseResultCodes) {
  SC_HANDLE h = Register(WIDE("/bin/true"));
  ASSERT_NE(h, nullptr);
  SC_HANDLE readOnlyManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // The right to change the configuration is included on purpose. The restart case in the table is
  // then refused because the start right is missing, and not because changes are forbidden
  // altogether.
  SC_HANDLE queryOnly = OpenServiceW(manager_, WIDE("zolttestsvc"), SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG);
  ASSERT_NE(queryOnly, nullptr);  // names are found in any case
  SC_ACTION restart{SC_ACTION_RESTART, 10};
  SERVICE_FAILURE_ACTIONSW restartActions{0, nullptr, nullptr, 1, &restart};
  SERVICE_STATUS st{};

  // The argument is evaluated before the body runs, so the error read here is that of the call
  // passed in. Success gives ERROR_SUCCESS whatever older code is still set.
  auto fails = [](bool ok) { return ok ? ERROR_SUCCESS : GetLastError(); };
  auto create = [&](SC_HANDLE m, const WCHAR* name, const WCHAR* path) {
    SC_HANDLE c = CreateServiceW(m, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The code is taken before the handle is closed, since closing could change the last error.
    DWORD rc = c ? ERROR_SUCCESS : GetLastError();
    if (c) CloseServiceHandle(c);
    return rc;
  };
  struct Case {
    const char* what;
    DWORD rc;
    DWORD expected;
  };
  const Case cases[] = {
      {"create an existing service", create(manager_, NAME, WIDE("/bin/true")), ERROR_SERVICE_EXISTS},
      {"create it in other case", create(manager_, WIDE("ZOLTTESTSVC"), WIDE("/bin/true")), ERROR_SERVICE_EXISTS},
      {"create without the right", create(readOnlyManager, WIDE("Other"), WIDE("/bin/true")), ERROR_ACCESS_DENIED},
      {"create a name with a slash", create(manager_, WIDE("a/b"), WIDE("/bin/true")), ERROR_INVALID_NAME},
      {"create an empty name", create(manager_, WIDE(""), WIDE("/bin/true")), ERROR_INVALID_NAME},
      {"create without a binary", create(manager_, WIDE("Other"), WIDE("")), ERROR_INVALID_PARAMETER},
      {"open a missing service", fails(OpenServiceW(manager_, WIDE("Missing"), SERVICE_ALL_ACCESS) != nullptr),
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"control a service that does not run", fails(ControlService(h, SERVICE_CONTROL_STOP, &st)),
       ERROR_SERVICE_NOT_ACTIVE},
      {"interrogate a service that does not run", fails(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st)),
       ERROR_SERVICE_NOT_ACTIVE},
      {"send shutdown", fails(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &st)), ERROR_INVALID_PARAMETER},
      {"stop without the right", fails(ControlService(queryOnly, SERVICE_CONTROL_STOP, &st)), ERROR_ACCESS_DENIED},
      {"restart actions without the start right",
       fails(ChangeServiceConfig2W(queryOnly, SERVICE_CONFIG_FAILURE_ACTIONS, &restartActions)), ERROR_ACCESS_DENIED},
      {"an unknown configuration level", fails(ChangeServiceConfig2W(h, 99, &restartActions)), 124},
      {"delete without the right", fails(DeleteService(queryOnly)), ERROR_ACCESS_DENIED},
      {"start without the right", fails(StartServiceW(queryOnly, 0, nullptr)), ERROR_ACCESS_DENIED},
      {"close a handle twice", fails(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x77))), ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;

  // Never started: stopped, with the code Windows gives for it.
  SERVICE_STATUS_PROCESS s = Query(h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 1077u);
  EXPECT_EQ(s.dwProcessId, 0u);

  // A deleted service that does not run is gone at once; its name is free again.
  ASSERT_TRUE(DeleteService(h));
  // Cleared so that the code checked below can come only from this attempt to open the service.
  SetLastError(0);
  EXPECT_EQ(OpenServiceW(manager_, NAME, SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // This works although h and queryOnly, two handles of the deleted service, are still open.
  EXPECT_EQ(create(manager_, NAME, WIDE("/bin/true")), ERROR_SUCCESS);
  CloseServiceHandle(queryOnly);
  CloseServiceHandle(readOnlyManager);
}

TEST_F(Scm, RegistrationIsKeptAsGiven) {
  // The quotes and the argument are part of the stored path and must come back unchanged;
  // splitting it into words is left to the start of the service.
  const WString path = WIDE("\"/opt/zolt event logger/bin/zolt-eventlogger\" -x");
  SC_HANDLE h = Register(path);
  ASSERT_NE(h, nullptr);
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(WIDE("ZOLT Event Logger Service"))};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &description));
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{86400, const_cast<LPWSTR>(WIDE("going down")), const_cast<LPWSTR>(WIDE("cmd")), 3,
                                   actions};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  // Null leaves a text as it is, "" clears it.
  SERVICE_FAILURE_ACTIONSW clearTexts{0, const_cast<LPWSTR>(WIDE("")), nullptr, 0, nullptr};
  // The null action pointer makes the zero period and the zero count count for nothing, so 86400
  // and the three actions are still expected below. The empty reboot message is cleared, and the
  // null command keeps "cmd".
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &clearTexts));
  SERVICE_DESCRIPTIONW unchanged{nullptr};
  ASSERT_TRUE(ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &unchanged));

  // Read through a new manager handle, as another process would.
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE again = OpenServiceW(m, NAME, SERVICE_QUERY_CONFIG);
  ASSERT_NE(again, nullptr);
  scm::ServiceConfig c;
  ASSERT_EQ(scm::QueryConfig(again, c), ERROR_SUCCESS);
  EXPECT_EQ(c.name, NAME);
  EXPECT_EQ(c.binaryPath, path);
  EXPECT_EQ(c.serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.startType, SERVICE_DEMAND_START);
  EXPECT_EQ(c.account, WIDE("LocalSystem"));
  EXPECT_EQ(c.description, WIDE("ZOLT Event Logger Service"));
  EXPECT_EQ(c.failureRebootMessage, WIDE(""));
  EXPECT_EQ(c.failureCommand, WIDE("cmd"));
  EXPECT_EQ(c.failureResetPeriod, 86400u);
  ASSERT_EQ(c.failureActions.size(), 3u);
  EXPECT_EQ(c.failureActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(c.failureActions[1].Delay, 5000u);
  EXPECT_EQ(c.failureActions[2].Type, SC_ACTION_NONE);
  CloseServiceHandle(again);
  CloseServiceHandle(m);
}

TEST(ScmBinaryPath, SplitsLikeACommandLine) {
  struct Case {
    WString path;
    std::vector<WString> words;
  };
  // Quotes hold a word together and are dropped, and a run of blanks or tabs separates once. A
  // quoted empty text is one empty word, while an empty path has no words at all.
  const Case cases[] = {
      {WIDE("\"/opt/a b/bin/x\""), {WIDE("/opt/a b/bin/x")}},
      {WIDE("\"/opt/a b/bin/x\" -y \"z w\""), {WIDE("/opt/a b/bin/x"), WIDE("-y"), WIDE("z w")}},
      {WIDE("/usr/bin/x  -y\t-z"), {WIDE("/usr/bin/x"), WIDE("-y"), WIDE("-z")}},
      {WIDE("/opt/a b/x"), {WIDE("/opt/a"), WIDE("b/x")}},  // unquoted blanks split, never guessed
      {WIDE("\"\""), {WIDE("")}},
      {WIDE(""), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scm::SplitBinaryPath(c.path), c.words);
}

// ---- The dispatcher --------------------------------------------------------

TEST_F(Scm, DispatcherOutsideTheManagerFails) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(NAME), svc::Main}, {nullptr, nullptr}};
  // Set to zero so that an old error cannot pass for the one expected from the dispatcher.
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    // A name that is not registered is no service of this machine either.
    ScopedEnv env("ZOLT_SCM_SERVICE", "NotRegistered");
    // The variable names the service a process is to run as. Naming one is not enough: it must
    // also be in the database, or the dispatcher fails just as it does without the variable.
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // A handler can be registered only in a process whose dispatcher runs the service, so here the
  // result is null with code 1083.
  EXPECT_EQ(RegisterServiceCtrlHandlerW(NAME, svc::Handler), nullptr);
  EXPECT_EQ(GetLastError(), 1083u);
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1), &s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Scm, ServiceRunsTakesControlsAndStopsByControlService) {
  SC_HANDLE h = RegisterSelf();
  ASSERT_NE(h, nullptr);
  const fs::path log = dir_ / "svc.log";
  // Must stay above the start, as the service inherits these variables.
  ServiceEnv env(log, "normal");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS running = Query(h);
  ASSERT_NE(running.dwProcessId, 0u);
  // Signal 0 is not delivered. It merely checks that a process with this id exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), 0), 0);
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_PAUSE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_PAUSED);  // returned once the service has taken it
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_CONTINUE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The handler reports stop-pending and stopped one right after the other, so either may be the
  // latest when the call returns.
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(ReachesState(h, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS stopped = Query(h);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // The stopped state becomes visible before the dispatcher has returned and logged its last line.
  // Comparing the file without this wait could find it incomplete.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("dispatcher returned") != std::string::npos; }));
  // The states are 2 start pending, 4 running, 7 paused, 3 stop pending and 1 stopped.
  // Interrogate, control 4, has no state line after it, and the second stop, sent to a service
  // already gone, leaves no trace.
  EXPECT_EQ(ReadFile(log),
            "main argc 1 name ZoltTestSvc own-thread\n"
            "state 2\nstate 4\n"
            "control 2 on-dispatcher\nstate 7\n"
            "control 3 on-dispatcher\nstate 4\n"
            "control 4 on-dispatcher\n"
            "control 1 on-dispatcher\nstate 3\nstate 1\n"
            "dispatcher returned 1 0\n");
}

TEST_F(Scm, SignalsStopTheServiceOnlyAfterItsStart) {
  SC_HANDLE h = RegisterSelf();
  ASSERT_NE(h, nullptr);
  const fs::path log = dir_ / "svc.log";
  const fs::path go = dir_ / "go";
  ServiceEnv env(log, "slowstart");
  ScopedEnv goEnv("ZOLT_TEST_SVC_GO", go.string());
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  // The state alone would not do, as start-pending may be on record before Main runs. With
  // checkpoint 1 the service is known to be holding in its start.
  ASSERT_TRUE(WaitFor([&] { return Query(h).dwCheckPoint == 1; }));  // its own start-pending report
  SERVICE_STATUS_PROCESS pending = Query(h);
  EXPECT_EQ(pending.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(pending.dwWaitHint, 3000u);
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

  // SIGTERM during the start waits for it to end, then stops.
  ASSERT_EQ(::kill(static_cast<pid_t>(pending.dwProcessId), SIGTERM), 0);
  // Gives a signal that is acted on too early time to show: its "control 1" line would then come
  // before "state 4" and the comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The service polls for this file, and its appearance lets Main go on to the running state.
  std::ofstream(go) << "go";
  ASSERT_TRUE(ReachesState(h, SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("dispatcher returned") != std::string::npos; }));
  EXPECT_EQ(ReadFile(log),
            "main argc 1 name ZoltTestSvc own-thread\n"
            "state 2\nstate 4\n"
            "control 1 on-dispatcher\nstate 3\nstate 1\n"
            "dispatcher returned 1 0\n");
}

TEST_F(Scm, SigintStopsARunningService) {
  SC_HANDLE h = RegisterSelf();
  ASSERT_NE(h, nullptr);
  const fs::path log = dir_ / "svc.log";
  ServiceEnv env(log, "normal");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  // SIGINT takes the same way as a stop control: the handler gets control 1 on the dispatcher's
  // thread.
  ASSERT_EQ(::kill(static_cast<pid_t>(Query(h).dwProcessId), SIGINT), 0);
  ASSERT_TRUE(ReachesState(h, SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("dispatcher returned 1") != std::string::npos; }));
  EXPECT_NE(ReadFile(log).find("control 1 on-dispatcher\nstate 3\nstate 1\n"), std::string::npos);
}

TEST_F(Scm, AProcessThatIsGoneIsStoppedAndNeverSignalled) {
  SC_HANDLE h = RegisterSelf();
  ASSERT_NE(h, nullptr);
  const fs::path log = dir_ / "svc.log";
  ServiceEnv env(log, "crash");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  // The process never reported a stop. The state is worked out from the process being gone, and
  // the exit code is then ERROR_PROCESS_ABORTED and not the 3 it exited with.
  ASSERT_TRUE(ReachesState(h, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS s = Query(h);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(s.dwProcessId, 0u);
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // A record naming a live process with another start time (a reused pid:
  // here this test's own) is not that service: it is neither shown as running
  // nor signalled (the control signal would end this test).
  const fs::path status = root_ / "services" / "zolttestsvc" / "status";
  // Apart from the start time, everything in this record speaks for a running service: state 4,
  // stop accepted and a live process. The mismatch in start_time is what has to give it away.
  std::ofstream(status) << "state=4\ncontrols_accepted=1\npid=" << ::getpid() << "\nstart_time=1\nconnected=1\n";
  s = Query(h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(Scm, ARunningServiceDeletedGoesWhenItHasStopped) {
  SC_HANDLE h = RegisterSelf();
  ASSERT_NE(h, nullptr);
  ServiceEnv env(dir_ / "svc.log", "normal");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  // Deleting a running service succeeds but merely marks it. Until it has stopped, a second
  // deletion and a new service of the same name are both refused with
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  ASSERT_TRUE(DeleteService(h));
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(CreateServiceW(manager_, NAME, NAME, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, WIDE("/bin/true"), nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS st{};
  // The mark does not take the handle's rights away, so the service can still be stopped through
  // it.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The removal follows the stop and is not part of the ControlService call, hence the wait for
  // the directory to vanish.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(root_ / "services" / "zolttestsvc"); }));
  EXPECT_EQ(OpenServiceW(manager_, NAME, SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED);  // the old handle still answers
}

TEST_F(Scm, ProgramsThatCannotServeAreReported) {
  // Quoted because of the blank in it; unquoted, the program looked for would be a different,
  // shorter path.
  SC_HANDLE missing = Register(WIDE("\"/nonexistent/zolt test/prog\""), WIDE("Missing"));
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(missing).dwCurrentState, SERVICE_STOPPED);

  // A program that ends without ever reaching the dispatcher.
  SC_HANDLE plain = Register(WIDE("/bin/true"), WIDE("Plain"));
  ASSERT_NE(plain, nullptr);
  // The start waits for the program to reach the dispatcher. This one exits first, even with
  // status 0, so the start itself fails and the service is recorded as aborted.
  EXPECT_FALSE(StartServiceW(plain, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  SERVICE_STATUS_PROCESS s = Query(plain);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

TEST_F(Scm, StatusReachesSystemd) {
  SC_HANDLE h = RegisterSelf();
  ASSERT_NE(h, nullptr);
  // A notification socket like systemd's, and the service started as
  // systemd would start it (no StartServiceW, which detaches).
  const fs::path socketPath = dir_ / "notify";
  // The socket has to exist before the child starts, or the first status messages would have
  // nowhere to go.
  testsupport::NotifySocket notify(socketPath);
  ASSERT_TRUE(notify.Ok());

  // Runs this same program through the link to its own executable. ZOLT_SCM_SERVICE tells the
  // dispatcher which registered service it is, which StartServiceW would otherwise see to.
  testsupport::ChildProcess service({fs::read_symlink("/proc/self/exe").string()}, dir_ / "service.err",
                                    {{"ZOLT_SCM_SERVICE", "ZoltTestSvc"},
                                     {"NOTIFY_SOCKET", socketPath.string()},
                                     {"GTEST_FILTER", "ScmTestService.DISABLED_Run"},
                                     {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"},
                                     {"ZOLT_TEST_SVC_MODE", "normal"}});
  // The signal is sent after READY=1, when the service accepts controls, so the stop is not held
  // back by the start.
  ASSERT_TRUE(notify.ReceiveUntil("READY=1"));
  ::kill(service.Pid(), SIGTERM);
  ASSERT_TRUE(notify.ReceiveUntil("STATUS=Stopped"));
  EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 0);

  auto has = [&](const std::string& m) { return notify.Received(m); };
  // Systemd takes the extension in microseconds, so the wait hint of 3000 ms is sent as 3000000.
  // The text carries the checkpoint and the hint as they were given to Report.
  EXPECT_TRUE(has("STATUS=Starting (checkpoint 1, wait hint 3000 ms)\nEXTEND_TIMEOUT_USEC=3000000\n"));
  EXPECT_TRUE(has("READY=1\nSTATUS=Running\n"));
  EXPECT_TRUE(has("STOPPING=1\nSTATUS=Stopping (checkpoint 2, wait hint 2000 ms)\nEXTEND_TIMEOUT_USEC=2000000\n"));
  EXPECT_TRUE(has("STATUS=Stopped\n"));
  // The database follows the service even though it was not started through StartServiceW, since
  // the record comes from the service's own reports.
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
