// Shared pieces of the SSH tests: a temporary directory that is also the
// platform root, the diagnostic log at trace level in it, Winsock started, and
// the controller stand-in as a child process on an ephemeral loopback port.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ssh/client.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace sshtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* USER = "admin";
inline constexpr const char* PASSWORD = "secret";
inline constexpr const char* TITLE = "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";

using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// The controller stand-in, started with the account USER/PASSWORD, a host key
// and a known-hosts file in the given directory, plus the extra arguments.
class Sim {
 public:
  Sim(const fs::path& dir, const std::vector<std::string>& extraArgs, const std::string& listen = "127.0.0.1:0",
      const std::string& hostKeyName = "host_key");
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool Running() const { return port_ != 0; }
  std::uint16_t Port() const { return port_; }
  // The known-hosts line the stand-in wrote for itself.
  const fs::path& KnownHosts() const { return knownHosts_; }
  // What the stand-in recorded on standard error so far.
  std::string Record() const { return ReadFile(stderrFile_); }
  const fs::path& RecordFile() const { return stderrFile_; }
  bool WaitForRecord(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
  // SIGTERM and wait; the exit status (-1 when it had to be killed).
  int Stop();
  // Stops and continues the stand-in's process (SIGSTOP, SIGCONT): while it
  // is paused nothing it would send arrives, however fast the machine.
  void Pause() const;
  void Resume() const;

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::uint16_t port_ = 0;
  fs::path knownHosts_;
  fs::path stderrFile_;
};

// Temporary platform root with the diagnostic log at trace level and Winsock
// started; removed afterwards.
class SshTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& Dir() const { return dir_; }
  // Everything logged so far (flushed first).
  std::string LogText() const;
  // A client that trusts the known-hosts file given (default: the sim's own).
  std::unique_ptr<ssh::CClient> MakeClient(const fs::path& knownHosts, std::int32_t retryLimit = 3000,
                                           std::uint64_t retryInterval = 10) const;
  // Connected and logged in to the stand-in, or a failed assertion.
  std::unique_ptr<ssh::CClient> LoggedIn(const Sim& sim) const;

 private:
  std::unique_ptr<testsupport::TempDir> temp_;
  fs::path dir_;
  std::string savedRoot_;
  bool hadRoot_ = false;
};

// Positions of the lines in text, in order; fails when one is missing or out of order.
::testing::AssertionResult ContainsInOrder(const std::string& text, const std::vector<std::string>& lines);
// Number of times needle occurs in text.
std::size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace sshtest
