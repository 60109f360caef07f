// The service database's records on disk and the liveness of service processes.
#include "platform/scm/service_control_db.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/files/statefiles.h"

namespace fs = std::filesystem;

namespace scmdb {

// Keeps each service in its own directory as two text files of key=value lines: "config" for the
// registration and "status" for the last published state. The readers and writers share one line
// format, so a key must be spelled the same on both sides. A stored status is only a claim by some
// process, so EffectiveStatus checks it against the process's start time in /proc before a caller
// relies on it. ReapIfDeleted joins both halves: it removes a service marked for deletion once its
// effective state is stopped.
int ControlSignal() { return SIGRTMIN + 2; }

fs::path DatabaseDir(const fs::path& root) { return root / "services"; }

fs::path ServiceDir(const fs::path& root, const WString& name) {
  return DatabaseDir(root) / statefiles::EncodeComponent(name);
}

// Lies beside the service directories, not inside one, so ReapIfDeleted can remove a whole service
// directory while it holds this lock.
fs::path LockFile(const fs::path& root) { return DatabaseDir(root) / ".lock"; }

// Lies inside the service's directory, so it disappears with the service, and locking it fails
// when that directory does not exist. The launch code reports such a failure as
// ERROR_SERVICE_DOES_NOT_EXIST.
fs::path LaunchLockFile(const fs::path& serviceDir) { return serviceDir / ".launch"; }

namespace {

using Fields = std::map<std::string, std::string>;

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '=' are
// skipped, and of two lines with the same key the later one wins.
Fields ParseFields(const std::string& text) {
  Fields fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    fields[line.substr(0, eq)] = statefiles::UnescapeLine(line.substr(eq + 1));
  }
  return fields;
}

// Values pass through EscapeLine because ParseFields reads line by line. Keys are written raw, so
// they must hold neither '=' nor a line break.
void Put(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += statefiles::EscapeLine(value);
  out += '\n';
}

void PutW(std::string& out, const char* key, const WString& value) { Put(out, key, statefiles::ToUtf8(value)); }

// A missing key and a value that does not start with a number both give 0, so a record that lacks
// a field still loads, with that field at zero.
std::uint64_t Number(const Fields& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  return std::strtoull(it->second.c_str(), nullptr, 10);
}

WString Text(const Fields& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? WString() : statefiles::FromUtf8(it->second);
}

// The inverse of ActionType; the two must stay in step because these words are what the config
// file stores. A type outside the four listed is stored as "none".
const char* ActionName(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_NONE:
      return "none";
    case SC_ACTION_RESTART:
      return "restart";
    case SC_ACTION_REBOOT:
      return "reboot";
    case SC_ACTION_RUN_COMMAND:
      return "run_command";
  }
  return "none";
}

// An unknown word becomes SC_ACTION_NONE, so the entry keeps its place in the list and later
// actions do not move up to an earlier failure.
SC_ACTION_TYPE ActionType(const std::string& name) {
  if (name == "restart") return SC_ACTION_RESTART;
  if (name == "reboot") return SC_ACTION_REBOOT;
  if (name == "run_command") return SC_ACTION_RUN_COMMAND;
  return SC_ACTION_NONE;
}

}  // namespace

