// The SSH client: TCP connection, non-blocking libssh2 session, host-key check
// against the known-hosts file, password login, and shutdown.
#include "ssh/client.h"

#include <cstring>
#include <memory>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/files/files.h"
#include "ssh/last_error.h"
#include "ssh/log_text.h"
#include "ssh/session_wait.h"

namespace ssh {

WINSOCK_USING_DECLARATIONS;

namespace {

// The session's last error code and message, read at once after a failed call.

int KnownHostKeyType(int hostKeyType) {
  switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

const char* HostKeyTypeName(int hostKeyType) {
  switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "ssh-ed25519";
    default:
      return "unknown";
  }
}

struct KnownHostsDeleter {
  void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};

// The outcome of the host-key check: empty when the key is trusted, otherwise
// the text that says why not.
std::string CheckHostKey(LIBSSH2_SESSION* session, const WString& path, const std::string& host, std::uint16_t port) {
  const std::string pathText = ToNarrow(path);
  // As OpenSSH writes and looks up hosts: the bare name on port 22, "[host]:port" elsewhere.
  const std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);

  std::size_t keyLength = 0;
  int keyType = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(session, &keyLength, &keyType);
  if (key == nullptr || KnownHostKeyType(keyType) == LIBSSH2_KNOWNHOST_KEY_UNKNOWN) {
    return "host key of " + name + " is not trusted: the server presented no usable host key";
  }
  if (!PathFileExistsW(path.c_str())) {
    return "host key of " + name + " is not trusted: the known-hosts file " + pathText +
           " does not exist (record the key with: ssh-keyscan -p " + std::to_string(port) + " " + host + " >> " +
           pathText + ")";
  }
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
  if (!hosts) return "host key of " + name + " is not trusted: the known-hosts list could not be set up";
  const std::string fileName = WideToUtf8(path);
  const int read = libssh2_knownhost_readfile(hosts.get(), fileName.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  if (read < 0) {
    const LastError e = ReadLastError(session, read);
    return "host key of " + name + " is not trusted: the known-hosts file " + pathText + " cannot be read (" + e.text +
           ")";
  }
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | KnownHostKeyType(keyType);
  // Port -1: look up exactly this name, so that a key recorded for another
  // port of the same host does not vouch for this one.
  const int result = libssh2_knownhost_checkp(hosts.get(), name.c_str(), -1, key, keyLength, mask, nullptr);
  switch (result) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return "host key of " + name + " is not trusted: the " + HostKeyTypeName(keyType) +
             " key the server presented differs from the one listed in " + pathText;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return "host key of " + name + " is not trusted: " + name + " is not listed with a " + HostKeyTypeName(keyType) +
             " key in " + pathText + " (record the key with: ssh-keyscan -p " + std::to_string(port) + " " + host +
             " >> " + pathText + ")";
    default:
      return "host key of " + name + " is not trusted: the check against " + pathText + " failed";
  }
}

}  // namespace

CClient::CClient(WString knownHostsPath, std::int32_t retryLimit, std::uint64_t retryInterval)
    : retryLimit_(retryLimit), retryInterval_(retryInterval), knownHostsPath_(std::move(knownHostsPath)) {}

CClient::~CClient() { Shutdown(); }

std::int32_t CClient::Connect(const std::string& host, std::uint16_t port) {
  host_ = host;
  port_ = port;
  LogTrace("libssh2_init call start.");
  const int init = libssh2_init(0);
  if (init != 0) {
    LogError(FormatLogText("libssh2_init error. code=%d, message=%s", init, "the SSH library could not start"));
    return init;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = 0;
  LogTrace("getaddrinfo call start.");
  addrinfo* list = nullptr;
  const std::string portText = std::to_string(port);
  if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &list) != 0) {
    const int code = WSAGetLastError();
    LogError("getaddrinfo error");
    return code;
  }

  if (socket_ != INVALID_SOCKET) {
    // A client is not reconnected; should it be, the old socket must not leak.
    closesocket(socket_);
  }
  socket_ = INVALID_SOCKET;
  int lastError = 0;
  for (addrinfo* address = list; address != nullptr; address = address->ai_next) {
    LogTrace("socket call start.");
    SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastError = WSAGetLastError();
      LogError("socket error");
      continue;
    }
    // SSH sends many small packets (requests, window adjusts, close) that
    // must not wait for the acknowledgement of the one before.
    const int noDelay = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    LogTrace("connect call start.");
    if (connect(s, address->ai_addr, address->ai_addrlen) == 0) {
      socket_ = s;
      break;
    }
    lastError = WSAGetLastError();
    closesocket(s);
    LogError("connect error");
  }
  freeaddrinfo(list);

  if (socket_ != INVALID_SOCKET) return 0;
  LogError("soket or connect error");
  // An empty address list leaves no error of its own; it is still a failure.
  return lastError != 0 ? lastError : static_cast<std::int32_t>(WSAHOST_NOT_FOUND);
}

