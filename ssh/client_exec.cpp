// Running one command on an exec channel of a non-blocking session. Every step
// that would block waits on the socket (at most the wait seconds at a time)
// and tries again; the whole run shares one deadline, so a controller that
// keeps trickling data cannot hold it for ever, and a stop request ends every
// wait at once.
#include "ssh/client_exec.h"

#include <algorithm>
#include <cstring>

#include "logging/diaglog.h"
#include "ssh/last_error.h"
#include "ssh/log_text.h"
#include "ssh/read_guard.h"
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

constexpr const char* NOT_USED = ": the output is not used";

}  // namespace

CClientExec::CClientExec(std::string command) : CCommand(std::move(command), {}, {}, {}) {}

CClientExec::CClientExec(std::string command, const std::vector<std::string>& whiteFilters,
                         const std::vector<std::string>& blackFilters, OptionMap options)
    : CCommand(std::move(command), whiteFilters, blackFilters, std::move(options)) {}

void CClientExec::WaitSocket(SOCKET socket, LIBSSH2_SESSION* session, const std::int64_t* waitSeconds) {
  WaitOnSocket(socket, session, waitSeconds);
}

// What every step of a run shares: the socket and session, the deadline of
// the whole run, the wait on the socket and the failure that ends the run.
class CClientExec::Run {
 public:
  enum class Waited { Again, Late, Stopped };

  Run(CClientExec& exec, SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
      const std::int64_t* waitSeconds)
      : socket(socket),
        session(session),
        waitLength(waitSeconds != nullptr && *waitSeconds > 0 ? *waitSeconds : 0),
        budgetSeconds(waitCount > 0 ? static_cast<std::int64_t>(waitCount) * waitLength : 0),
        deadline(std::chrono::seconds(budgetSeconds)),
        guarded(session, deadline, exec.stop_),
        stopped("the service is stopping, " + exec.command_ + " was cut short"),
        exec_(exec) {}

  Waited Wait() const {
    if (deadline.Passed()) return Waited::Late;
    if (WaitForSession(socket, session, deadline.LeftMicroseconds(waitLength * 1000000), exec_.stop_) == WAIT_STOPPED) {
      return Waited::Stopped;
    }
    return Waited::Again;
  }

  // A failed run: the reason becomes the session's last error, nothing of
  // the output is kept.
  std::int32_t Fail(const char* step, std::int32_t code, const std::string& why) const {
    // The channel goes first: freeing it may record an error of its own.
    exec_.CloseChannel();
    exec_.output_.clear();
    libssh2_session_set_last_error(session, code, why.c_str());
    // A stop is no failure: said at info.
    if (code == ERROR_STOPPED) {
      LogInfo(FormatLogText("%s stopped. message=%s", step, why.c_str()));
    } else {
      LogError(FormatLogText("%s error. code=%d, message=%s", step, code, why.c_str()));
    }
    return code;
  }

  const SOCKET socket;
  LIBSSH2_SESSION* const session;
  const std::int64_t waitLength;
  const std::int64_t budgetSeconds;
  const CDeadline deadline;
  // The session's receive ends a read that the peer would keep going (a
  // stream of packets that are no answer) at the deadline or a stop.
  const CGuardedStep guarded;
  const std::string stopped;

 private:
  CClientExec& exec_;
};

std::int32_t CClientExec::Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                               const std::int64_t* waitSeconds) {
  // A run starts clean.
  output_.clear();
  exitStatus_ = 0;
  exitSignal_.clear();
  stderrFirstLine_.clear();
  if (channel_ != nullptr) CloseChannel();

  Run run(*this, socket, session, waitCount, waitSeconds);
  if (const std::int32_t rc = OpenChannel(run); rc != 0) return rc;
  if (const std::int32_t rc = StartCommand(run); rc != 0) return rc;
  std::string bytes, errorLine;
  if (const std::int32_t rc = ReadOutput(run, bytes, errorLine); rc != 0) return rc;
  if (const std::int32_t rc = CloseChannelAtTheEnd(run); rc != 0) return rc;
  TakeResult(session, std::move(bytes), std::move(errorLine));
  CloseChannel();
  return 0;
}

