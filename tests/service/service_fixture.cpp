// The shared fixture of the service host tests, and the test service itself.
#include "service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "service/service_base.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

// The test services of this program die on purpose ("crash" ends the process
// from a thread with _exit while the framework's threads are still there):
// under ThreadSanitizer that is no leak worth a report, and the report would
// change the exit status the service manager's tests read.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace svctest {

fs::path SelfPath() { return fs::read_symlink("/proc/self/exe"); }

// Widens byte by byte, so only ASCII comes out right. The cast through unsigned char keeps a byte
// of 0x80 or more from being sign-extended.
WString Wide(const std::string& ascii) {
  WString w;
  for (char c : ascii) w += static_cast<WCHAR>(static_cast<unsigned char>(c));
  return w;
}

// The program is registered by its path alone, so the environment has to pick the role: the filter
// selects the one test that plays the service, and the second variable lets it run although it is
// disabled.
std::vector<std::string> ServiceEnvironment(const fs::path& log, const std::string& mode) {
  return {"GTEST_FILTER=SvcTestService.DISABLED_Run", "GTEST_ALSO_RUN_DISABLED_TESTS=1",
          "ZOLT_TEST_SVC_LOG=" + log.string(), "ZOLT_TEST_SVC_MODE=" + mode};
}

Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const fs::path& outputFile)
    : output_(outputFile) {
  testsupport::EnvVars env;
  for (const auto& e : extraEnv) {
    // Split at the first '=', so a value may hold further ones.
    const std::size_t eq = e.find('=');
    env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  // Standard output and error into the one file.
  const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  try {
    pid_ = testsupport::Spawn(argv, fd, fd, env);
  } catch (const std::exception&) {
    // A failed spawn is kept as -1: Pid() shows it, Wait() returns false and the destructor has
    // nothing to kill.
    pid_ = -1;
  }
  if (fd >= 0) ::close(fd);
}

Program::~Program() {
  // A child still held here was never reaped, for example after a failed ASSERT or a timeout; it
  // must not outlive the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Program::Output() const { return ReadFile(output_); }

bool Program::Wait(int& exitCode, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  int status = 0;
  if (!testsupport::WaitChild(pid_, timeout, status)) return false;
  // Once reaped, the pid may be reused by another process, so the destructor must not signal it.
  pid_ = -1;
  // Death by a signal is given as the shell does: SIGKILL (9) becomes 137.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const fs::path& outputFile) {
  Program p(argv, extraEnv, outputFile);
  ProgramResult r;
  // After a timeout the output read next is what was written so far; the child is killed when p
  // goes out of scope.
  if (!p.Wait(r.exitCode)) r.exitCode = -1;
  r.output = ReadFile(outputFile);
  return r;
}

std::string ZoltSc() { return std::string(ZOLT_BIN_DIR) + "/zolt-sc"; }

// The qualified call is needed: this overload hides the base class's.
SC_HANDLE ServiceTest::RegisterSelf(const WString& name) { return ServiceManagerTest::RegisterSelf(name.c_str()); }

bool ServiceTest::StartSelf(SC_HANDLE service, const std::string& mode) {
  // Holds the variables in place until the function returns, so that they are set while
  // StartServiceW runs.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& e : ServiceEnvironment(LogPath(), mode)) {
    std::size_t eq = e.find('=');
    env.push_back(std::make_unique<ScopedEnv>(e.substr(0, eq).c_str(), e.substr(eq + 1)));
  }
  if (StartServiceW(service, 0, nullptr)) return true;
  ADD_FAILURE() << "StartServiceW failed with " << GetLastError();
  return false;
}

SERVICE_STATUS_PROCESS ServiceTest::Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed));
  // After a failed query the state is still 0, which equals no service state.
  return s;
}

bool ServiceTest::ReachesState(SC_HANDLE service, DWORD state) {
  // Polls, so a state that lasts only a moment can be missed; wait for one that stays.
  return WaitFor([&] { return Query(service).dwCurrentState == state; });
}

