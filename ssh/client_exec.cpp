// Running one command on an exec channel of a non-blocking session. Every step
// that would block waits on the socket (select, at most the wait seconds) and
// tries again, within its own budget of waits.
#include "ssh/client_exec.h"

#include <cstring>

#include "logging/diaglog.h"
#include "ssh/last_error.h"
#include "ssh/log_text.h"
#include "ssh/session_wait.h"

namespace ssh {

WINSOCK_USING_DECLARATIONS;

namespace {

// Takes what standard error holds without waiting, keeping its first line
// (the rest is read only so that it does not hold the channel's window).
void DrainStderr(LIBSSH2_CHANNEL* channel, std::string& firstLine, bool& lineDone) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = libssh2_channel_read_stderr(channel, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n && !lineDone; ++i) {
      if (buffer[i] == '\n' || firstLine.size() >= CCommand::STDERR_LINE_LIMIT) {
        lineDone = true;
      } else {
        firstLine.push_back(buffer[i]);
      }
    }
  }
}

int WaitOnSocket(SOCKET socket, LIBSSH2_SESSION* session, const std::int64_t* waitSeconds) {
  return WaitForSession(socket, session, (waitSeconds != nullptr ? *waitSeconds : 0) * 1000000);
}

}  // namespace

CClientExec::CClientExec(std::string command) : CCommand(std::move(command), {}, {}, {}) {}

CClientExec::CClientExec(std::string command, const std::vector<std::string>& whiteFilters,
                         const std::vector<std::string>& blackFilters, OptionMap options)
    : CCommand(std::move(command), whiteFilters, blackFilters, std::move(options)) {}

void CClientExec::WaitSocket(SOCKET socket, LIBSSH2_SESSION* session, const std::int64_t* waitSeconds) {
  WaitOnSocket(socket, session, waitSeconds);
}

std::int32_t CClientExec::Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                               const std::int64_t* waitSeconds) {
  // 1. A run starts clean.
  output_.clear();
  exitStatus_ = 0;
  exitSignal_.clear();
  stderrFirstLine_.clear();
  if (channel_ != nullptr) CloseChannel();

  // 2. Open the channel.
  LogTrace("libssh2_channel_open_session call start.");
  std::int32_t waits = 0;
  channel_ = libssh2_channel_open_ex(session, "session", 7, CHANNEL_WINDOW_SIZE, CHANNEL_PACKET_SIZE, nullptr, 0);
  while (channel_ == nullptr && libssh2_session_last_error(session, nullptr, nullptr, 0) == LIBSSH2_ERROR_EAGAIN &&
         waits < waitCount) {
    WaitSocket(socket, session, waitSeconds);
    ++waits;
    channel_ = libssh2_channel_open_ex(session, "session", 7, CHANNEL_WINDOW_SIZE, CHANNEL_PACKET_SIZE, nullptr, 0);
  }
  if (channel_ == nullptr) {
    const LastError e = ReadLastError(session, LIBSSH2_ERROR_CHANNEL_FAILURE);
    LogError(FormatLogText("libssh2_channel_open_session error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }

  // 3. The exec request.
  LogTrace("libssh2_channel_exec call start.");
  waits = 0;
  int rc;
  while ((rc = libssh2_channel_process_startup(channel_, "exec", 4, command_.data(),
                                               static_cast<unsigned int>(command_.size()))) == LIBSSH2_ERROR_EAGAIN &&
         waits < waitCount) {
    WaitSocket(socket, session, waitSeconds);
    ++waits;
  }
  if (rc != 0) {
    const LastError e = ReadLastError(session, rc);
    CloseChannel();
    LogError(FormatLogText("libssh2_channel_exec error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }

  // 4. Read standard output until the stream ends. Only waits that end
  // without anything arriving count against the budget: a wait that data
  // ended at once is no sign of a stalled command, and counting those would
  // cut a long output that is still flowing.
  std::string bytes;
  std::string errorLine;
  bool errorLineDone = false;
  if (waitCount > 0) {
    char buffer[READ_BLOCK_SIZE];
    std::int32_t idleWaits = 0;
    for (;;) {
      std::memset(buffer, 0, sizeof buffer);
      LogTrace("libssh2_channel_read call start.");
      const ssize_t n = libssh2_channel_read_ex(channel_, 0, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      DrainStderr(channel_, errorLine, errorLineDone);
      if (n == LIBSSH2_ERROR_EAGAIN) {
        if (WaitOnSocket(socket, session, waitSeconds) <= 0 && ++idleWaits >= waitCount) break;
        continue;
      }
      break;  // end of the stream, or an error
    }
  }

  // 5. Close the channel.
  LogTrace("libssh2_channel_close call start.");
  waits = 0;
  while ((rc = libssh2_channel_close(channel_)) == LIBSSH2_ERROR_EAGAIN && waits < waitCount) {
    WaitSocket(socket, session, waitSeconds);
    ++waits;
  }

  // 6. Exit status and output only from a channel that closed properly.
  if (rc != 0) {
    LogTrace(FormatLogText("libssh2_channel_close Exit: %d", exitStatus_));
  } else {
    exitStatus_ = libssh2_channel_get_exit_status(channel_);
    char* signal = nullptr;
    std::size_t signalLength = 0;
    libssh2_channel_get_exit_signal(channel_, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
    output_ = std::move(bytes);
    if (!errorLine.empty() && errorLine.back() == '\r') errorLine.pop_back();
    stderrFirstLine_ = std::move(errorLine);
    // Only built when it is written: a copy of a large output costs as much as its transfer.
    if (IsLogLevelEnabled(1)) LogDebug("recv data\n" + output_);
    if (signal != nullptr) {
      exitSignal_.assign(signal, signalLength);
      libssh2_free(session, signal);
      LogError(FormatLogText("Got signal: %s", exitSignal_.c_str()));
    } else {
      LogTrace(FormatLogText("libssh2_channel_close Exit: %d", exitStatus_));
    }
  }

  // 7.
  CloseChannel();
  return 0;
}

}  // namespace ssh
