// The floor of a poll: a plain libssh2 client with TCP_NODELAY that connects,
// logs in with a password, runs "exit" and "readlog -a" on two channels,
// throws the output away and disconnects. Nothing of the project is linked:
// this is what the wire and the SSH library cost on their own, the baseline
// the whole-run script divides by.
//
// usage: bench_ssh_floor --port PORT [--host H] [--user U] [--password P] [--polls N]
// Prints one line: polls, bytes of the last table, median and minimum wall ms
// per poll, the process's CPU ms per poll (user + system, all polls / N) and
// its peak resident memory.
#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/poll_options.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::CpuMs;

// Blocks until the socket is ready in the direction libssh2 asks for.
void WaitSocket(int fd, LIBSSH2_SESSION* session) {
  const int dir = libssh2_session_block_directions(session);
  pollfd p{fd, 0, 0};
  if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
  if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
  ::poll(&p, 1, 10000);
}

// Runs one command and returns the number of bytes of its standard output, or -1.
long Run(int fd, LIBSSH2_SESSION* session, const char* command) {
  LIBSSH2_CHANNEL* channel;
  while ((channel = libssh2_channel_open_session(session)) == nullptr &&
         libssh2_session_last_error(session, nullptr, nullptr, 0) == LIBSSH2_ERROR_EAGAIN) {
    WaitSocket(fd, session);
  }
  if (!channel) return -1;
  int rc;
  while ((rc = libssh2_channel_exec(channel, command)) == LIBSSH2_ERROR_EAGAIN) WaitSocket(fd, session);
  if (rc != 0) return -1;
  static char buffer[65536];
  long bytes = 0;
  for (;;) {
    const ssize_t n = libssh2_channel_read(channel, buffer, sizeof buffer);
    if (n > 0) {
      bytes += n;
    } else if (n == LIBSSH2_ERROR_EAGAIN) {
      WaitSocket(fd, session);
    } else if (n == 0 && libssh2_channel_eof(channel)) {
      break;
    } else if (n < 0) {
      return -1;
    }
  }
  while (libssh2_channel_close(channel) == LIBSSH2_ERROR_EAGAIN) WaitSocket(fd, session);
  libssh2_channel_free(channel);
  return bytes;
}

long Poll(const std::string& host, int port, const std::string& user, const std::string& password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  long bytes = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    LIBSSH2_SESSION* session = libssh2_session_init();
    libssh2_session_set_blocking(session, 0);
    int rc;
    while ((rc = libssh2_session_handshake(session, fd)) == LIBSSH2_ERROR_EAGAIN) WaitSocket(fd, session);
    if (rc == 0) {
      while ((rc = libssh2_userauth_password(session, user.c_str(), password.c_str())) == LIBSSH2_ERROR_EAGAIN) {
        WaitSocket(fd, session);
      }
    }
    if (rc == 0 && Run(fd, session, "exit") >= 0) bytes = Run(fd, session, "readlog -a");
    while (libssh2_session_disconnect(session, "done") == LIBSSH2_ERROR_EAGAIN) WaitSocket(fd, session);
    libssh2_session_free(session);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  bench::PollOptions options;
  if (!bench::ParsePollOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_ssh_floor --port PORT [--host H] [--user U] [--password P] [--polls N]\n");
    return 2;
  }
  const std::string& host = options.host;
  const std::string& user = options.user;
  const std::string& password = options.password;
  const int port = options.port;
  const int polls = options.polls;
  if (libssh2_init(0) != 0) return 1;
  std::vector<double> wall;
  long bytes = 0;
  const double cpu0 = CpuMs();
  for (int i = 0; i < polls; ++i) {
    const auto start = Clock::now();
    bytes = Poll(host, port, user, password);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (bytes <= 0) {
      std::fprintf(stderr, "bench_ssh_floor: the poll failed\n");
      return 1;
    }
  }
  const double cpu = (CpuMs() - cpu0) / polls;
  std::sort(wall.begin(), wall.end());
  std::printf("floor    polls=%d table_bytes=%ld ms_per_poll(median)=%.1f min=%.1f cpu_ms_per_poll=%.1f peak_kb=%ld\n",
              polls, bytes, wall[wall.size() / 2], wall.front(), cpu, bench::PeakKb());
  libssh2_exit();
  return 0;
}
