// The system logs of Linux: the systemd journal and syslog(3). Windows has
// neither: there nothing exists and every send fails with ENOSYS, so a caller
// is the same code on both and counts what it could not deliver.
#pragma once

#include <span>
#include <string>

namespace journal {

// The syslog priorities, which the journal's PRIORITY field uses too.
inline constexpr int PRIORITY_ERROR = 3;
inline constexpr int PRIORITY_WARNING = 4;
inline constexpr int PRIORITY_INFO = 6;

// Whether anything exists at path (a log's socket). Whether something listens
// there is seen only by sending.
bool SocketExists(const char* path);

// Opens syslog for facility daemon: each line tagged with ident and the
// process id, the connection made now. syslog keeps the pointer, so ident must
// live as long as the process.
void OpenSyslog(const char* ident);

// Sends one line to syslog (facility daemon) at priority. 0, or the errno
// value why not: syslog tells nothing of a failed send, so only a system
// without syslog fails.
int SendSyslog(int priority, const char* line);

// Sends one journal entry of "NAME=value" fields (a value may hold any bytes,
// a new line too). 0, or the errno value why not. A journal whose socket is
// missing drops the entry and still answers 0.
int SendJournal(std::span<const std::string> fields);

}  // namespace journal
