// The shared fixture of the service host tests, and the test service itself.
#include "service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/service_base.h"

extern char** environ;

namespace fs = std::filesystem;

namespace svctest {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path SelfPath() { return fs::read_symlink("/proc/self/exe"); }

WString Wide(const std::string& ascii) {
  WString w;
  for (char c : ascii) w += static_cast<WCHAR>(static_cast<unsigned char>(c));
  return w;
}

std::vector<std::string> ServiceEnvironment(const fs::path& log, const std::string& mode) {
  return {"GTEST_FILTER=SvcTestService.DISABLED_Run", "GTEST_ALSO_RUN_DISABLED_TESTS=1",
          "ZOLT_TEST_SVC_LOG=" + log.string(), "ZOLT_TEST_SVC_MODE=" + mode};
}

Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const fs::path& outputFile)
    : output_(outputFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Program::Output() const { return ReadFile(output_); }

bool Program::Wait(int& exitCode, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  int status = 0;
  bool done = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) return false;
  pid_ = -1;
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const fs::path& outputFile) {
  Program p(argv, extraEnv, outputFile);
  ProgramResult r;
  if (!p.Wait(r.exitCode)) r.exitCode = -1;
  r.output = ReadFile(outputFile);
  return r;
}

std::string ZoltSc() { return std::string(ZOLT_BIN_DIR) + "/zolt-sc"; }

void ServiceTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "zolt-svc-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  root_ = dir_ / "root";
  ::setenv("ZOLT_PLATFORM_ROOT", root_.c_str(), 1);
  ::unsetenv("ZOLT_SCM_SERVICE");
  ::unsetenv("NOTIFY_SOCKET");
  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager_, nullptr);
}

void ServiceTest::TearDown() {
  // No test leaves a service process behind, nor a host that would restart one.
  for (SC_HANDLE h : opened_) {
    scm::ServiceConfig config;
    if (scm::QueryConfig(h, config) == ERROR_SUCCESS) {
      if (const DWORD host = scm::HostProcessId(config.name.c_str()); host != 0) {
        ::kill(static_cast<pid_t>(host), SIGKILL);
        WaitFor([&] { return scm::HostProcessId(config.name.c_str()) == 0; }, std::chrono::seconds(10));
      }
    }
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) &&
        s.dwProcessId != 0) {
      ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
    }
    CloseServiceHandle(h);
  }
  CloseServiceHandle(manager_);
  ::unsetenv("ZOLT_PLATFORM_ROOT");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

SC_HANDLE ServiceTest::RegisterSelf(const WString& name) {
  const WString path = u"\"" + Wide(SelfPath().string()) + u"\"";
  SC_HANDLE h = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  EXPECT_NE(h, nullptr) << GetLastError();
  if (h != nullptr) opened_.push_back(h);
  return h;
}

bool ServiceTest::StartSelf(SC_HANDLE service, const std::string& mode) {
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
  return s;
}

bool ServiceTest::ReachesState(SC_HANDLE service, DWORD state) {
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
  std::string all = std::string(",") + modes + ",";
  return all.find(std::string(",") + word + ",") != std::string::npos;
}

void Log(const std::string& line) {
  const char* path = std::getenv("ZOLT_TEST_SVC_LOG");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

// A service of the framework whose operations fail as the mode asks.
class CTestService : public CServiceBase {
 public:
  CTestService()
      : CServiceBase(u"ZOLTEventloggerV1",
                     SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE) {}

 protected:
  void OnStart(DWORD argc, LPWSTR*) override {
    Log("start " + std::to_string(::getpid()) + " argc " + std::to_string(argc));
    if (HasMode("progress")) {
      for (int i = 0; i < 4; ++i) SetServiceStatus(SERVICE_START_PENDING, NO_ERROR, 30000);
    }
    if (HasMode("startcode")) throw CErrorCodeException(ERROR_ACCESS_DENIED);
    if (HasMode("startother")) throw std::runtime_error("settings missing");
    if (HasMode("crash")) {
      // Dies once the framework has reported it running.
      std::thread([] {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        const char* name = std::getenv("ZOLT_SCM_SERVICE");
        SC_HANDLE s = OpenServiceW(m, svctest::Wide(name ? name : "").c_str(), SERVICE_QUERY_STATUS);
        SERVICE_STATUS st{};
        while (s != nullptr && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_RUNNING) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::_exit(3);
      }).detach();
    }
  }
  void OnStop() override {
    Log("stop");
    if (HasMode("slowstop")) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (stopFailures++ == 0) {
      if (HasMode("stopcode")) throw CErrorCodeException(ERROR_NOT_SUPPORTED);
      if (HasMode("stopother")) throw std::runtime_error("worker stuck");
    }
  }
  void OnPause() override {
    Log("pause");
    if (HasMode("pausecode")) throw CErrorCodeException(ERROR_INVALID_HANDLE);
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
  BOOL ok = CServiceBase::Run(service);
  Log("dispatcher returned " + std::to_string(ok) + " " + std::to_string(ok ? 0 : GetLastError()));
}
