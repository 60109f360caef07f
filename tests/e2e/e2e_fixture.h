// Shared pieces of the end-to-end tests: a temporary platform root, a staged
// installation (PREFIX/bin, conf, PersistentData), the controller stand-in on
// an ephemeral loopback port, the built programs run as child processes, the
// event log read back through zolt-eventlog --json, and waiting with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* SERVICE_NAME = "ZOLTEventloggerV1";
inline constexpr const char* TABLE_TITLE =
    "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";

// Where the built programs are (build/bin).
fs::path BinDir();
fs::path ProgramPath(const std::string& name);

// Temporary directories, files, waiting with deadlines and child processes
// come from tests/support.
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

// Polls every interval (by default 100 ms: some conditions run a program).
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = 100ms) {
  return testsupport::WaitUntil(condition, timeout, interval);
}

// The controller stand-in on 127.0.0.1 and a free port, with its host key and
// its known-hosts line. Its table lives in a file that tests change between polls.
struct SimOptions {
  std::string user = "USERID";
  std::string password = "PASSW0RD";
  std::vector<std::string> extraArgs;  // faults and other switches
  bool writeTable = true;              // pass --table with TableFile()
};

class ControllerSim {
 public:
  // dir holds the host key, the known-hosts line, the table and the stand-in's record.
  ControllerSim(const fs::path& dir, SimOptions options = {});
  ~ControllerSim() = default;

  const std::string& Host() const { return host_; }
  std::uint16_t Port() const { return port_; }
  fs::path KnownHostsFile() const { return dir_ / "sim_known_hosts"; }
  fs::path TableFile() const { return dir_ / "table.csv"; }
  // The records (newest first, with their index), written under the title.
  void WriteTable(const std::vector<std::string>& recordsNewestFirst);
  // What the stand-in recorded on standard error (logins, commands).
  std::string Record() const;
  int CountInRecord(const std::string& text) const;
  pid_t Pid() const { return process_->Pid(); }
  void Stop() { process_->Stop(); }

 private:
  fs::path dir_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// One event as zolt-eventlog --json shows it.
struct Event {
  std::int64_t record = 0;
  std::int64_t time = 0;  // seconds since 1970 (UTC)
  std::string source;
  std::string level;
  int type = 0;
  std::uint32_t eventId = 0;
  int code = 0;
  int category = 0;
  std::vector<std::string> strings;
  std::string message;
};

// The events of the service's source after a record number, oldest first.
std::vector<Event> QueryEvents(std::int64_t afterRecord = 0);
std::vector<Event> EventsWithId(const std::vector<Event>& events, std::uint32_t eventId);
// Parses one line of zolt-eventlog --json; nothing when it is not such a line.
std::optional<Event> ParseEventJson(const std::string& line);

// The service's status as the service database holds it.
struct ServiceState {
  bool exists = false;
  std::uint32_t currentState = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t processId = 0;
};

// A staged installation: PREFIX/bin/zolt-eventlogger (a copy, since the program
// finds its settings from its own real path), PREFIX/conf with the three
// setting files and known_hosts, PREFIX/PersistentData, and the diagnostic
// log in PREFIX/log.
class Installation {
 public:
  explicit Installation(const fs::path& prefix);

  const fs::path& Prefix() const { return prefix_; }
  fs::path Executable() const { return prefix_ / "bin" / "zolt-eventlogger"; }
  fs::path ConfDir() const { return prefix_ / "conf"; }
  fs::path LogYml() const { return ConfDir() / "log.yml"; }
  fs::path ServerYml() const { return ConfDir() / "server.yml"; }
  fs::path CommandYml() const { return ConfDir() / "command.yml"; }
  fs::path KnownHosts() const { return ConfDir() / "known_hosts"; }
  fs::path StateFile() const { return prefix_ / "PersistentData" / "command.yml"; }
  fs::path LogBase() const { return prefix_ / "log" / "eventlogger"; }

  void WriteLogYml(const std::string& level = "debug");
  void WriteServerYml(const std::string& host, std::uint16_t port, const std::string& user,
                      const std::string& passwordPlain, int intervalSec = 5);
  // readlog -a with the given severity option (and an optional title option).
  void WriteReadLogCommand(const std::string& severity = "E,W,I", const std::string& title = "");
  void WriteCommandYml(const std::string& yaml);
  // Settings for a stand-in: server.yml pointing at it, its known-hosts line.
  void UseController(const ControllerSim& sim, const std::string& user = "USERID",
                     const std::string& passwordPlain = "PASSW0RD", int intervalSec = 5);

  // The whole diagnostic log (active file and rotated ones, oldest first).
  std::string LogText() const;
  int CountInLog(const std::string& text) const;

  // Registers the staged executable as the service (path quoted, as -install does).
  void RegisterService() const;

 private:
  fs::path prefix_;
};

// A systemd notification socket (NOTIFY_SOCKET) that collects what the service
// tells about its status: "STATUS=Starting (checkpoint N, ...)" and the like.
class NotifyListener {
 public:
  explicit NotifyListener(const fs::path& socketPath);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& SocketPath() const { return path_; }
  // Every message received so far (one datagram each), after reading what is queued.
  const std::vector<std::string>& Messages();
  // Waits until a received message contains the text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

// A loopback TCP port on which nothing listens (bound, then released).
std::uint16_t UnusedPort();

// zolt-sc start / stop; the status from the service database.
RunResult ScStart(std::chrono::milliseconds timeout = 60s,
                  const std::vector<std::pair<std::string, std::string>>& extraEnv = {});
RunResult ScStop(std::chrono::milliseconds timeout = 60s);
ServiceState QueryService();
bool WaitForState(std::uint32_t state, std::chrono::milliseconds timeout);
// Waits until the host of zolt-sc start has ended: it writes its log and the
// status after the service is reported stopped.
bool WaitForHostExit(std::chrono::milliseconds timeout);

// Fails the test when a program's output holds a sanitizer's report.
void ExpectNoSanitizerReport(const std::string& output);

// The base of the end-to-end tests: a fresh platform root and installation per
// test; the service is stopped (or killed) at the end if still running.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A stand-in with default account and a table file, and an installation set
  // up to poll it every 5 seconds with readlog -a.
  ControllerSim& StartController(SimOptions options = {});
  // Registers the service and starts it with zolt-sc; asserts it runs.
  void StartService(const std::vector<std::pair<std::string, std::string>>& extraEnv = {});
  // Stops the service with zolt-sc; asserts it ends stopped.
  void StopService();
  // Waits until the log shows a finished poll after the service start that the
  // last StartService made (an earlier run's poll does not count, though its
  // lines are all the log holds until the new run's first ones are written).
  bool WaitForPollAfterLastStart(std::chrono::milliseconds timeout = 30s);
  // Waits until the log holds the text at least count times.
  bool WaitForLog(const std::string& text, int count = 1, std::chrono::milliseconds timeout = 30s);
  // Waits until the source has at least count events with the id after the record.
  std::vector<Event> WaitForEvents(std::uint32_t eventId, std::size_t count, std::chrono::milliseconds timeout = 30s,
                                   std::int64_t afterRecord = 0);

  std::unique_ptr<TempDir> temp_;
  std::unique_ptr<Installation> inst_;
  std::unique_ptr<ControllerSim> sim_;
  // Service starts in the log before the last StartService.
  int startsBefore_ = 0;
};

// Record lines in the controller's table layout.
std::string RecordLine(int index, const std::string& severity, const std::string& date, int sequence,
                       const std::string& message);

}  // namespace e2e
