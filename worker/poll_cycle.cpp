// The worker of the service: the pass loop and the poll that drives one SSH
// session from connection to state file.
#include <fmt/format.h>
#include <spdlog/common.h>
#include <yaml-cpp/exceptions.h>

#include <exception>
#include <memory>
#include <string>

#include "conf/path.h"
#include "conf/persistent_data.h"
#include "controller/command.h"
#include "controller/readlog_command.h"
#include "crypto/cipher.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/core/clock.h"
#include "platform/core/threads.h"
#include "platform/eventlog/eventlog.h"
#include "service/zolt_service.h"
#include "ssh/client.h"
#include "ssh/client_exec.h"

namespace {

constexpr const char* FUNCTION_NAME = "CZOLTEventLoggerService::ServiceWorkerThread";
constexpr const char* EXIT_COMMAND = "exit";
constexpr const char* DEFAULT_PROMPT = "system> ";
constexpr const char* READLOG_COMMAND = "readlog -a";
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
      if (Now() >= nextRunTime && !Poll()) {
        // Ended early after a failed connect or login: straight to the next
        // pass, which finds the next poll an interval away and pauses.
        continue;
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
  const std::size_t maxOutputBytes = static_cast<std::size_t>(serverConf.maxOutputMB) * 1024 * 1024;
  const std::string& host = serverConf.server;
  const auto port = static_cast<std::uint16_t>(serverConf.port);

  LogDebug(fmt::format("connect start {0}:{1:d}", host, port));
  std::int32_t result = client.Connect(host, port);
  if (result == ssh::ERROR_STOPPED) return false;
  if (result != 0) {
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
    const WString strings[] = {ToWide(host), ToWide(serverConf.user), ToWide(client.GetLastErrorText())};
    {
      CEventSourceHandle source;
      const WCHAR* pointers[] = {strings[0].c_str(), strings[1].c_str(), strings[2].c_str()};
      if (source.Get() != nullptr) {
        ReportEventW(source.Get(), EVENTLOG_ERROR_TYPE, 0, MSG_LOGIN_ERROR, nullptr, 3, 0, pointers, nullptr);
      }
    }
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
  const std::string prompt =
      (result != 0 || exitCommand.GetExitStatus() != 0) ? std::string(DEFAULT_PROMPT) : exitCommand.GetOutput();

  for (const auto& entry : commandConfs) {
    // After a stop the rest waits for the next start; what ran is saved below.
    if (stopRequest.IsSet()) break;
    std::unique_ptr<zolt2::CCommand> command;
    if (entry.command == READLOG_COMMAND) {
      command = std::make_unique<zolt2::CReadLogCommand>(entry.command, entry.white_filters, entry.black_filters,
                                                         entry.options, prompt);
    } else {
      command = std::make_unique<zolt2::CCommand>(entry.command, entry.white_filters, entry.black_filters,
                                                  entry.options, prompt);
    }
    command->SetStopRequest(&stopRequest);
    command->SetMaxOutputBytes(maxOutputBytes);
    RunConfiguredCommand(client, *command, waitCount, &waitSeconds);
  }

  client.Shutdown();
  // The poll is finished only once its state is on the disk: the file is
  // replaced whole and flushed before the next poll can be scheduled.
  conf::Command::WriteStateFile(persistentData);
  ScheduleNextPoll();
  LogInfo(fmt::format("{} Proc End", FUNCTION_NAME));
  return true;
}

void CZOLTEventLoggerService::RunConfiguredCommand(const ssh::CClient& client, zolt2::CCommand& command,
                                                   std::int32_t waitCount, const std::int64_t* waitSeconds) {
  const std::string text = command.GetCommand();
  if (const auto found = persistentData.find(text); found != persistentData.end()) {
    command.SetPersistentData(found->second.options);
  }
  LogInfo(FormatStringMessageA(IDS_COMMAND_EXEC, text));
  const std::int32_t result = command.Exec(client.GetSocket(), client.GetSession(), waitCount, waitSeconds);
  command.CloseChannel();
  if (result != 0) {
    // The channel could not be opened, the command not started, or its output
    // was not whole (cut, too large, late, stopped): nothing of it was used,
    // and an administrator sees why.
    std::string why = client.GetLastErrorText();
    if (why.empty()) why = fmt::format("SSH error {}", result);
    const WString commandText = ToWide(text);
    const WString failure = ToWide(why);
    ReportErrorEvent(MSG_COMMAND_ERROR, commandText, failure);
    LogError(ToNarrow(FormatEventMessageW(MSG_COMMAND_ERROR, commandText, failure)));
  } else {
    LogInfo(FormatStringMessageA(IDS_COMMAND_RESULT, text) + command.GetOutput());
  }
  const zolt2::PersistentData state = command.GetPersistentData();
  if (!state.empty()) conf::Command::SetCommandState(persistentData, text, conf::Command::CPersistentData{state});
}

std::string CZOLTEventLoggerService::DecryptPassword() {
  CPasswordCipher cipher;
  std::string plain;
  if (cipher.Decrypt(serverConf.password, plain)) return plain;
  WipeSecret(plain);
  const DWORD code = cipher.lastError();
  const WString text = GetSystemErrorTextW(code) + ToWide(fmt::format("({:#010x})", code));
  ReportErrorEvent(MSG_DECRYPT_ERROR, text);
  LogError(ToNarrow(FormatEventMessageW(MSG_DECRYPT_ERROR, text)));
  return std::string();
}
