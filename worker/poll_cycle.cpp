// The worker of the service: the pass loop and the poll that drives one SSH
// session from connection to state file.
#include <fmt/format.h>
#include <spdlog/common.h>
#include <yaml-cpp/exceptions.h>

#include <charconv>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conf/path.h"
#include "conf/persistent_data.h"
#include "controller/command.h"
#include "controller/output_lines.h"
#include "controller/readlog_command.h"
#include "controller/record_output.h"
#include "controller/state_keys.h"
#include "crypto/cipher.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/core/clock.h"
#include "platform/core/process.h"
#include "platform/core/threads.h"
#include "platform/eventlog/eventlog.h"
#include "service/zolt_service.h"
#include "ssh/client.h"
#include "ssh/client_exec.h"
#include "worker/filter_faults.h"
#include "worker/journal_marks.h"
#include "worker/metrics.h"

namespace {

constexpr const char* FUNCTION_NAME = "CZOLTEventLoggerService::ServiceWorkerThread";
constexpr const char* EXIT_COMMAND = "exit";
constexpr const char* DEFAULT_PROMPT = zolt2::DEFAULT_PROMPT;
constexpr const char* READLOG_COMMAND = zolt2::CReadLogCommand::COMMAND_TEXT;
// The diagnostic log travels further than the settings do, so even the
// encrypted password is not written there.
constexpr const char* MASKED_PASSWORD = "********";

constexpr DWORD PASS_PAUSE_MS = 1000;
constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;

// The steady clock in nanoseconds, from the performance counter without
// overflowing the product.
std::int64_t Now() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const std::int64_t seconds = count.QuadPart / frequency.QuadPart;
  const std::int64_t rest = count.QuadPart % frequency.QuadPart;
  return seconds * NANOSECONDS_PER_SECOND + rest * NANOSECONDS_PER_SECOND / frequency.QuadPart;
}

std::string Masked(const std::string& password) { return password.empty() ? std::string() : MASKED_PASSWORD; }

// host:port for the journal, an IPv6 address in brackets so the port stays apart.
std::string ControllerAddress(const std::string& host, std::uint16_t port) {
  const bool bare6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return bare6 ? fmt::format("[{}]:{}", AnsiToUtf8(host), port) : fmt::format("{}:{}", AnsiToUtf8(host), port);
}

// The runs of filter faults, across the polls of the service's life.
worker::CFilterFaultRuns& FilterFaultRuns() {
  static worker::CFilterFaultRuns runs;
  return runs;
}

// Calls its function when the scope of a poll ends, also by an exception.
template <class F>
class CAtPollEnd {
 public:
  explicit CAtPollEnd(F f) : f_(std::move(f)) {}
  ~CAtPollEnd() { f_(std::uncaught_exceptions() > 0); }
  CAtPollEnd(const CAtPollEnd&) = delete;
  CAtPollEnd& operator=(const CAtPollEnd&) = delete;

 private:
  F f_;
};

}  // namespace

void CZOLTEventLoggerService::ServiceWorkerThread() {
  for (;;) {
    if (stopping.load() != 0 || stopRequest.IsSet()) {
      SetEvent(stoppedEvent);
      return;
    }
    try {
      if (logFailed) {
        RecreateLogger(logConf.file, logConf.queueSiz, logConf.siz, logConf.num, logConf.levelIndex);
      }
      if (Now() >= nextRunTime) {
        worker::ServiceMetrics().PollStarted(worker::WallClockNow());
        const CAtPollEnd end([this](bool exception) { worker::EndServicePoll(nextRunTime - Now(), exception); });
        // A poll's buffers are freed when it ends, but the allocator keeps
        // the pages; give them back so the service idles at its small size.
        const CAtPollEnd release([](bool) { ReleaseFreeMemory(); });
        // Ended early after a failed connect or login: straight to the next
        // pass, which finds the next poll an interval away and pauses.
        if (!Poll()) continue;
      }
    } catch (const YAML::Exception& e) {
      LogError(fmt::format("{} YAML::Exception: {}", FUNCTION_NAME, e.what()));
    } catch (const spdlog::spdlog_ex& e) {
      LogError(fmt::format("{} spdlog::spdlog_ex: {}", FUNCTION_NAME, e.what()));
    } catch (const std::exception& e) {
      LogError(fmt::format("{} std::exception: {}", FUNCTION_NAME, e.what()));
    } catch (...) {
      LogError(fmt::format("{} unknown exception", FUNCTION_NAME));
    }
    // Also after an exception: the poll is tried again on the next pass, as
    // its time has not moved, but not in a tight loop of reconnections.
    stopRequest.Wait(PASS_PAUSE_MS);
    FlushLog();
  }
}

