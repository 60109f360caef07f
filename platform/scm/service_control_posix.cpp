// The service control manager's admin side on the service database.
#include "platform/scm/service_control.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/files/statefiles.h"
#include "platform/scm/service_control_db.h"

namespace fs = std::filesystem;

namespace {

// Carries out the service calls on a database of directories, one per service, behind a
// process-wide table of handles. A manager handle comes first: creating or opening a service takes
// the root from it and yields a service handle, which later calls turn back into a directory and
// the rights asked for at opening. Configuration changes read, check and write under the
// database's file lock. Controls travel to the service's process as a queued signal, and the
// caller then polls the status record until the process has taken them. The Windows-shaped calls
// report failure through the last error, while QueryConfig and EnumerateServices return the code
// itself.
struct ScObject {
  // Tells the two kinds of handle apart; for a manager, name and dir stay empty.
  bool manager = false;
  fs::path root;  // the platform root when the manager was opened
  WString name;   // services: the name as registered
  fs::path dir;   // services: the service's directory
  // Kept as the caller asked, without expanding generic rights into specific ones. Each operation
  // tests its own bit here, so a right left out at opening is missed only when it is needed.
  DWORD access = 0;
};

// Objects are not changed once added, so callers read them without the mutex, which guards just
// the map and the counter. Find returns a shared_ptr so that a call under way keeps its object
// when another thread closes the handle.
class ScTable {
 public:
  SC_HANDLE Add(ScObject object) {
    std::lock_guard lock(mutex_);
    // The first handle is 0x30004, the next 0x30008. Values of closed handles are not handed out
    // again while the counter has not wrapped, so a stale handle does not reach a newer object.
    next_ += 4;
    objects_.emplace(next_, std::make_shared<ScObject>(std::move(object)));
    return reinterpret_cast<SC_HANDLE>(next_);
  }
  std::shared_ptr<ScObject> Find(SC_HANDLE handle) {
    std::lock_guard lock(mutex_);
    // The handle is just a key and is not dereferenced, so null or a made-up value simply finds
    // nothing.
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }
  bool Remove(SC_HANDLE handle) {
    std::lock_guard lock(mutex_);
    return objects_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 0x30000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<ScObject>> objects_;
};

ScTable& Objects() {
  // Built on first use, which also makes it usable from static initializers in other files.
  static ScTable table;
  return table;
}

template <class T>
T Fail(DWORD code, T result) {
  SetLastError(code);
  return result;
}

// A service handle gives null just as an unknown one does, and callers report both as
// ERROR_INVALID_HANDLE.
std::shared_ptr<ScObject> FindManager(SC_HANDLE handle) {
  auto object = Objects().Find(handle);
  if (!object || !object->manager) return nullptr;
  return object;
}

std::shared_ptr<ScObject> FindService(SC_HANDLE handle) {
  auto object = Objects().Find(handle);
  if (!object || object->manager) return nullptr;
  return object;
}

// The name goes on to ServiceDir to pick a directory, hence no path separators of either kind. The
// length counts UTF-16 units: 256 pass, 257 do not.
bool ValidServiceName(LPCWSTR name) {
  if (name == nullptr || *name == 0) return false;
  WString n(name);
  if (n.size() > 256) return false;
  return n.find(u'/') == WString::npos && n.find(u'\\') == WString::npos;
}

WString Str(LPCWSTR text) { return text ? WString(text) : WString(); }

// The dependencies come as a list of names each ended by a null, the list
// ended by one more null.
std::vector<WString> MultiString(LPCWSTR list) {
  std::vector<WString> out;
  if (list == nullptr) return out;
  // An empty item is the end mark, so "a", null, "b", null, null gives a and b. Without the second
  // null at the end the loop would read past the list.
  while (*list != 0) {
    WString item(list);
    list += item.size() + 1;
    out.push_back(std::move(item));
  }
  return out;
}

DWORD AccessForControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    // ControlService refuses unknown controls before it asks, so from there this covers just the
    // codes 128 to 255.
    default:
      return SERVICE_USER_DEFINED_CONTROL;
  }
}

