// Internals of the service database shared by the admin side, the dispatcher
// and the service host: the records on disk, the liveness test of a recorded
// process and the signal that carries controls. Not for use outside platform/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/scm/service_control.h"

namespace scmdb {

constexpr DWORD ERROR_INVALID_LEVEL_CODE = 124;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE_CODE = 1083;

// The signal that carries a control code (its value) to the service process.
int ControlSignal();

// The live status as published: the SERVICE_STATUS fields and who published it.
struct StatusRecord {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  pid_t pid = 0;
  std::uint64_t startTime = 0;   // the process's start time in clock ticks since boot
  std::uint64_t controlSeq = 0;  // controls the service has taken so far
  bool connected = false;        // published by the dispatcher itself
};

std::filesystem::path DatabaseDir(const std::filesystem::path& root);
std::filesystem::path ServiceDir(const std::filesystem::path& root, const WString& name);
// The lock that serialises changes of the whole database.
std::filesystem::path LockFile(const std::filesystem::path& root);
// The lock held while a service process is being launched.
std::filesystem::path LaunchLockFile(const std::filesystem::path& serviceDir);

// 0, ERROR_SERVICE_DOES_NOT_EXIST when the service has no config, or another code.
DWORD ReadConfig(const std::filesystem::path& serviceDir, scm::ServiceConfig& config);
DWORD WriteConfig(const std::filesystem::path& serviceDir, const scm::ServiceConfig& config);

// nullopt when nothing was ever published.
std::optional<StatusRecord> ReadStatus(const std::filesystem::path& serviceDir);
DWORD WriteStatus(const std::filesystem::path& serviceDir, const StatusRecord& record);

// The start time of a process that is alive (not a zombie); nullopt otherwise.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);
// Whether the record's process is the one alive now.
bool ProcessAlive(const StatusRecord& record);

// The status to show: a record whose process has gone without reporting
// SERVICE_STOPPED is stopped with ERROR_PROCESS_ABORTED; no record at all is
// stopped with ERROR_SERVICE_NEVER_STARTED. Process id 0 unless alive.
SERVICE_STATUS_PROCESS EffectiveStatus(const std::optional<StatusRecord>& record);

// The service behind an admin handle; false when it is not an open service handle.
bool ResolveServiceHandle(SC_HANDLE handle, std::filesystem::path& root, std::filesystem::path& dir, DWORD& access);

// Removes a service marked for delete once it does not run any more.
// Returns true when the directory is gone.
bool ReapIfDeleted(const std::filesystem::path& root, const std::filesystem::path& serviceDir);

}  // namespace scmdb