std::int32_t CClient::Login(const std::string& user, const std::string& password) {
  // The retry rule: a step that would block is retried after a pause of at most
  // the retry interval, at most retry limit + 1 times. The pause ends as soon as
  // the socket can go on: a fixed sleep would cost a whole interval per round trip.
  auto retry = [this](auto&& step) {
    int rc;
    std::int32_t retries = 0;
    while ((rc = step()) == LIBSSH2_ERROR_EAGAIN) {
      if (retries > retryLimit_) break;
      WaitForSession(socket_, session_, static_cast<std::int64_t>(retryInterval_) * 1000);
      ++retries;
    }
    return rc;
  };

  if (session_ != nullptr) {
    // A client logs in once; should it be asked again, the old session must not leak.
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  LogTrace("libssh2_session_init call start.");
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (session_ == nullptr) {
    LogError(FormatLogText("libssh2_session_init error. code=%d, message=%s", LIBSSH2_ERROR_ALLOC,
                           "no SSH session could be created"));
    return LIBSSH2_ERROR_ALLOC;
  }

  LogTrace("libssh2_session_set_blocking call start.");
  libssh2_session_set_blocking(session_, 0);

  LogTrace("libssh2_session_handshake call start.");
  const int handshake = retry([this] { return libssh2_session_handshake(session_, socket_); });
  if (handshake != 0) {
    const LastError e = ReadLastError(session_, handshake);
    LogError(FormatLogText("libssh2_session_handshake error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }

  // The controller's host key must be the one recorded as trusted before the
  // password goes out.
  const std::string hostKeyProblem = CheckHostKey(session_, knownHostsPath_, host_, port_);
  if (!hostKeyProblem.empty()) {
    libssh2_session_set_last_error(session_, HOSTKEY_NOT_TRUSTED, hostKeyProblem.c_str());
    LogError(FormatLogText("libssh2_session_handshake error. code=%d, message=%s", HOSTKEY_NOT_TRUSTED,
                           hostKeyProblem.c_str()));
    return HOSTKEY_NOT_TRUSTED;
  }

  LogTrace("libssh2_userauth_password call start.");
  const char* userText = user.c_str();
  const char* passwordText = password.c_str();
  const auto userLength = static_cast<unsigned int>(std::strlen(userText));
  const auto passwordLength = static_cast<unsigned int>(std::strlen(passwordText));
  const int auth = retry([&] {
    return libssh2_userauth_password_ex(session_, userText, userLength, passwordText, passwordLength, nullptr);
  });
  if (auth != 0) {
    const LastError e = ReadLastError(session_, auth);
    LogError(FormatLogText("libssh2_userauth_password error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }
  return 0;
}

std::string CClient::GetLastErrorText() const {
  if (session_ == nullptr) return {};
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session_, &message, &length, 0);
  return message != nullptr ? std::string(message) : std::string();
}

void CClient::Shutdown() {
  if (session_ != nullptr) {
    libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Connection Shutdown", "");
    if (libssh2_session_free(session_) == LIBSSH2_ERROR_EAGAIN && socket_ != INVALID_SOCKET) {
      // A channel the controller never closed keeps the non-blocking free
      // waiting for its close; once the connection is down the library lets go.
      shutdown(socket_, SD_BOTH);
      for (int attempt = 0; attempt < 100 && libssh2_session_free(session_) == LIBSSH2_ERROR_EAGAIN; ++attempt) {
      }
    }
    session_ = nullptr;
  }
  if (socket_ != INVALID_SOCKET) {
    shutdown(socket_, SD_BOTH);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  libssh2_exit();
}

}  // namespace ssh
