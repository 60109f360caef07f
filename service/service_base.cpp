// The service framework's sequences and their reports.
#include "service/service_base.h"

#include <cstdio>

#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"

// Runs one service object under the Windows service control manager and reports its states. Run
// stores the object in a static pointer, since the system's callbacks, ServiceMain and
// ServiceCtrlHandler, carry no object of their own. ServiceMain registers the handler before the
// start sequence, because reports need the handle it returns. Start runs on the ServiceMain thread
// and later requests on the thread that called Run, so the shared record and checkpoint counter
// change under one mutex.
CServiceBase* CServiceBase::instance = nullptr;
DWORD CServiceBase::checkPoint = 1;
std::mutex CServiceBase::statusLock;

BOOL CServiceBase::Run(CServiceBase& service) {
  instance = &service;
  // The null pair ends the table; the dispatcher reads entries until it meets it.
  SERVICE_TABLE_ENTRYW serviceTable[] = {{const_cast<LPWSTR>(service.serviceName), ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(serviceTable);
}

CServiceBase::CServiceBase(LPCWSTR name, DWORD controlsAccepted)
    : serviceName(name),
      status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, controlsAccepted, NO_ERROR, 0, 0, 0} {}

CServiceBase::~CServiceBase() = default;

void CServiceBase::OnStart(DWORD, LPWSTR*) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}

void CServiceBase::ServiceMain(DWORD argc, LPWSTR* argv) {
  CServiceBase* service = instance;
  if (service == nullptr) return;
  service->statusHandle = RegisterServiceCtrlHandlerW(service->serviceName, ServiceCtrlHandler);
  if (service->statusHandle == nullptr) {
    // Without a status handle no state can be reported: leave the event and
    // end ServiceMain, after which the manager counts the service as ended.
    service->WriteErrorLogEntry(WIDE("RegisterServiceCtrlHandler"), GetLastError());
    return;
  }
  service->Start(argc, argv);
}

// Runs on the dispatcher's thread, so a sequence that takes long, such as a stop waiting for its
// worker, holds up later controls until it returns.
void CServiceBase::ServiceCtrlHandler(DWORD control) {
  CServiceBase* service = instance;
  if (service == nullptr) return;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      service->Stop();
      break;
    case SERVICE_CONTROL_PAUSE:
      service->Pause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      service->Continue();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      service->Shutdown();
      break;
    default:
      break;  // interrogate and unknown codes change nothing
  }
}

void CServiceBase::Start(DWORD argc, LPWSTR* argv) {
  try {
    SetServiceStatus(SERVICE_START_PENDING);
    OnStart(argc, argv);
    SetServiceStatus(SERVICE_RUNNING);
  } catch (const CErrorCodeException& e) {
    WriteErrorLogEntry(WIDE("Service Start"), e.code);
    SetServiceStatus(SERVICE_STOPPED, e.code);
  } catch (const CServiceSpecificException& e) {
    FailedStart(e.code);
  } catch (...) {
    FailedStart(MSG_SERVICE_ERROR & 0xFFFFu);
  }
}

void CServiceBase::FailedStart(DWORD serviceCode) {
  const WString text = FormatStringMessageW(IDS_SERVICE_START_FAILED);
  ReportErrorEvent(MSG_SERVICE_ERROR, text);
  if (IsLoggerPresent()) LogErrorW(text);
  // Not a clean stop: the manager and monitoring see a start that failed,
  // and the code of the event that said why.
  SetServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, serviceCode);
}

void CServiceBase::Stop() {
  // Read before the pending report overwrites it: a paused service (7) whose OnStop raises goes
  // back to 7, not to running (4).
  const DWORD originalState = status.dwCurrentState;
  try {
    SetServiceStatus(SERVICE_STOP_PENDING, NO_ERROR, STOP_WAIT_HINT_MS);
    OnStop();
    // Must come last: once the manager sees SERVICE_STOPPED, Run can return and the process may
    // end.
    SetServiceStatus(SERVICE_STOPPED);
  } catch (const CErrorCodeException& e) {
    WriteErrorLogEntry(WIDE("Service Stop"), e.code);
    SetServiceStatus(originalState);
  } catch (...) {
    WriteEventLogEntry(WIDE("Service failed to stop."), EVENTLOG_ERROR_TYPE);
    SetServiceStatus(originalState);
  }
}