void CZOLTEventLoggerService::ScheduleNextPoll() {
  nextRunTime = Now() + static_cast<std::int64_t>(serverConf.intervalSec) * NANOSECONDS_PER_SECOND;
}

bool CZOLTEventLoggerService::Poll() {
  LogInfo(fmt::format("{} Proc Start", FUNCTION_NAME));

  ssh::CClient client(conf::CPath::GetInstance().GetKnownHostsPath(), ssh::CClient::DEFAULT_RETRY_LIMIT,
                      ssh::CClient::DEFAULT_RETRY_INTERVAL);
  const auto waitCount = static_cast<std::int32_t>(static_cast<std::int64_t>(client.GetRetryLimit()) *
                                                   static_cast<std::int64_t>(client.GetRetryInterval()) / 1000);
  const std::int64_t waitSeconds = 1;
  client.SetStopRequest(&stopRequest);
  client.SetMethods(serverConf.methods);
  const std::size_t maxOutputBytes = static_cast<std::size_t>(serverConf.maxOutputMB) * 1024 * 1024;
  const std::string& host = serverConf.server;
  const auto port = static_cast<std::uint16_t>(serverConf.port);

  // Every event of this poll concerns this controller.
  const forward::CScopedField controllerField("ZOLT_CONTROLLER", ControllerAddress(host, port));

  LogDebug(fmt::format("connect start {0}:{1:d}", host, port));
  std::int32_t result = client.Connect(host, port);
  if (result == ssh::ERROR_STOPPED) return false;
  if (result != 0) {
    worker::ServiceMetrics().Failed(worker::PollFailure::Connect);
    const WString where = ToWide(fmt::format("{0}:{1:d}", host, port));
    const WString why = GetSystemErrorTextW(static_cast<DWORD>(result));
    ReportErrorEvent(MSG_CONNECT_ERROR, where, why);
    LogError(ToNarrow(FormatEventMessageW(MSG_CONNECT_ERROR, where, why)));
    ScheduleNextPoll();
    client.Shutdown();
    return false;
  }
  LogDebug("connect end");

  LogDebug(fmt::format("login start {}:{}", serverConf.user, Masked(serverConf.password)));
  {
    std::string password = DecryptPassword();
    result = client.Login(serverConf.user, password);
    WipeSecret(password);
  }
  if (result == ssh::ERROR_STOPPED) return false;
  if (result != 0) {
    worker::ServiceMetrics().Failed(result == ssh::CClient::HOSTKEY_NOT_TRUSTED ? worker::PollFailure::HostKey
                                                                                : worker::PollFailure::Login);
    const WString strings[] = {ToWide(host), ToWide(serverConf.user), ToWide(client.GetLastErrorText())};
    ReportEventStrings(EVENTLOG_ERROR_TYPE, MSG_LOGIN_ERROR, {strings[0], strings[1], strings[2]});
    LogError(ToNarrow(FormatEventMessageW(MSG_LOGIN_ERROR, strings[0], strings[1], strings[2])));
    ScheduleNextPoll();
    client.Shutdown();
    return false;
  }
  LogDebug("login end");

  // The prompt the controller puts in front of its output lines.
  ssh::CClientExec exitCommand(EXIT_COMMAND);
  exitCommand.SetStopRequest(&stopRequest);
  exitCommand.SetMaxOutputBytes(maxOutputBytes);
  result = exitCommand.Exec(client.GetSocket(), client.GetSession(), waitCount, &waitSeconds);
  exitCommand.CloseChannel();
  std::string prompt = zolt2::PromptOfExitRun(result, exitCommand);
  const std::string unusable = zolt2::UnusablePromptReason(prompt);
  // The poll goes on with the default; a controller that keeps printing such
  // a prompt is told once, not on every poll.
  // Its key is "", which no configured command's key can be.
  WarnWhileItLasts(std::string(), EXIT_COMMAND, unusable);
  if (!unusable.empty()) prompt = DEFAULT_PROMPT;

  // State under an earlier key (a state file of an earlier version, an entry
  // whose filters changed) goes to today's, as at start.
  zolt2::MigrateStateKeys(commandConfs, persistentData);
  const std::vector<std::string> stateKeys = StateKeysOfCommands();
  // The event before this poll's first record event, and what the poll's
  // batches overwrote of its events.
  std::optional<std::int64_t> pollAfter;
  std::uint64_t overwritten = 0;
  std::uint64_t written = 0;
  std::string overwriter;
  for (std::size_t i = 0; i < commandConfs.size(); ++i) {
    const auto& entry = commandConfs[i];
    // After a stop the rest waits for the next start; what ran is saved below.
    if (stopRequest.IsSet()) break;
    std::unique_ptr<zolt2::CCommand> command;
    if (entry.command == READLOG_COMMAND) {
      auto readLog = std::make_unique<zolt2::CReadLogCommand>(entry.command, entry.white_filters, entry.black_filters,
                                                              entry.options, prompt);
      readLog->SetStateKey(stateKeys[i]);
      readLog->SetPollMark(pollAfter);
      if (const auto mark = journalMarks.find(stateKeys[i]); mark != journalMarks.end()) {
        readLog->SetJournalMarks(mark->second);
      }
      command = std::move(readLog);
    } else {
      command = std::make_unique<zolt2::CCommand>(entry.command, entry.white_filters, entry.black_filters,
                                                  entry.options, prompt);
    }
    command->SetStopRequest(&stopRequest);
    command->SetMaxOutputBytes(maxOutputBytes);
    const worker::CLogFact fact = worker::LogFactOf(persistentData, stateKeys[i]);
    RunConfiguredCommand(client, *command, stateKeys[i], waitCount, &waitSeconds);
    FilterFaultRuns().Note(*command);
    WarnWhileItLasts(stateKeys[i], entry.command, command->GetEmptyRunNote());
    if (const auto* readLog = dynamic_cast<const zolt2::CReadLogCommand*>(command.get()); readLog != nullptr) {
      worker::ServiceMetrics().AddTally(readLog->GetTally());
      if (const auto& batch = readLog->GetTally().overwrites; batch.written > 0) {
        if (!pollAfter) pollAfter = batch.firstEvent - 1;
        written += batch.written;
        overwritten += batch.overwritten;
        if (batch.overwritten > 0 && overwriter.empty()) overwriter = entry.command;
      }
      // The fact moves on only after events were written: a poll that
      // copies nothing leaves the state file alone.
      const auto& tally = readLog->GetTally();
      const bool wrote = tally.logCleared || tally.kept[0] + tally.kept[1] + tally.kept[2] + tally.kept[3] > 0;
      worker::CLogFact now = fact;
      std::int64_t newestInLog = 0;
      std::string error;
      if (fact.known && wrote && eventlog::LastRecordNumber(newestInLog, error) == eventlog::ReadStatus::Ok &&
          newestInLog >= fact.upTo) {
        zolt2::RecordMark ignored;
        std::int64_t number = 0;
        const auto status = zolt2::FindNewestRecordMark(stateKeys[i], ignored, error, fact.upTo, 0, &number);
        if (status == zolt2::JournalStatus::Found) now = {true, newestInLog, number};
        if (status == zolt2::JournalStatus::None) now = {true, newestInLog, fact.newest};
      }
      if (persistentData.count(stateKeys[i]) != 0) worker::PutLogFact(persistentData, stateKeys[i], now);
      zolt2::MarkStateEntry(entry, stateKeys[i], persistentData);
      if (readLog->GetJournalMark().Empty()) journalMarks.erase(stateKeys[i]);
      // A batch that failed part way may have left its first events in the
      // log: the next poll goes on after the newest of them.
      if (!eventlog::BatchesAreAtomic() && readLog->GetTally().writeFailed) ReadJournalMark(stateKeys[i]);
    }
  }

  client.Shutdown();
  FilterFaultRuns().EndPoll();
  WarnWhenLogTooSmall(overwriter, overwritten, written);
  // The poll is finished only once its state is on the disk: the file is
  // replaced whole and flushed before the next poll can be scheduled.
  if (!SaveState()) worker::ServiceMetrics().Failed(worker::PollFailure::StateFile);
  ScheduleNextPoll();
  LogInfo(fmt::format("{} Proc End", FUNCTION_NAME));
  return true;
}