// Drops the process id and flags that the shorter structure lacks. The values are assigned by
// position, so they must stay in the member order of SERVICE_STATUS.
void CopyStatus(const SERVICE_STATUS_PROCESS& from, LPSERVICE_STATUS to) {
  if (to == nullptr) return;
  *to = {from.dwServiceType,
         from.dwCurrentState,
         from.dwControlsAccepted,
         from.dwWin32ExitCode,
         from.dwServiceSpecificExitCode,
         from.dwCheckPoint,
         from.dwWaitHint};
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  // Only the local machine is served: null and an empty name both mean it, and any other name is
  // refused.
  if (machineName != nullptr && *machineName != 0) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  if (databaseName != nullptr && *databaseName != 0 && !statefiles::EqualNoCase(databaseName, u"ServicesActive")) {
    return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  }
  ScObject object;
  object.manager = true;
  object.root = fs::absolute(statefiles::Root());
  // The right to connect is added even when the caller asks for no rights at all.
  object.access = desiredAccess | SC_MANAGER_CONNECT;
  // Made before the handle is given out, so a database that cannot be created shows up here and
  // not in a later call.
  DWORD rc = statefiles::MakeDirectories(scmdb::DatabaseDir(object.root));
  if (rc != ERROR_SUCCESS) return Fail<SC_HANDLE>(rc, nullptr);
  SetLastError(ERROR_SUCCESS);
  return Objects().Add(std::move(object));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR /*password: never kept*/) {
  auto m = FindManager(manager);
  if (!m) return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if ((m->access & SC_MANAGER_CREATE_SERVICE) == 0) return Fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  if (!ValidServiceName(serviceName)) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  // The interactive flag is masked out for this check alone; the configuration below stores
  // serviceType with the flag still in it.
  const DWORD kind = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  // The start type must lie between automatic and disabled, which shuts out the boot and system
  // values used by drivers. Load order tags are not supported, so asking for one is an error.
  if ((kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) || startType < SERVICE_AUTO_START ||
      startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL || binaryPathName == nullptr ||
      *binaryPathName == 0 || tagId != nullptr) {
    return Fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  }

  scm::ServiceConfig config;
  config.name = serviceName;
  config.displayName = displayName && *displayName ? WString(displayName) : config.name;
  config.serviceType = serviceType;
  config.startType = startType;
  config.errorControl = errorControl;
  config.binaryPath = binaryPathName;
  config.loadOrderGroup = Str(loadOrderGroup);
  config.dependencies = MultiString(dependencies);
  config.account = serviceStartName && *serviceStartName ? WString(serviceStartName) : WString(u"LocalSystem");

  const fs::path dir = scmdb::ServiceDir(m->root, config.name);
  // Clears a service that was marked for deletion and has since stopped, so that its name can be
  // registered again. One still running stays and is reported below as marked for deletion.
  scmdb::ReapIfDeleted(m->root, dir);
  // Held until the function returns, so that two callers creating the same name cannot both find
  // it free.
  statefiles::FileLock lock(scmdb::LockFile(m->root), true);
  if (lock.Error() != ERROR_SUCCESS) return Fail<SC_HANDLE>(lock.Error(), nullptr);
  scm::ServiceConfig existing;
  DWORD rc = scmdb::ReadConfig(dir, existing);
  if (rc == ERROR_SUCCESS) {
    return Fail<SC_HANDLE>(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, nullptr);
  }
  // Any other read error ends the call, so a configuration that exists but cannot be read is not
  // overwritten.
  if (rc != ERROR_SERVICE_DOES_NOT_EXIST) return Fail<SC_HANDLE>(rc, nullptr);
  // An existing directory is fine here: ReadConfig has just shown that it holds no registered
  // service.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail<SC_HANDLE>(statefiles::Win32FromErrno(errno), nullptr);
  }
  // A left-over status of an earlier registration would describe another life.
  ::unlink((dir / "status").c_str());
  // Written after the old status is gone, because the service can be found from this point on and
  // must not appear with a stale state.
  rc = scmdb::WriteConfig(dir, config);
  if (rc != ERROR_SUCCESS) return Fail<SC_HANDLE>(rc, nullptr);

  ScObject object;
  object.root = m->root;
  object.name = config.name;
  object.dir = dir;
  object.access = desiredAccess;
  SetLastError(ERROR_SUCCESS);
  return Objects().Add(std::move(object));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  auto m = FindManager(manager);
  if (!m) return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if (!ValidServiceName(serviceName)) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  const fs::path dir = scmdb::ServiceDir(m->root, serviceName);
  // Reaping comes first, so a deleted service that has stopped counts as missing. One that is
  // marked but still running can be opened, for instance to stop it.
  if (scmdb::ReapIfDeleted(m->root, dir)) return Fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  scm::ServiceConfig config;
  DWORD rc = scmdb::ReadConfig(dir, config);
  if (rc != ERROR_SUCCESS) return Fail<SC_HANDLE>(rc, nullptr);
  ScObject object;
  object.root = m->root;
  // Taken from the configuration and not from the argument, so the handle carries the name as
  // registered.
  object.name = config.name;
  object.dir = dir;
  object.access = desiredAccess;
  SetLastError(ERROR_SUCCESS);
  return Objects().Add(std::move(object));
}

