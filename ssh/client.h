// The SSH client: one TCP connection and one SSH session (libssh2, non-blocking)
// to the management controller, with password login and a host key checked
// against an OpenSSH known-hosts file. One client serves one poll cycle.
#pragma once

#include <libssh2.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "conf/ssh_methods.h"

#include "platform/core/threads.h"
#include "platform/core/types.h"
#include "platform/net/winsock.h"
#include "ssh/read_guard.h"
#include "ssh/session_heap.h"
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

  // Every wait of Connect and Login also ends when this request is set
  // (null: none); they return ERROR_STOPPED then.
  void SetStopRequest(const CStopRequest* stop) { stop_ = stop; }

  // The most a server may send before its SSH version line (the default:
  // CReadGuard's); more fails the login with LIBSSH2_ERROR_BANNER_RECV.
  void SetBannerLimits(std::size_t lines, std::size_t bytes) {
    bannerLines_ = lines;
    bannerBytes_ = bytes;
  }

  // The algorithms to offer (server.yml's lists; by default the built-in ones).
  void SetMethods(const conf::SshMethodLists& methods) { methods_ = methods; }
  // The methods a handshake agreed on (empty texts before one did).
  struct CAgreed {
    std::string kex, hostKey, cipherOut, cipherIn, macOut, macIn;
  };
  CAgreed GetAgreed() const;

  // 0, or the Winsock code of the failed step (WSAETIMEDOUT when no address
  // answered within the budget), or ERROR_STOPPED.
  std::int32_t Connect(const std::string& host, std::uint16_t port);
  // 0, or the (negative) libssh2 code of the failed step, or HOSTKEY_NOT_TRUSTED, or ERROR_STOPPED. The
  // handshake and the password login together end within the budget (LIBSSH2_ERROR_EAGAIN after it). The
  // password is used in place and not copied. A handshake that fails because a list of algorithms had none in
  // common has the list named after the library's text, with both sides' lists (ssh/kexinit.h).
  std::int32_t Login(const std::string& user, const std::string& password);
  // The time budget of Connect and of Login, in milliseconds: (retry limit + 1) x retry interval.
  std::int64_t Budget() const {
    return (static_cast<std::int64_t>(retryLimit_) + 1) * static_cast<std::int64_t>(retryInterval_);
  }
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
  // Offers the lists to the session: 0, or the library's code.
  int OfferMethods();

  const CStopRequest* stop_ = nullptr;
  conf::SshMethodLists methods_;
  // What the last Login offered: the host key list as the known-hosts file ordered it.
  conf::SshMethodLists offered_;
  // The session's memory: freed, zeroed, with the session.
  CSessionHeap heap_;
  // What the session's receive checks; the session's abstract points here.
  CReadGuard guard_;
  std::size_t bannerLines_ = CReadGuard::BANNER_LINES;
  std::size_t bannerBytes_ = CReadGuard::BANNER_BYTES;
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
