// Shared fixture of the service host tests: a fresh platform root, this test
// program registered and started as a service (the disabled test
// SvcTestService.DISABLED_Run plays the service, its behaviour chosen by
// ZOLT_TEST_SVC_MODE), programs run with their output collected, and the
// events the service wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/types.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/service_control.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/service_manager.h"

namespace svctest {

using testsupport::ReadFile;
using testsupport::ScopedEnv;

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return testsupport::WaitUntil(condition, timeout, std::chrono::milliseconds(10));
}
std::filesystem::path SelfPath();
WString Wide(const std::string& ascii);

// The environment that makes this program act as the test service.
std::vector<std::string> ServiceEnvironment(const std::filesystem::path& log, const std::string& mode);

struct ProgramResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// A program running with its output going to a file.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
          const std::filesystem::path& outputFile);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t Pid() const { return pid_; }
  std::string Output() const;
  // Waits for the end (false after the timeout) and gives the exit code.
  bool Wait(int& exitCode, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const std::filesystem::path& outputFile);

std::string ZoltSc();

class ServiceTest : public ServiceManagerTest {
 protected:
  // Registers this program (its quoted path) under name.
  SC_HANDLE RegisterSelf(const WString& name);
  // Starts it with StartServiceW as the test service in the given mode.
  bool StartSelf(SC_HANDLE service, const std::string& mode);
  SERVICE_STATUS_PROCESS Query(SC_HANDLE service);
  bool ReachesState(SC_HANDLE service, DWORD state);
  // The first insertion strings of the events written under the service's source.
  std::vector<std::string> EventTexts();
  std::filesystem::path LogPath() const { return dir_ / "svc.log"; }
};

}  // namespace svctest