// Null pointers inside the info structure leave the stored value as it is, while an empty string
// replaces it with an empty one.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  auto s = FindService(service);
  if (!s) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((s->access & SERVICE_CHANGE_CONFIG) == 0) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
    return Fail(scmdb::ERROR_INVALID_LEVEL_CODE, FALSE);
  }
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);

  // Covers the read as well as the write; otherwise two changes at once could each start from the
  // same configuration and one would be lost.
  statefiles::FileLock lock(scmdb::LockFile(s->root), true);
  if (lock.Error() != ERROR_SUCCESS) return Fail(lock.Error(), FALSE);
  scm::ServiceConfig config;
  DWORD rc = scmdb::ReadConfig(s->dir, config);
  if (rc != ERROR_SUCCESS) return Fail(rc, FALSE);
  if (config.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);

  if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
    const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    if (d->lpDescription != nullptr) config.description = d->lpDescription;
  } else {
    const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    // A null array keeps the stored actions and reset period. A non-null array with cActions 0
    // clears both: a dwResetPeriod of 60 is then stored as 0.
    if (fa->lpsaActions != nullptr) {
      for (DWORD i = 0; i < fa->cActions; ++i) {
        if (fa->lpsaActions[i].Type > SC_ACTION_RUN_COMMAND) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        // A restart action makes the service start later, so the handle needs the right to start
        // it as well as the right to change it.
        if (fa->lpsaActions[i].Type == SC_ACTION_RESTART && (s->access & SERVICE_START) == 0) {
          return Fail(ERROR_ACCESS_DENIED, FALSE);
        }
      }
      // Reached after the whole array has passed. A bad entry returns earlier, before WriteConfig,
      // and leaves the stored configuration untouched.
      config.failureActions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
      config.failureResetPeriod = fa->cActions == 0 ? 0 : fa->dwResetPeriod;
    }
    if (fa->lpRebootMsg != nullptr) config.failureRebootMessage = fa->lpRebootMsg;
    if (fa->lpCommand != nullptr) config.failureCommand = fa->lpCommand;
  }
  rc = scmdb::WriteConfig(s->dir, config);
  if (rc != ERROR_SUCCESS) return Fail(rc, FALSE);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus) {
  auto s = FindService(service);
  if (!s) return Fail(ERROR_INVALID_HANDLE, FALSE);
  const bool known = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PAUSE ||
                     control == SERVICE_CONTROL_CONTINUE || control == SERVICE_CONTROL_INTERROGATE ||
                     (control >= 128 && control <= 255);
  if (!known) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if ((s->access & AccessForControl(control)) == 0) return Fail(ERROR_ACCESS_DENIED, FALSE);

  auto record = scmdb::ReadStatus(s->dir);
  SERVICE_STATUS_PROCESS now = scmdb::EffectiveStatus(record);
  // The record is dereferenced only if the state is not stopped. This relies on EffectiveStatus
  // giving SERVICE_STOPPED when there is no record, so the order of the two tests matters.
  if (now.dwCurrentState == SERVICE_STOPPED || !record->connected) {
    CopyStatus(now, serviceStatus);
    // A process that has not reached its dispatcher cannot take controls yet.
    return Fail(now.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
                FALSE);
  }
  // Filled in before the refusals below, so the caller also sees the state that caused them.
  CopyStatus(now, serviceStatus);
  // While starting or stopping, every control is refused, interrogation included.
  if (now.dwCurrentState == SERVICE_START_PENDING || now.dwCurrentState == SERVICE_STOP_PENDING) {
    return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
  }
  const DWORD accepted = now.dwControlsAccepted;
  // Interrogation and the user-defined controls pass without an accept bit.
  if ((control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0)) {
    return Fail(ERROR_INVALID_SERVICE_CONTROL, FALSE);
  }

  // Signal the recorded process only while it is that very process.
  if (!scmdb::ProcessAlive(*record)) return Fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
  // The control code travels inside the signal itself, so the receiver needs no shared file to
  // learn which control was meant.
  union sigval value {};
  value.sival_int = static_cast<int>(control);
  if (::sigqueue(record->pid, scmdb::ControlSignal(), value) != 0) {
    // ESRCH means the process ended between the check above and the signal.
    return Fail(errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : statefiles::Win32FromErrno(errno), FALSE);
  }

  // The dispatcher counts every control it takes and publishes the count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The count is compared with the record read before the signal: if that held 7, a count of 8
  // ends the wait. A missing record, another pid or a dead process ends it with success too, since
  // a stop may finish the process before the new count is seen.
  for (;;) {
    auto current = scmdb::ReadStatus(s->dir);
    if (!current || current->pid != record->pid || current->controlSeq > record->controlSeq ||
        !scmdb::ProcessAlive(*current)) {
      CopyStatus(scmdb::EffectiveStatus(current), serviceStatus);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    // The signal is already out by now, so the control may still take effect after this error. The
    // caller's status stays as it was before the signal.
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded) {
  auto s = FindService(service);
  if (!s) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((s->access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(scmdb::ERROR_INVALID_LEVEL_CODE, FALSE);
  // Set before the buffer is checked, so a call with a null buffer can ask for the size.
  if (bytesNeeded != nullptr) *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // A service removed since the handle was opened no longer runs.
  SERVICE_STATUS_PROCESS status = scmdb::EffectiveStatus(scmdb::ReadStatus(s->dir));
  // Copied as bytes because the caller's BYTE buffer need not be aligned for the structure.
  std::memcpy(buffer, &status, sizeof status);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus) {
  if (serviceStatus == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // Going through the extended form gives the same handle and access checks and the same errors.
  // On failure the caller's structure is left alone.
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return FALSE;
  }
  CopyStatus(status, serviceStatus);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto s = FindService(service);
  if (!s) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if ((s->access & DELETE) == 0) return Fail(ERROR_ACCESS_DENIED, FALSE);
  {
    // The block releases the lock before ReapIfDeleted runs. CreateServiceW likewise calls it
    // before taking the lock.
    statefiles::FileLock lock(scmdb::LockFile(s->root), true);
    if (lock.Error() != ERROR_SUCCESS) return Fail(lock.Error(), FALSE);
    scm::ServiceConfig config;
    DWORD rc = scmdb::ReadConfig(s->dir, config);
    if (rc != ERROR_SUCCESS) return Fail(rc, FALSE);
    if (config.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    // The mark is stored first, so a running service stays registered but refuses configuration
    // changes and a second delete until it is reaped.
    config.markedForDelete = true;
    rc = scmdb::WriteConfig(s->dir, config);
    if (rc != ERROR_SUCCESS) return Fail(rc, FALSE);
  }
  // Gone at once unless it runs; a running one goes when it has stopped.
  scmdb::ReapIfDeleted(s->root, s->dir);
  return TRUE;
}

// Serves both kinds of handle and touches just the table: the service keeps running, and a second
// close of the same handle fails.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!Objects().Remove(handle)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

// Checks no rights and sets no last error. The caller gets the access mask to test for itself, and
// on false the outputs are unchanged.
bool scmdb::ResolveServiceHandle(SC_HANDLE handle, fs::path& root, fs::path& dir, DWORD& access) {
  auto s = FindService(handle);
  if (!s) return false;
  root = s->root;
  dir = s->dir;
  access = s->access;
  return true;
}

namespace scm {

DWORD QueryConfig(SC_HANDLE service, ServiceConfig& config) {
  auto s = FindService(service);
  if (!s) return ERROR_INVALID_HANDLE;
  if ((s->access & SERVICE_QUERY_CONFIG) == 0) return ERROR_ACCESS_DENIED;
  return scmdb::ReadConfig(s->dir, config);
}

// Quotes group and are dropped; a backslash is an ordinary character. The text "/opt/my app/svc"
// -n "" gives three words: /opt/my app/svc, -n and an empty one. An unclosed quote runs to the
// end.
std::vector<WString> SplitBinaryPath(const WString& binaryPath) {
  std::vector<WString> words;
  WString word;
  bool inWord = false;
  bool quoted = false;
  for (WCHAR c : binaryPath) {
    if (c == u'"') {
      quoted = !quoted;
      // Set by the quote itself, so that a pair of quotes with nothing between them still counts
      // as a word.
      inWord = true;
    } else if (!quoted && (c == u' ' || c == u'\t')) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is emptied before the next word.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

DWORD EnumerateServices(std::vector<WString>& names) {
  names.clear();
  const fs::path database = scmdb::DatabaseDir(fs::absolute(statefiles::Root()));
  std::error_code ec;
  fs::directory_iterator it(database, ec);
  // A database that was not made yet means no services and is not an error.
  if (ec) return ec == std::errc::no_such_file_or_directory ? ERROR_SUCCESS : statefiles::Win32FromErrno(ec.value());
  for (const auto& entry : it) {
    scm::ServiceConfig config;
    // Directories without a readable configuration are skipped silently. Services marked for
    // deletion are still listed.
    if (entry.is_directory(ec) && scmdb::ReadConfig(entry.path(), config) == ERROR_SUCCESS) {
      names.push_back(config.name);
    }
  }
  // Directory order is unspecified; folding the case gives a stable order that ignores it.
  std::sort(names.begin(), names.end(),
            [](const WString& a, const WString& b) { return statefiles::FoldCase(a) < statefiles::FoldCase(b); });
  return ERROR_SUCCESS;
}

// Just builds the path: neither the service nor the file has to exist.
std::string OutputLogPath(LPCWSTR serviceName) {
  return (scmdb::ServiceDir(fs::absolute(statefiles::Root()), Str(serviceName)) / "output.log").string();
}

int ControlSignal() { return scmdb::ControlSignal(); }

// Returns string literals, so the caller frees nothing and an unknown state still yields text.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

}  // namespace scm