DWORD ReadConfig(const fs::path& serviceDir, scm::ServiceConfig& config) {
  std::string text;
  DWORD rc = statefiles::ReadWholeFile(serviceDir / "config", text);
  // A missing file means that the service is not registered. Other read errors are passed on as
  // they are, and in both cases the caller's config is untouched.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  Fields f = ParseFields(text);
  // Clears what the caller passed in; the two lists below are filled with push_back and would
  // otherwise grow on a reused object.
  config = {};
  config.name = Text(f, "name");
  config.displayName = Text(f, "display_name");
  config.serviceType = static_cast<DWORD>(Number(f, "service_type"));
  config.startType = static_cast<DWORD>(Number(f, "start_type"));
  config.errorControl = static_cast<DWORD>(Number(f, "error_control"));
  config.binaryPath = Text(f, "binary_path");
  config.loadOrderGroup = Text(f, "load_order_group");
  {
    // Service names cannot hold "/", so it separates the dependencies.
    std::string deps = f["dependencies"];
    std::size_t pos = 0;
    // For "A/B", the first round finds the slash at 1 and takes "A", the second starts at 2, finds
    // none and takes "B" up to the end. Empty pieces are skipped, so an empty string gives no
    // dependencies.
    while (pos < deps.size()) {
      std::size_t end = deps.find('/', pos);
      if (end == std::string::npos) end = deps.size();
      if (end > pos) config.dependencies.push_back(statefiles::FromUtf8(deps.substr(pos, end - pos)));
      pos = end + 1;
    }
  }
  config.account = Text(f, "account");
  config.description = Text(f, "description");
  config.failureResetPeriod = static_cast<DWORD>(Number(f, "failure_reset_period"));
  config.failureRebootMessage = Text(f, "failure_reboot_message");
  config.failureCommand = Text(f, "failure_command");
  {
    // Entries are type/delay pairs separated by blanks: "restart/5000 none/0" gives a restart with
    // delay 5000, then no action. The order matters, as the host picks the entry by the number of
    // the failure. Words without a slash are ignored.
    std::istringstream in(f["failure_actions"]);
    std::string word;
    while (in >> word) {
      std::size_t slash = word.find('/');
      if (slash == std::string::npos) continue;
      config.failureActions.push_back({ActionType(word.substr(0, slash)),
                                       static_cast<DWORD>(std::strtoul(word.substr(slash + 1).c_str(), nullptr, 10))});
    }
  }
  config.markedForDelete = Number(f, "marked_for_delete") != 0;
  return ERROR_SUCCESS;
}

// Writes the whole record each time, so a caller that changes one field must first load the others
// with ReadConfig, or they are replaced by whatever its object holds.
DWORD WriteConfig(const fs::path& serviceDir, const scm::ServiceConfig& config) {
  std::string out;
  PutW(out, "name", config.name);
  PutW(out, "display_name", config.displayName);
  Put(out, "service_type", std::to_string(config.serviceType));
  Put(out, "start_type", std::to_string(config.startType));
  Put(out, "error_control", std::to_string(config.errorControl));
  PutW(out, "binary_path", config.binaryPath);
  PutW(out, "load_order_group", config.loadOrderGroup);
  std::string deps;
  for (const auto& d : config.dependencies) {
    if (!deps.empty()) deps += '/';
    deps += statefiles::ToUtf8(d);
  }
  Put(out, "dependencies", deps);
  PutW(out, "account", config.account);
  PutW(out, "description", config.description);
  Put(out, "failure_reset_period", std::to_string(config.failureResetPeriod));
  PutW(out, "failure_reboot_message", config.failureRebootMessage);
  PutW(out, "failure_command", config.failureCommand);
  std::string actions;
  for (const auto& a : config.failureActions) {
    if (!actions.empty()) actions += ' ';
    actions += ActionName(a.Type);
    actions += '/';
    actions += std::to_string(a.Delay);
  }
  Put(out, "failure_actions", actions);
  Put(out, "marked_for_delete", config.markedForDelete ? "1" : "0");
  // ReadConfig treats the presence of this file as the registration itself. Unlike WriteStatus,
  // the last argument is true here, since a registration has to last.
  return statefiles::WriteFileAtomic(serviceDir / "config", out, true);
}

// A missing, unreadable or stateless record gives nullopt, which EffectiveStatus turns into "never
// started".
std::optional<StatusRecord> ReadStatus(const fs::path& serviceDir) {
  std::string text;
  if (statefiles::ReadWholeFile(serviceDir / "status", text) != ERROR_SUCCESS) return std::nullopt;
  Fields f = ParseFields(text);
  if (f.find("state") == f.end()) return std::nullopt;
  StatusRecord r;
  r.status.dwServiceType = static_cast<DWORD>(Number(f, "service_type"));
  r.status.dwCurrentState = static_cast<DWORD>(Number(f, "state"));
  r.status.dwControlsAccepted = static_cast<DWORD>(Number(f, "controls_accepted"));
  r.status.dwWin32ExitCode = static_cast<DWORD>(Number(f, "win32_exit_code"));
  r.status.dwServiceSpecificExitCode = static_cast<DWORD>(Number(f, "service_exit_code"));
  r.status.dwCheckPoint = static_cast<DWORD>(Number(f, "checkpoint"));
  r.status.dwWaitHint = static_cast<DWORD>(Number(f, "wait_hint"));
  r.pid = static_cast<pid_t>(Number(f, "pid"));
  r.startTime = Number(f, "start_time");
  r.controlSeq = Number(f, "control_seq");
  r.connected = Number(f, "connected") != 0;
  return r;
}

