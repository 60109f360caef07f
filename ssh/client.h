// The SSH client: one TCP connection and one SSH session (libssh2, non-blocking)
// to the management controller, with password login and a host key checked
// against an OpenSSH known-hosts file. One client serves one poll cycle.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <string>

#include "platform/core/types.h"
#include "platform/net/winsock.h"
#include "ssh/ssh_base.h"

namespace ssh {

class CClient : public CSSHBase {
 public:
  static constexpr std::int32_t DEFAULT_RETRY_LIMIT = 30000;
  static constexpr std::uint64_t DEFAULT_RETRY_INTERVAL = 10;  // milliseconds

  // Result of Login when the host key is not trusted (known-hosts file
  // missing, host not listed, or listed with another key): no password was
  // sent, and GetLastErrorText says which of the three it was.
  static constexpr std::int32_t HOSTKEY_NOT_TRUSTED = LIBSSH2_ERROR_KNOWN_HOSTS;

  // knownHostsPath: the OpenSSH known-hosts file that holds the controller's
  // trusted host key (conf/known_hosts in the installed layout).
  explicit CClient(WString knownHostsPath, std::int32_t retryLimit = DEFAULT_RETRY_LIMIT,
                   std::uint64_t retryInterval = DEFAULT_RETRY_INTERVAL);
  ~CClient() override;

  // 0, or the Winsock code of the failed step.
  std::int32_t Connect(const std::string& host, std::uint16_t port);
  // 0, or the (negative) libssh2 code of the failed step, or HOSTKEY_NOT_TRUSTED. The password is used in place and not
  // copied.
  std::int32_t Login(const std::string& user, const std::string& password);
  // The session's last error message; empty without a session or error.
  std::string GetLastErrorText() const;
  // Disconnects and frees the session, shuts down and closes the socket. Safe to repeat.
  void Shutdown();

  SOCKET GetSocket() const { return socket_; }
  LIBSSH2_SESSION* GetSession() const { return session_; }
  std::int32_t GetRetryLimit() const { return retryLimit_; }
  std::uint64_t GetRetryInterval() const { return retryInterval_; }
  const WString& GetKnownHostsPath() const { return knownHostsPath_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  LIBSSH2_SESSION* session_ = nullptr;
  std::int32_t retryLimit_;
  std::uint64_t retryInterval_;
  WString knownHostsPath_;
  // What Connect was given; the host key is looked up under it.
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace ssh
