// Windows has no journal and no syslog: the event log is its system log.
#include <cerrno>

#include "platform/journal/journal.h"

namespace journal {

bool SocketExists(const char*) { return false; }

void OpenSyslog(const char*) {}

int SendSyslog(int, const char*) { return ENOSYS; }

int SendJournal(std::span<const std::string>) { return ENOSYS; }

}  // namespace journal
