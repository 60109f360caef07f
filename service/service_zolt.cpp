// The event logger service: start (settings, state, Winsock, worker), stop.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "conf/finding_text.h"
#include "conf/forward_conf.h"
#include "conf/path.h"
#include "controller/record_output.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/core/threads.h"
#include "platform/files/files.h"
#include "platform/net/winsock.h"
#include "service/zolt_service.h"

namespace {

// Each progress report promises the next step within this time.
constexpr DWORD START_WAIT_HINT_MS = 30000;
// How long the stop waits for forwarded events to reach the journal or syslog.
constexpr std::chrono::milliseconds FORWARD_FLUSH_TIMEOUT{2000};

void ForwardNotice(bool error, std::string_view text) {
  if (error) {
    LogWarn(text);
  } else {
    LogInfo(text);
  }
}

// What the thread-pool callback needs: the member to run and its object.
struct CWorkerContext {
  void (CZOLTEventLoggerService::*function)();
  CZOLTEventLoggerService* service;
};

DWORD WorkerCallback(LPVOID parameter) {
  const std::unique_ptr<CWorkerContext> context(static_cast<CWorkerContext*>(parameter));
  (context->service->*context->function)();
  return 0;
}

// A failure of the start that is not a Windows error code: the framework
// reports it as "Service failed to start." and stops with the code of the
// event that said why (1000 for a setting file) as the service's exit code.
[[noreturn]] void FailStart(const std::string& what, DWORD eventId = MSG_SERVICE_ERROR) {
  throw CServiceSpecificException(eventId & 0xFFFFu, what);
}

// Whether a file holds nothing but white space (NUL bytes are no white space).
bool StateFileIsBlank(const WString& path) {
  std::ifstream in(std::filesystem::path(WideToUtf8(path)), std::ios::binary);
  if (!in) return false;
  char c = 0;
  while (in.get(c)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The most findings one event lists; zolt-check lists them all.
constexpr std::size_t MAX_LISTED_FINDINGS = 20;

// What zolt-check finds in a setting file the service could not read: the
// same checks (the manager's collect mode, which creates nothing) in the same
// words, numbered the same way. "" when they find nothing to add.
template <class Manager, class Record>
std::string SettingsFindings(const WString& path) {
  const std::string narrow = ToNarrow(path);
  std::vector<conf::CFinding> findings;
  Manager manager;
  manager.CollectFindings(&findings);
  Record record{};
  manager.Load(narrow, record);
  if constexpr (std::is_same_v<Manager, conf::Server::CManager>) {
    // A password in clear needs no key container yet: the normal load makes it.
    if (manager.PasswordGivenInClear()) {
      std::erase_if(findings, [](const conf::CFinding& f) {
        return f.kind == conf::CFinding::Kind::KeyContainer && f.detail == "missing";
      });
    }
  }
  return conf::FindingsText(narrow, findings, MAX_LISTED_FINDINGS);
}

// The failed read of a setting file: event 1000 as it always was, then what
// zolt-check would say of the file as an event of its own, and both in the
// diagnostic log when there is one.
template <class Manager, class Record>
void ReportUnreadSettings(const WString& path, const WString& why, bool logged) {
  ReportErrorEvent(MSG_CONFIG_READ_ERROR, path, why);
  if (logged) LogError(ToNarrow(FormatEventMessageW(MSG_CONFIG_READ_ERROR, path, why)));
  const std::string findings = SettingsFindings<Manager, Record>(path);
  if (findings.empty()) return;
  ReportErrorEvent(MSG_CONFIG_FINDINGS, path, Utf8ToWide(findings));
  if (logged) LogError(ToNarrow(FormatEventMessageW(MSG_CONFIG_FINDINGS, path, Utf8ToWide(findings))));
}

#ifdef ZOLT_TEST_HOOKS
// Test builds only: ZOLT_TEST_END_AFTER_BATCH=N ends the process outright,
// as a kill would, once the N-th batch of record events of this run is
// committed and before the state file is written. A kill at random meets that
// moment only now and then; the tests need it every run.
unsigned long long endAfterBatch = 0;

void EndAfterBatch() {
  static unsigned long long batches = 0;
  if (++batches != endAfterBatch) return;
  std::fprintf(stderr, "ZOLT_TEST_END_AFTER_BATCH: ended after batch %llu\n", batches);
  std::_Exit(137);
}

void ArmTestStopPoint() {
  const char* value = std::getenv("ZOLT_TEST_END_AFTER_BATCH");
  endAfterBatch = value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
  zolt2::SetBatchCommittedHook(endAfterBatch != 0 ? EndAfterBatch : nullptr);
}
#endif

}  // namespace

CZOLTEventLoggerService::CZOLTEventLoggerService()
    : CServiceBase(EVENT_SOURCE_NAME, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) {
  stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stoppedEvent == nullptr) throw CErrorCodeException(GetLastError());
}

CZOLTEventLoggerService::~CZOLTEventLoggerService() {
  if (stoppedEvent != nullptr) {
    CloseHandle(stoppedEvent);
    stoppedEvent = nullptr;
  }
  WSACleanup();
}

void CZOLTEventLoggerService::ReportStartProgress() {
  SetServiceStatus(SERVICE_START_PENDING, NO_ERROR, START_WAIT_HINT_MS);
}

void CZOLTEventLoggerService::OnStart(DWORD /*argc*/, LPWSTR* /*argv*/) {
  conf::CPath& paths = conf::CPath::GetInstance();

  // 1. log.yml: its load starts the diagnostic log, so a failure has no log to go to.
  const WString logConfPath = paths.GetLogConfPath();
  {
    logger::CManager manager;
    if (!manager.Load(ToNarrow(logConfPath), logConf)) {
      ReportUnreadSettings<logger::CManager, logger::CConf>(logConfPath, manager.GetErrorTextW(), false);
      FailStart("log.yml", MSG_CONFIG_READ_ERROR);
    }
    // The worker re-creates a failed logger from the record alone.
    logConf.file = manager.GetLogFullPath();
    logConf.levelIndex = manager.levelIndex;
  }
  ReportStartProgress();
  LogInfo(ToNarrow(FormatStringMessageW(IDS_READ_CONFIG_OK, logConfPath)));

  // forward.yml: optional (no file: both auto), but a file that is there must
  // be valid, like every other setting file. Read first, so that the events
  // of the later steps already follow it.
  {
    forward::SetNoticeSink(ForwardNotice);
    const WString path = paths.GetConfDir() + WIDE("forward.yml");
    if (PathFileExistsW(path.c_str()) != FALSE) {
      conf::Forward::CManager manager;
      conf::Forward::CConf forwardConf;
      if (!manager.Load(ToNarrow(path), forwardConf)) {
        ReportUnreadSettings<conf::Forward::CManager, conf::Forward::CConf>(path, manager.GetErrorTextW(), true);
        FailStart(ToNarrow(path), MSG_CONFIG_READ_ERROR);
      }
      forward::Configure(forwardConf.ToSettings());
      LogInfo(ToNarrow(FormatStringMessageW(IDS_READ_CONFIG_OK, path)));
      LogInfo(forwardConf.ToString());
    } else {
      LogInfo(ToNarrow(path) + " not present: journal auto, syslog auto");
    }
  }

  // 2. Winsock.
  WSADATA wsaData;
  if (const int result = WSAStartup(MAKEWORD(2, 2), &wsaData); result != 0) {
    LogError(
        ToNarrow(FormatStringMessageW(IDS_API_FAILED, WString(WIDE("WSAStartup")),
                                      GetSystemErrorTextW(static_cast<DWORD>(result)), static_cast<DWORD>(result))));
    FailStart("WSAStartup");
  }

  // 3, 4. server.yml and command.yml.
  auto loadSettings = [this](const WString& path, auto& manager, auto& into) {
    if (!manager.Load(ToNarrow(path), into)) {
      using Manager = std::remove_reference_t<decltype(manager)>;
      ReportUnreadSettings<Manager, std::remove_reference_t<decltype(into)>>(path, manager.GetErrorTextW(), true);
      FailStart(ToNarrow(path), MSG_CONFIG_READ_ERROR);
    }
    ReportStartProgress();
    LogInfo(ToNarrow(FormatStringMessageW(IDS_READ_CONFIG_OK, path)));
  };
  {
    conf::Server::CManager manager;
    loadSettings(paths.GetServerConfPath(), manager, serverConf);
  }
  {
    conf::Command::CManager manager;
    loadSettings(paths.GetCommandConfPath(), manager, commandConfs);
  }

  // 5. The state file. Without it the service starts with no remembered
  // state; a file that was not there was not read either, so that case is
  // logged as not read too, not as read. Temporary files of a replace that
  // was cut short go first. A file that is there but cannot be read costs
  // nothing: the event log's newest record events say where copying stopped.
  const WString statePath = paths.GetPersistentDataPath();
  {
    conf::Command::RemoveStaleTemporaryFiles(statePath);
    const bool present = PathFileExistsW(statePath.c_str()) != FALSE && PathIsDirectoryW(statePath.c_str()) == FALSE;
    conf::Command::CCPersistentDataManager manager;
    bool loaded = manager.Load(ToNarrow(statePath), persistentData) && present;
    std::string why = manager.GetErrorText();
    if (loaded && StateFileIsBlank(statePath)) {
      // The service never writes an empty file ("{}" at the least).
      loaded = false;
      why = "the file is empty";
    }
    if (!loaded) {
      persistentData.clear();
      LogError(ToNarrow(FormatStringMessageW(IDS_READ_CONFIG_NG, statePath)));
    }
    const bool exists = PathFileExistsW(statePath.c_str()) != FALSE;
    if (!loaded && exists) {
      // The service starts all the same (the event log says where copying
      // stopped), so this is a warning of its own, not the 1000 of a setting
      // that stops the start. The damaged file is kept for a look.
      std::string done;
      if (PathIsDirectoryW(statePath.c_str()) != FALSE) {
        why = "it is a directory";
        done = FormatStringMessageA(IDS_STATE_FILE_LEFT, why);
      } else {
        WString aside;
        std::string error;
        done = conf::Command::SetStateFileAside(statePath, aside, error)
                   ? FormatStringMessageA(IDS_STATE_FILE_SET_ASIDE, ToNarrow(aside))
                   : FormatStringMessageA(IDS_STATE_FILE_LEFT, error);
      }
      const WString strings[] = {statePath, ToWide(why), ToWide(done)};
      ReportEventStrings(EVENTLOG_WARNING_TYPE, MSG_STATE_FILE_DAMAGED, {strings[0], strings[1], strings[2]});
      LogWarn(ToNarrow(FormatEventMessageW(MSG_STATE_FILE_DAMAGED, strings[0], strings[1], strings[2])));
    }
    ReadJournalMarks();
    ReportStartProgress();
    if (loaded) LogInfo(ToNarrow(FormatStringMessageW(IDS_READ_CONFIG_OK, statePath)));
  }

  // 6. The state directory; a failure shows up when the state file is written.
  SHCreateDirectoryExW(nullptr, paths.GetPersistentDataDir().c_str(), nullptr);

  // 7, 8. The start is announced.
  const WString name = serviceName;
  LogInfo(fmt::format("--- {} service start ---", ToNarrow(name)));
  ReportInfoEvent(MSG_SERVICE_STARTED, name);
  LogInfo(ToNarrow(FormatEventMessageW(MSG_SERVICE_STARTED, name)));

#ifdef ZOLT_TEST_HOOKS
  ArmTestStopPoint();
#endif
  // 9.
  StartWorker();
}

void CZOLTEventLoggerService::StartWorker() {
  auto context = std::make_unique<CWorkerContext>(CWorkerContext{&CZOLTEventLoggerService::ServiceWorkerThread, this});
  if (!QueueUserWorkItem(WorkerCallback, context.get(), WT_EXECUTELONGFUNCTION)) {
    throw CErrorCodeException(GetLastError());
  }
  // The callback owns the record now.
  static_cast<void>(context.release());
}

void CZOLTEventLoggerService::OnStop() {
  stopping.store(1);
  // A running poll gives up at its next wait: its interrupted command keeps
  // its old state, the finished ones are saved. Until the worker is done,
  // progress every second keeps the wait hint true.
  stopRequest.Set();
  for (;;) {
    const DWORD waited = WaitForSingleObject(stoppedEvent, 1000);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) throw CErrorCodeException(GetLastError());
    SetServiceStatus(SERVICE_STOP_PENDING, NO_ERROR, STOP_WAIT_HINT_MS);
  }
  const WString name = serviceName;
  ReportInfoEvent(MSG_SERVICE_STOPPED, name);
  LogInfo(ToNarrow(FormatEventMessageW(MSG_SERVICE_STOPPED, name)));
  LogInfo(fmt::format("--- {} service end ---", ToNarrow(name)));
  if (!forward::Flush(FORWARD_FLUSH_TIMEOUT))
    LogWarn("event forwarding: not every event reached the system log before the stop");
}

void CZOLTEventLoggerService::OnShutdown() { OnStop(); }
