// Runs one command on an exec channel of a logged-in session: open, exec
// request, read of standard output until the stream ends, close, exit status.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/winsock.h"
#include "ssh/command.h"

namespace ssh {

class CClientExec : public CCommand {
 public:
  static constexpr std::size_t READ_BLOCK_SIZE = 16384;
  static constexpr unsigned int CHANNEL_WINDOW_SIZE = 2 * 1024 * 1024;
  static constexpr unsigned int CHANNEL_PACKET_SIZE = 32768;

  // A command with no filters and no options.
  explicit CClientExec(std::string command);
  CClientExec(std::string command, const std::vector<std::string>& whiteFilters,
              const std::vector<std::string>& blackFilters, OptionMap options);

  std::int32_t Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                    const std::int64_t* waitSeconds) override;

 protected:
  // Waits on the socket, at most waitSeconds, in the directions the session is blocked in.
  static void WaitSocket(SOCKET socket, LIBSSH2_SESSION* session, const std::int64_t* waitSeconds);
};

}  // namespace ssh