void CServiceBase::Pause() {
  try {
    SetServiceStatus(SERVICE_PAUSE_PENDING);
    OnPause();
    SetServiceStatus(SERVICE_PAUSED);
  } catch (const CErrorCodeException& e) {
    WriteErrorLogEntry(WIDE("Service Pause"), e.code);
    SetServiceStatus(SERVICE_RUNNING);
  } catch (...) {
    WriteEventLogEntry(WIDE("Service failed to pause."), EVENTLOG_ERROR_TYPE);
    SetServiceStatus(SERVICE_RUNNING);
  }
}

void CServiceBase::Continue() {
  try {
    SetServiceStatus(SERVICE_CONTINUE_PENDING);
    OnContinue();
    SetServiceStatus(SERVICE_RUNNING);
  } catch (const CErrorCodeException& e) {
    WriteErrorLogEntry(WIDE("Service Continue"), e.code);
    SetServiceStatus(SERVICE_PAUSED);
  } catch (...) {
    WriteEventLogEntry(WIDE("Service failed to resume."), EVENTLOG_ERROR_TYPE);
    SetServiceStatus(SERVICE_PAUSED);
  }
}

// Sends no pending state of its own; an OnShutdown that takes time has to report progress itself.
void CServiceBase::Shutdown() {
  try {
    OnShutdown();
    SetServiceStatus(SERVICE_STOPPED);
  } catch (const CErrorCodeException& e) {
    WriteErrorLogEntry(WIDE("Service Shutdown"), e.code);
  } catch (...) {
    WriteEventLogEntry(WIDE("Service failed to shut down."), EVENTLOG_ERROR_TYPE);
  }
}

DWORD CServiceBase::NextCheckPoint() {
  std::lock_guard lock(statusLock);
  return checkPoint++;
}

void CServiceBase::SetServiceStatus(DWORD currentState, DWORD win32ExitCode, DWORD waitHint,
                                    DWORD serviceSpecificExitCode) {
  std::lock_guard lock(statusLock);
  status.dwCurrentState = currentState;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = serviceSpecificExitCode;
  status.dwWaitHint = waitHint;
  status.dwCheckPoint = (currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED) ? 0 : checkPoint++;
  ::SetServiceStatus(statusHandle, &status);
}

void CServiceBase::WriteEventLogEntry(const WString& message, WORD type) {
  HANDLE source = RegisterEventSourceW(nullptr, EVENT_SOURCE_NAME);
  if (source == nullptr) return;
  ReportEventOnSource(source, type, MSG_SERVICE_ERROR, message);
  DeregisterEventSource(source);
}

void CServiceBase::WriteErrorLogEntry(const WString& operation, DWORD errorCode) {
  // The text is cut to a buffer of 4096 wide characters with its terminator.
  constexpr std::size_t BUFFER_SIZE = 4096;
  // Needs 13 bytes: "(0x", eight digits, ")" and the terminator; code 5 gives "(0x00000005)".
  char hex[16];
  std::snprintf(hex, sizeof hex, "(0x%08lx)", static_cast<unsigned long>(errorCode));
  WString text = operation + WIDE(" failed w/err ") + GetSystemErrorTextW(errorCode);
  // Widening by a cast is enough because the characters are all ASCII.
  for (const char* p = hex; *p != '\0'; ++p) text += static_cast<WCHAR>(*p);
  // The code stands last, so a cut removes it first.
  if (text.size() > BUFFER_SIZE - 1) text.resize(BUFFER_SIZE - 1);
  WriteEventLogEntry(text, EVENTLOG_ERROR_TYPE);
}