void CZOLTEventLoggerService::RunConfiguredCommand(const ssh::CClient& client, zolt2::CCommand& command,
                                                   std::int32_t waitCount, const std::int64_t* waitSeconds) {
  RunConfiguredCommand(client, command, command.GetCommand(), waitCount, waitSeconds);
}

void CZOLTEventLoggerService::RunConfiguredCommand(const ssh::CClient& client, zolt2::CCommand& command,
                                                   const std::string& stateKey, std::int32_t waitCount,
                                                   const std::int64_t* waitSeconds) {
  const std::string text = command.GetCommand();
  if (const auto found = persistentData.find(stateKey); found != persistentData.end()) {
    command.SetPersistentData(found->second.options);
  }
  LogInfo(FormatStringMessageA(IDS_COMMAND_EXEC, text));
  const std::int32_t result = command.Exec(client.GetSocket(), client.GetSession(), waitCount, waitSeconds);
  command.CloseChannel();
  std::string why;
  if (result == ssh::ERROR_STOPPED) {
    // A stop is no failure: nothing of the output was used, the state stays
    // as it was, and the next start reads the table again from there.
    // Stopped in the filters, the session's last error is an old one.
    const bool own = command.CutByStop() || client.GetLastErrorText().empty();
    LogInfo(own ? fmt::format("the service is stopping, {} was cut short", text) : client.GetLastErrorText());
    return;
  }
  if (result != 0) {
    worker::ServiceMetrics().Failed(worker::PollFailure::Command);
    // The channel could not be opened, the command not started, or its output
    // was not whole (cut, too large, late, stopped): nothing of it was used,
    // and an administrator sees why.
    why = client.GetLastErrorText();
    if (why.empty()) why = fmt::format("SSH error {}", result);
  } else if (command.Failed()) {
    // The controller refused it, or its records could not be written.
    why = command.GetFailureText();
  }
  if (result != 0 || command.Failed()) {
    const WString commandText = ToWide(text);
    const WString failure = ToWide(why);
    ReportErrorEvent(MSG_COMMAND_ERROR, commandText, failure);
    LogError(ToNarrow(FormatEventMessageW(MSG_COMMAND_ERROR, commandText, failure)));
  } else {
    // The result is not needed after its line: it goes to the log without a
    // copy, the heading put in front of it in its own buffer.
    std::string line = command.TakeOutput();
    line.insert(0, FormatStringMessageA(IDS_COMMAND_RESULT, text));
    LogInfoOwned(std::move(line));
  }
  const zolt2::PersistentData state = command.GetPersistentData();
  if (!state.empty()) {
    conf::Command::SetCommandState(persistentData, stateKey, conf::Command::CPersistentData{state});
  }
}