std::int32_t CClientExec::OpenChannel(Run& run) {
  LogTrace("libssh2_channel_open_session call start.");
  channel_ = libssh2_channel_open_ex(run.session, "session", 7, CHANNEL_WINDOW_SIZE, CHANNEL_PACKET_SIZE, nullptr, 0);
  while (channel_ == nullptr && libssh2_session_last_error(run.session, nullptr, nullptr, 0) == LIBSSH2_ERROR_EAGAIN) {
    const Run::Waited w = run.Wait();
    if (w == Run::Waited::Late) break;
    if (w == Run::Waited::Stopped) return run.Fail("libssh2_channel_open_session", ERROR_STOPPED, run.stopped);
    channel_ = libssh2_channel_open_ex(run.session, "session", 7, CHANNEL_WINDOW_SIZE, CHANNEL_PACKET_SIZE, nullptr, 0);
  }
  if (channel_ == nullptr) {
    const LastError e = ReadLastError(run.session, LIBSSH2_ERROR_CHANNEL_FAILURE);
    LogError(FormatLogText("libssh2_channel_open_session error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }
  return 0;
}

std::int32_t CClientExec::StartCommand(Run& run) {
  LogTrace("libssh2_channel_exec call start.");
  int rc;
  while ((rc = libssh2_channel_process_startup(channel_, "exec", 4, command_.data(),
                                               static_cast<unsigned int>(command_.size()))) == LIBSSH2_ERROR_EAGAIN) {
    const Run::Waited w = run.Wait();
    if (w == Run::Waited::Late) break;
    if (w == Run::Waited::Stopped) return run.Fail("libssh2_channel_exec", ERROR_STOPPED, run.stopped);
  }
  if (rc != 0) {
    const LastError e = ReadLastError(run.session, rc);
    CloseChannel();
    LogError(FormatLogText("libssh2_channel_exec error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }
  return 0;
}

// Standard output until the stream ends; standard error is read alongside
// (its first bytes kept for the log), as unread it would hold the channel's
// window and stall standard output.
std::int32_t CClientExec::ReadOutput(Run& run, std::string& bytes, std::string& errorLine) {
  std::size_t total = 0;  // read so far, kept or not
  bool keeping = true;
  const bool askNeeded = !IsLogLevelEnabled(1);
  bool errorLineDone = false;
  char buffer[READ_BLOCK_SIZE];
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    LogTrace("libssh2_channel_read call start.");
    const ssize_t n = libssh2_channel_read_ex(channel_, 0, buffer, sizeof buffer);
    DrainStderr(channel_, errorLine, errorLineDone);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (got > maxOutputBytes_ - std::min(maxOutputBytes_, total)) {
        return run.Fail("libssh2_channel_read", ERROR_OUTPUT_TOO_LARGE,
                        "the output of " + command_ + " is larger than the limit of " +
                            std::to_string(maxOutputBytes_) + " bytes" + NOT_USED);
      }
      total += got;
      if (!keeping) continue;
      if (bytes.size() + got > bytes.capacity()) {
        // Grown by doubling while small, then by steps, up to the limit and
        // never past it: a growth holds the old buffer beside the new one,
        // and with steps both together stay within twice what was read
        // and one step (doubling would come near three times).
        const std::size_t grown = std::min(bytes.capacity() * 2, bytes.capacity() + OUTPUT_GROWTH_STEP);
        bytes.reserve(std::min(maxOutputBytes_,
                               std::max({grown, bytes.size() + got, static_cast<std::size_t>(READ_BLOCK_SIZE * 4)})));
      }
      const std::size_t from = bytes.size();
      bytes.append(buffer, got);
      if (askNeeded) {
        const std::size_t needed = NeededOutput(bytes, from);
        if (needed < bytes.size()) {
          bytes.resize(needed);
          bytes.shrink_to_fit();
          keeping = false;
        }
      }
      continue;
    }
    if (n == LIBSSH2_ERROR_EAGAIN) {
      const Run::Waited w = run.Wait();
      if (w == Run::Waited::Stopped) return run.Fail("libssh2_channel_read", ERROR_STOPPED, run.stopped);
      if (w == Run::Waited::Late) {
        return run.Fail("libssh2_channel_read", ERROR_OUTPUT_INCOMPLETE,
                        "the output of " + command_ + " did not end within " + std::to_string(run.budgetSeconds) +
                            " s (" + std::to_string(total) + " bytes read)" + NOT_USED);
      }
      continue;
    }
    if (n == 0 && libssh2_channel_eof(channel_) == 1) return 0;  // the end of the stream
    const LastError e = ReadLastError(run.session, n < 0 ? static_cast<int>(n) : LIBSSH2_ERROR_CHANNEL_CLOSED);
    return run.Fail("libssh2_channel_read", e.code,
                    "the output of " + command_ + " broke off after " + std::to_string(total) + " bytes (" + e.text +
                        ")" + NOT_USED);
  }
}

// Only a channel that closed has told all it had to.
std::int32_t CClientExec::CloseChannelAtTheEnd(Run& run) {
  LogTrace("libssh2_channel_close call start.");
  int rc;
  while ((rc = libssh2_channel_close(channel_)) == LIBSSH2_ERROR_EAGAIN) {
    const Run::Waited w = run.Wait();
    if (w == Run::Waited::Stopped) return run.Fail("libssh2_channel_close", ERROR_STOPPED, run.stopped);
    if (w == Run::Waited::Late) {
      return run.Fail("libssh2_channel_close", LIBSSH2_ERROR_TIMEOUT,
                      "the channel of " + command_ + " was not closed within " + std::to_string(run.budgetSeconds) +
                          " s" + NOT_USED);
    }
  }
  if (rc != 0) {
    const LastError e = ReadLastError(run.session, rc);
    return run.Fail("libssh2_channel_close", e.code,
                    "the channel of " + command_ + " could not be closed (" + e.text + ")" + NOT_USED);
  }
  return 0;
}

// The exit status and signal, the first line of standard error and the output.
void CClientExec::TakeResult(LIBSSH2_SESSION* session, std::string bytes, std::string errorLine) {
  exitStatus_ = libssh2_channel_get_exit_status(channel_);
  char* signal = nullptr;
  std::size_t signalLength = 0;
  libssh2_channel_get_exit_signal(channel_, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
  if (!errorLine.empty() && errorLine.back() == '\r') errorLine.pop_back();
  // The peer's texts go on into log lines and event texts: no line break of
  // theirs may start a line there.
  stderrFirstLine_ = PeerText(errorLine);
  // A signal or an exit status other than 0 is the command's own failure,
  // which the controller command judges (its output is then not used).
  output_ = std::move(bytes);
  // Only built when it is written: a copy of a large output costs as much as its transfer.
  // One line, its line ends shown escaped, so that nothing in the output can
  // pass for a line of the log.
  if (IsLogLevelEnabled(1)) LogDebug("recv data: " + PeerText(output_));
  if (signal != nullptr) {
    exitSignal_ = PeerText(std::string_view(signal, signalLength));
    libssh2_free(session, signal);
    LogError(FormatLogText("Got signal: %s", exitSignal_.c_str()));
  } else {
    LogTrace(FormatLogText("libssh2_channel_close Exit: %d", exitStatus_));
  }
}

}  // namespace ssh
