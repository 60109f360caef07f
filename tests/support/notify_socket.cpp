/*
 * Binds a Unix datagram socket at a path and stores what arrives, one string per datagram.
 * ReceiveUntil does the receiving, in short waits, and Received searches what has been stored so
 * far, so a message shows up there once some ReceiveUntil call has taken it in. A failed setup
 * leaves fd_ at -1, which Ok reports.
 */
#include "tests/support/notify_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testsupport {

NotifySocket::NotifySocket(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Each receive waits at most 100 ms, so that a deadline is checked often.
  timeval tv{0, 100000};
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifySocket::ReceiveUntil(const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Stored messages are searched before waiting, so one that came in during an earlier wait is
    // found at once.
    for (const auto& m : messages_) {
      if (m.find(wanted) != std::string::npos) return true;
    }
    if (fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    char buffer[1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A receive that times out returns -1 and adds nothing; the loop then looks at the deadline
    // again.
    if (n > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(n));
  }
}

bool NotifySocket::Received(const std::string& message) const {
  return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
}

}  // namespace testsupport
