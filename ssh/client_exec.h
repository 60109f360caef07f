// Runs one command on an exec channel of a logged-in session: open, exec
// request, read of standard output until the stream ends, close, exit status.
// Only a run that read its output to the end of the stream and closed its
// channel keeps the output; every other run is a failure that says why.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/threads.h"
#include "platform/net/winsock.h"
#include "ssh/command.h"

namespace ssh {

class CClientExec : public CCommand {
 public:
  static constexpr std::size_t READ_BLOCK_SIZE = 16384;
  // How much the output's buffer grows at most at a time.
  static constexpr std::size_t OUTPUT_GROWTH_STEP = 16 * 1024 * 1024;
  static constexpr unsigned int CHANNEL_WINDOW_SIZE = 2 * 1024 * 1024;
  static constexpr unsigned int CHANNEL_PACKET_SIZE = 32768;
  static constexpr std::size_t DEFAULT_MAX_OUTPUT_BYTES = 64u * 1024 * 1024;

  // A command with no filters and no options.
  explicit CClientExec(std::string command);
  CClientExec(std::string command, const std::vector<std::string>& whiteFilters,
              const std::vector<std::string>& blackFilters, OptionMap options);

  // 0 when the output was read to its end and the channel closed; otherwise
  // the failed step's libssh2 code, LIBSSH2_ERROR_TIMEOUT for a deadline that
  // passed, or ERROR_STOPPED, ERROR_OUTPUT_TOO_LARGE, ERROR_OUTPUT_INCOMPLETE,
  // with the reason as the session's last error text. A
  // failed run leaves no output. The whole run, from the open to the close,
  // ends within waitCount * *waitSeconds seconds; no single wait is longer
  // than *waitSeconds.
  std::int32_t Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                    const std::int64_t* waitSeconds) override;

  // Every wait of a run also ends when this request is set (null: none).
  void SetStopRequest(const CStopRequest* stop) { stop_ = stop; }
  // The most standard output a run takes; more fails the run.
  void SetMaxOutputBytes(std::size_t bytes) { maxOutputBytes_ = bytes; }
  std::size_t GetMaxOutputBytes() const { return maxOutputBytes_; }

 protected:
  // Whether the stop request is set: for work on the output that may be long
  // (filters over many records), checked between its pieces.
  bool StopRequested() const { return stop_ != nullptr && stop_->IsSet(); }
  // How many bytes of the output read so far the command needs; from is where
  // the bytes new since the last call begin (0: the first call of a run).
  // Bytes past the answer are still read to the end and count against the
  // limit, but are not kept: a command that needs only the start of a large
  // output does not hold the rest. Not asked when the debug level would log
  // the whole output. Default: all of it.
  virtual std::size_t NeededOutput(std::string_view output, std::size_t from) {
    (void)from;
    return output.size();
  }
  // Waits on the socket, at most waitSeconds, in the directions the session is blocked in.
  static void WaitSocket(SOCKET socket, LIBSSH2_SESSION* session, const std::int64_t* waitSeconds);

 private:
  // One run's shared deadline, its waits and its failures (client_exec.cpp).
  class Run;
  // The steps of Exec, each 0 or the failed step's code.
  std::int32_t OpenChannel(Run& run);
  std::int32_t StartCommand(Run& run);
  std::int32_t ReadOutput(Run& run, std::string& bytes, std::string& errorLine);
  std::int32_t CloseChannelAtTheEnd(Run& run);
  void TakeResult(LIBSSH2_SESSION* session, std::string bytes, std::string errorLine);

  const CStopRequest* stop_ = nullptr;
  std::size_t maxOutputBytes_ = DEFAULT_MAX_OUTPUT_BYTES;
};

}  // namespace ssh
