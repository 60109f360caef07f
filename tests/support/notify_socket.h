// A datagram socket like systemd's notification socket (NOTIFY_SOCKET), bound
// at a path, that collects the messages a service sends to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // Receives until one of the messages so far contains wanted (true), or the deadline.
  bool ReceiveUntil(const std::string& wanted, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<std::string>& Messages() const { return messages_; }
  bool Received(const std::string& message) const;

 private:
  int fd_ = -1;
  std::vector<std::string> messages_;
};

}  // namespace testsupport
