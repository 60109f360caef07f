// The one service of the executable: loads the settings and the remembered
// command state at start, reports its progress, starts the worker that polls
// the controller, and at stop asks the worker to end and waits for it.
//
// ServiceWorkerThread and the poll it runs live in worker/; this header is
// the only tie between worker/ and service/.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "conf/persistent_data.h"
#include "conf/server_conf.h"
#include "controller/record_output.h"
#include "logging/logconf.h"
#include "platform/core/threads.h"
#include "platform/core/types.h"
#include "service/service_base.h"

namespace ssh {
class CClient;
}
namespace zolt2 {
class CCommand;
}

class CZOLTEventLoggerService : public CServiceBase {
 public:
  // Raises the Windows error code (the framework's error-code type) when the
  // stop event cannot be created.
  CZOLTEventLoggerService();
  // Closes the stop event and ends this process's use of Winsock.
  ~CZOLTEventLoggerService() override;

  CZOLTEventLoggerService(const CZOLTEventLoggerService&) = delete;
  CZOLTEventLoggerService& operator=(const CZOLTEventLoggerService&) = delete;

  // The worker: passes of about one second until a stop is asked for; a poll
  // whenever one is due. Sets stoppedEvent as its last act.
  void ServiceWorkerThread();

 protected:
  // Loads log.yml, server.yml, command.yml and the state file (in that order,
  // with a progress report after each), starts Winsock, creates the state
  // directory, announces the start and queues the worker. Raises on failure.
  void OnStart(DWORD argc, LPWSTR* argv) override;
  // Asks the worker to end and waits for it without a time limit; the worker
  // ends a running poll at its next wait, so the wait is short.
  void OnStop() override;
  void OnShutdown() override;

  // Queues ServiceWorkerThread as a long-running work item; raises the error
  // code when it cannot be queued.
  void StartWorker();

  // One poll, from connecting to saving the state. False when it ended early
  // because the connection or the login failed.
  bool Poll();
  // The stored password in clear for one login; "" (after event 0xC00008FC)
  // when it cannot be decrypted. The caller zeroes the result.
  std::string DecryptPassword();
  // Runs one configured command on the poll's session and takes its state
  // (under the state key, by default the command text).
  void RunConfiguredCommand(const ssh::CClient& client, zolt2::CCommand& command, std::int32_t waitCount,
                            const std::int64_t* waitSeconds);
  void RunConfiguredCommand(const ssh::CClient& client, zolt2::CCommand& command, const std::string& stateKey,
                            std::int32_t waitCount, const std::int64_t* waitSeconds);
  // The state key of each entry of commandConfs, in order (state_keys.h).
  std::vector<std::string> StateKeysOfCommands() const;
  // Where the event log says each read-log command stopped (journalMarks).
  void ReadJournalMarks();
  void ReadJournalMark(const std::string& stateKey);
  // Writes the state file; a failure is an error event once per run of
  // failures. Returns whether it was written.
  bool SaveState();
  // An answer of the controller that is not used (why, "" when it is used
  // again): a warning event and log line when it starts or its reason
  // changes, nothing while it lasts. key: "" for the prompt of "exit", else
  // the entry's state key.
  void WarnWhileItLasts(const std::string& key, const std::string& commandText, const std::string& why);
  // The end of a poll's writes: when making room overwrote events written in
  // this poll (overwritten of written, the first command whose batch did), a
  // warning event and log line, once until a poll that wrote events and kept
  // them all.
  void WarnWhenLogTooSmall(const std::string& commandText, std::uint64_t overwritten, std::uint64_t written);
  // The next poll one interval after now.
  void ScheduleNextPoll();

  std::atomic<std::int32_t> stopping{0};
  // Set with stopping: every wait of a poll (connect, handshake, login,
  // channel steps, reads) and the pause between passes end on it at once.
  CStopRequest stopRequest;
  HANDLE stoppedEvent = nullptr;
  // Steady clock, nanoseconds; 0 so that the first pass polls at once.
  std::int64_t nextRunTime = 0;
  logger::CConf logConf;
  conf::Server::CConf serverConf;
  std::vector<conf::Command::CConf> commandConfs;
  conf::Command::PersistentDataMap persistentData;
  // State key -> the record of the newest record event of that read-log
  // command, read at start and dropped once the command has read a table.
  std::map<std::string, std::vector<zolt2::RecordMark>> journalMarks;
  // The state file could not be written at the last try (reported already).
  bool stateWriteFailing = false;
  // Key -> why that answer is not used, as last warned (WarnWhileItLasts).
  std::map<std::string, std::string> answerWarnings;
  // The last poll that wrote events overwrote some of them (warned already).
  bool logTooSmall = false;

 private:
  void ReportStartProgress();
};
