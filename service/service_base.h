// The service framework: hands the process to the service control manager,
// registers the control handler, keeps the status record, and turns each
// request (start, stop, pause, continue, shutdown) into its fixed sequence
// around the derived service's virtual operation. Failures of those operations
// end here and become events of the Application log.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/core/types.h"
#include "platform/scm/service_control.h"

// The error-code exception: a service operation reports a failed Windows call
// by raising its 32-bit error code in this type. Any other exception is a
// failure without a code.
class CErrorCodeException : public std::exception {
 public:
  explicit CErrorCodeException(DWORD errorCode) : code(errorCode) {}
  const char* what() const noexcept override { return "Windows error code"; }

  DWORD code;
};

// A failure of the service's own, not a Windows error: the service reports
// SERVICE_STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and this code as its
// service-specific exit code (the code of the event that said why, 1000 for a
// setting file), so that the manager and monitoring see a failed start.
class CServiceSpecificException : public std::runtime_error {
 public:
  CServiceSpecificException(DWORD serviceCode, const std::string& what) : std::runtime_error(what), code(serviceCode) {}

  DWORD code;
};

class CServiceBase {
 public:
  // Records the service as the process's one instance and hands the process
  // to the service control manager; returns when the service has stopped (or
  // at once, FALSE, when the process was not started as a service: the caller
  // reads GetLastError).
  static BOOL Run(CServiceBase& service);

  // The name is not copied: it must outlive the object. controlsAccepted is a
  // combination of SERVICE_ACCEPT_* values.
  CServiceBase(LPCWSTR serviceName, DWORD controlsAccepted);
  virtual ~CServiceBase();

  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

 protected:
  // The service's own work; the base versions do nothing. They report a failed
  // Windows call by raising CErrorCodeException, anything else by raising any
  // other exception.
  virtual void OnStart(DWORD argc, LPWSTR* argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();

  // Fills the status record and reports it. Pending states take the next value
  // of the process-wide checkpoint counter; SERVICE_RUNNING and
  // SERVICE_STOPPED take checkpoint 0. A progress report during a long start is
  // SetServiceStatus(SERVICE_START_PENDING, NO_ERROR, waitHint).
  void SetServiceStatus(DWORD currentState, DWORD win32ExitCode = NO_ERROR, DWORD waitHint = 0,
                        DWORD serviceSpecificExitCode = 0);

  // The wait hint of SERVICE_STOP_PENDING: a stopping service reports progress
  // at least once a second, so the next checkpoint is due well within it.
  static constexpr DWORD STOP_WAIT_HINT_MS = 3000;

  // One event 0xC0000003 with the message as its one insertion string, under
  // the source "ZOLTEventloggerV1". Failures are not reported further.
  void WriteEventLogEntry(const WString& message, WORD type);
  // The error event "<operation> failed w/err <system text>(0x<code>)".
  void WriteErrorLogEntry(const WString& operation, DWORD errorCode);

  // A start that failed other than by a Windows error: "Service failed to
  // start." (event 3), then SERVICE_STOPPED with ERROR_SERVICE_SPECIFIC_ERROR
  // and the code (the failure's event code; 3 when no event named it).
  void FailedStart(DWORD serviceCode);

  // The next value of the checkpoint counter shared by all pending reports of
  // the process (1 at first).
  static DWORD NextCheckPoint();

  LPCWSTR serviceName;
  SERVICE_STATUS status;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;

 private:
  static void ServiceMain(DWORD argc, LPWSTR* argv);
  static void ServiceCtrlHandler(DWORD control);

  void Start(DWORD argc, LPWSTR* argv);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();

  static CServiceBase* instance;
  static DWORD checkPoint;
  // The record and the counter are written from the ServiceMain thread and from
  // the dispatcher's thread.
  static std::mutex statusLock;
};