DWORD WriteStatus(const fs::path& serviceDir, const StatusRecord& r) {
  std::string out;
  Put(out, "state", std::to_string(r.status.dwCurrentState));
  // For readers of the file only: ReadStatus ignores the name and takes the number under "state".
  Put(out, "state_name", scm::StateName(r.status.dwCurrentState));
  Put(out, "service_type", std::to_string(r.status.dwServiceType));
  Put(out, "controls_accepted", std::to_string(r.status.dwControlsAccepted));
  Put(out, "win32_exit_code", std::to_string(r.status.dwWin32ExitCode));
  Put(out, "service_exit_code", std::to_string(r.status.dwServiceSpecificExitCode));
  Put(out, "checkpoint", std::to_string(r.status.dwCheckPoint));
  Put(out, "wait_hint", std::to_string(r.status.dwWaitHint));
  Put(out, "pid", std::to_string(r.pid));
  Put(out, "start_time", std::to_string(r.startTime));
  Put(out, "control_seq", std::to_string(r.controlSeq));
  Put(out, "connected", r.connected ? "1" : "0");
  // A status is short-lived: atomic for readers, no need to wait for the disk.
  return statefiles::WriteFileAtomic(serviceDir / "status", out, false);
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  if (statefiles::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", text) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ..." where comm may hold blanks and parentheses.
  std::size_t close = text.rfind(')');
  // The text after the last ')' begins with a blank, so the fields start two characters on. A
  // record cut off before that cannot be parsed.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string state;
  in >> state;
  // A zombie or dead process still has a /proc entry but runs nothing any more, so it counts as
  // gone.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Field 3 is the state; the start time is field 22.
  std::string field;
  // The state was field 3, so nineteen more reads, 4 to 22, leave the start time in field.
  for (int i = 4; i <= 22; ++i) {
    if (!(in >> field)) return std::nullopt;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// The kernel reuses process ids, so the id alone proves nothing. Only the same id with the same
// start time is the process that was recorded.
bool ProcessAlive(const StatusRecord& record) {
  auto start = ProcessStartTime(record.pid);
  return start && *start == record.startTime;
}

// Starts from a stopped status with all else zero and fills in only what the record and the
// process bear out. Callers should judge a service by this and not by the raw record, which a
// crashed process leaves at its last state.
SERVICE_STATUS_PROCESS EffectiveStatus(const std::optional<StatusRecord>& record) {
  SERVICE_STATUS_PROCESS out{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
  if (!record) {
    out.dwWin32ExitCode = scm::ERROR_SERVICE_NEVER_STARTED_CODE;
    return out;
  }
  const SERVICE_STATUS& s = record->status;
  out.dwServiceType = s.dwServiceType;
  // A reported stop is taken without a look at the process, which may still be on its way out. The
  // dispatcher relies on this when it calls ReapIfDeleted from within the stopped service.
  if (s.dwCurrentState == SERVICE_STOPPED) {
    out.dwWin32ExitCode = s.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
    return out;
  }
  // The record says active but its process is gone, so it died without reporting a stop. The
  // result is stopped with ERROR_PROCESS_ABORTED; the file itself is not changed.
  if (!ProcessAlive(*record)) {
    out.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    return out;
  }
  out.dwCurrentState = s.dwCurrentState;
  out.dwControlsAccepted = s.dwControlsAccepted;
  out.dwWin32ExitCode = s.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.dwCheckPoint = s.dwCheckPoint;
  out.dwWaitHint = s.dwWaitHint;
  out.dwProcessId = static_cast<DWORD>(record->pid);
  return out;
}

// Returns true when the service's directory is gone, false when it stays or the lock failed. The
// mark and the state are both read under the database lock, so the decision and the removal belong
// together.
bool ReapIfDeleted(const fs::path& root, const fs::path& serviceDir) {
  statefiles::FileLock lock(LockFile(root), true);
  if (lock.Error() != ERROR_SUCCESS) return false;
  scm::ServiceConfig config;
  // Without a readable config the answer depends on the directory: if it no longer exists,
  // somebody else has already removed it, which counts as reaped.
  if (ReadConfig(serviceDir, config) != ERROR_SUCCESS) return !fs::exists(serviceDir);
  if (!config.markedForDelete) return false;
  if (EffectiveStatus(ReadStatus(serviceDir)).dwCurrentState != SERVICE_STOPPED) return false;
  std::error_code ec;
  fs::remove_all(serviceDir, ec);
  return !ec;
}

}  // namespace scmdb