void CZOLTEventLoggerService::WarnWhileItLasts(const std::string& key, const std::string& commandText,
                                               const std::string& why) {
  const auto found = answerWarnings.find(key);
  if (why.empty()) {
    if (found != answerWarnings.end()) {
      LogInfo(fmt::format("command:{} - its answer is used again", commandText));
      answerWarnings.erase(found);
    }
    return;
  }
  if (found != answerWarnings.end() && found->second == why) return;
  answerWarnings[key] = why;
  const WString strings[] = {ToWide(commandText), ToWide(why)};
  ReportEventStrings(EVENTLOG_WARNING_TYPE, MSG_ANSWER_NOT_USED, {strings[0], strings[1]});
  LogWarn(ToNarrow(FormatEventMessageW(MSG_ANSWER_NOT_USED, strings[0], strings[1])));
}

void CZOLTEventLoggerService::WarnWhenLogTooSmall(const std::string& commandText, std::uint64_t overwritten,
                                                  std::uint64_t written) {
  if (written == 0) return;  // nothing learned of the log's size
  if (overwritten == 0) {
    if (logTooSmall) LogInfo("the event log kept every event of this poll again");
    logTooSmall = false;
    return;
  }
  if (logTooSmall) return;
  logTooSmall = true;
  const WString strings[] = {ToWide(commandText), ToWide(std::to_string(overwritten)), ToWide(std::to_string(written))};
  ReportEventStrings(EVENTLOG_WARNING_TYPE, MSG_LOG_TOO_SMALL, {strings[0], strings[1], strings[2]});
  LogWarn(ToNarrow(FormatEventMessageW(MSG_LOG_TOO_SMALL, strings[0], strings[1], strings[2])));
}