std::vector<std::string> ServiceTest::EventTexts() {
  eventlog::EventQuery q;
  q.source = "ZOLTEventloggerV1";
  std::vector<eventlog::EventRecord> events;
  std::string error;
  std::vector<std::string> texts;
  if (eventlog::ReadEvents(q, events, error) == eventlog::ReadStatus::Failed) {
    ADD_FAILURE() << error;
    return texts;
  }
  for (const auto& e : events) {
    // Every event under the source must be the framework's own error, so a test that writes others
    // there cannot use this.
    EXPECT_EQ(e.eventId, 0xC0000003u);
    EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
    texts.push_back(e.strings.empty() ? std::string() : e.strings[0]);
  }
  return texts;
}

}  // namespace svctest

// ---- The test service ------------------------------------------------------

namespace {

bool HasMode(const char* word) {
  const char* modes = std::getenv("ZOLT_TEST_SVC_MODE");
  if (modes == nullptr) return false;
  // Commas on both sides make whole words match: "stop" is not found in ",stopcode,".
  std::string all = std::string(",") + modes + ",";
  return all.find(std::string(",") + word + ",") != std::string::npos;
}

// Tests count these lines, so an added one changes their results: a failed start must leave two,
// "start" and "dispatcher returned".
void Log(const std::string& line) {
  if (const char* path = std::getenv("ZOLT_TEST_SVC_LOG")) testsupport::AppendLine(path, line);
}

// A service of the framework whose operations fail as the mode asks.
class CTestService : public CServiceBase {
 public:
  CTestService()
      : CServiceBase(WIDE("ZOLTEventloggerV1"),
                     SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE) {}

 protected:
  void OnStart(DWORD argc, LPWSTR*) override {
    Log("start " + std::to_string(::getpid()) + " argc " + std::to_string(argc));
    if (HasMode("progress")) {
      // The framework's own start report took checkpoint 1, so these four are 2 to 5.
      for (int i = 0; i < 4; ++i) SetServiceStatus(SERVICE_START_PENDING, NO_ERROR, 30000);
    }
    // The three failures end differently: the first gives exit code 5, the second 1066 with
    // service code 3, the third 1066 with 1000.
    if (HasMode("startcode")) throw CErrorCodeException(ERROR_ACCESS_DENIED);
    if (HasMode("startother")) throw std::runtime_error("settings missing");
    if (HasMode("startspecific")) throw CServiceSpecificException(1000, "server.yml");
    if (HasMode("crash")) {
      // Dies once the framework has reported it running.
      std::thread([] {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        const char* name = std::getenv("ZOLT_SCM_SERVICE");
        SC_HANDLE s = OpenServiceW(m, svctest::Wide(name ? name : "").c_str(), SERVICE_QUERY_STATUS);
        SERVICE_STATUS st{};
        // Without a service handle the loop is skipped and the process ends at once.
        while (s != nullptr && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_RUNNING) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::_exit(3);
      }).detach();
    }
  }
  void OnStop() override {
    Log("stop");
    // Long enough for zolt-sc stop to see the pending state and print a dot.
    if (HasMode("slowstop")) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Only the first stop can fail, so the test can still end the service with a second one.
    if (stopFailures++ == 0) {
      if (HasMode("stopcode")) throw CErrorCodeException(ERROR_NOT_SUPPORTED);
      if (HasMode("stopother")) throw std::runtime_error("worker stuck");
    }
  }
  void OnPause() override {
    Log("pause");
    if (HasMode("pausecode")) throw CErrorCodeException(ERROR_INVALID_HANDLE);
    // Not a std::exception, yet it must be reported like any other failure without a code.
    if (HasMode("pauseother")) throw 42;
  }
  void OnContinue() override {
    Log("continue");
    if (HasMode("continuecode")) throw CErrorCodeException(ERROR_INVALID_DATA);
    if (HasMode("continueother")) throw std::runtime_error("cannot resume");
  }
  void OnShutdown() override {
    Log("shutdown");
    if (HasMode("shutdowncode")) throw CErrorCodeException(ERROR_SHUTDOWN_IN_PROGRESS);
    if (HasMode("shutdownother")) throw std::runtime_error("cannot shut down");
  }

 private:
  int stopFailures = 0;
};

}  // namespace

TEST(SvcTestService, DISABLED_Run) {
  CTestService service;
  // Returns once the service has stopped; success logs "dispatcher returned 1 0", which the
  // sequence test waits for.
  BOOL ok = CServiceBase::Run(service);
  Log("dispatcher returned " + std::to_string(ok) + " " + std::to_string(ok ? 0 : GetLastError()));
}
