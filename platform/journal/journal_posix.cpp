// The journal through libsystemd, syslog through the C library.
#include <sys/uio.h>
#include <syslog.h>
// Without it every entry would carry CODE_FILE, CODE_LINE and CODE_FUNC of
// this file: the build machine's source path, which tells the reader nothing.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <vector>

#include "platform/journal/journal.h"

namespace journal {

static_assert(PRIORITY_ERROR == LOG_ERR && PRIORITY_WARNING == LOG_WARNING && PRIORITY_INFO == LOG_INFO);

bool SocketExists(const char* path) { return access(path, F_OK) == 0; }

void OpenSyslog(const char* ident) { openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

int SendSyslog(int priority, const char* line) {
  syslog(LOG_DAEMON | priority, "%s", line);
  return 0;
}

int SendJournal(std::span<const std::string> fields) {
  std::vector<iovec> iov(fields.size());
  // The library only reads through iov_base.
  for (std::size_t i = 0; i < fields.size(); ++i) iov[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
  const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
  return rc < 0 ? -rc : 0;
}

}  // namespace journal
