// One client connection of the stand-in: handshake, password login, and exec
// channels, each answered by the command interface.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <string>

#include "options.h"

namespace sim {

// Writes one line of the record of what the stand-in saw to standard error.
void Record(int sessionId, const std::string& text);

// Serves one connection that `bind` accepted into `session` until the client
// leaves or `stop` is set; frees the session, which closes its socket.
void ServeConnection(const Options& options, ssh_session session, int sessionId, const std::atomic<bool>& stop);

// Sends the lines of options.bannerLines before the version line: false when
// the client left, or (for an endless banner) once it has or the stand-in
// stops, fd then closed.
bool SendBanner(const Options& options, int fd, int sessionId, const std::atomic<bool>& stop);

// Holds a connection without answering (a handshake that never completes)
// until the client leaves or `stop` is set; closes fd.
void HoldConnection(int fd, int sessionId, const std::atomic<bool>& stop);

}  // namespace sim