std::vector<std::string> CZOLTEventLoggerService::StateKeysOfCommands() const {
  return zolt2::StateKeysOf(commandConfs);
}

void CZOLTEventLoggerService::ReadJournalMarks() {
  journalMarks = worker::ReadJournalMarks(commandConfs, persistentData);
}

void CZOLTEventLoggerService::ReadJournalMark(const std::string& stateKey) {
  worker::ReadJournalMark(persistentData, stateKey, journalMarks);
}

bool CZOLTEventLoggerService::SaveState() {
  const WString path = conf::CPath::GetInstance().GetPersistentDataPath();
  // A poll that moved nothing leaves a file that already holds its state as
  // it is: a replace and two flushes less for every poll with nothing new.
  if (!stateWriteFailing && conf::Command::StateFileHolds(persistentData, path)) return true;
  DWORD error = 0;
  if (conf::Command::WriteStateFile(persistentData, path, error)) {
    stateWriteFailing = false;
    return true;
  }
  // The state stays in memory and the event log keeps what was copied, so a
  // failure loses nothing; it is said once until a write succeeds again.
  if (stateWriteFailing) return false;
  stateWriteFailing = true;
  const WString why = GetSystemErrorTextW(error) + ToWide(fmt::format("({:#010x})", error));
  ReportErrorEvent(MSG_STATE_WRITE_ERROR, path, why);
  LogError(ToNarrow(FormatEventMessageW(MSG_STATE_WRITE_ERROR, path, why)));
  return false;
}

std::string CZOLTEventLoggerService::DecryptPassword() {
  CPasswordCipher cipher;
  std::string plain;
  if (cipher.Decrypt(serverConf.password, plain)) return plain;
  WipeSecret(plain);
  worker::ServiceMetrics().Failed(worker::PollFailure::Decrypt);
  const DWORD code = cipher.lastError();
  const WString text = GetSystemErrorTextW(code) + ToWide(fmt::format("({:#010x})", code));
  ReportErrorEvent(MSG_DECRYPT_ERROR, text);
  LogError(ToNarrow(FormatEventMessageW(MSG_DECRYPT_ERROR, text)));
  return std::string();
}
