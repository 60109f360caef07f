// The SSH client: TCP connection, non-blocking libssh2 session, host-key check
// against the known-hosts file, password login, and shutdown.
#include "ssh/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/files/files.h"
#include "ssh/client_revoked.h"
#include "ssh/host_key_order.h"
#include "ssh/kexinit.h"
#include "ssh/known_hosts.h"
#include "ssh/last_error.h"
#include "ssh/log_text.h"
#include "ssh/read_guard.h"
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
  // Read here, not by the library, so that a file in UTF-16 (PowerShell's
  // ">") or with a UTF-8 mark is read as it is meant.
  std::string knownHosts;
  if (std::string why; !ReadKnownHostsFile(path, knownHosts, why)) {
    return "host key of " + name + " is not trusted: the known-hosts file " + pathText + " cannot be read: " + why +
           " (save it as UTF-8, or as UTF-16 whole)";
  }
  // The library skips "@revoked" lines, so a revoked key listed beside a
  // plain line would pass: they are looked for first.
  if (const std::size_t line = FindRevokedLine(knownHosts, name, key, keyLength); line != 0) {
    return "host key of " + name + " is not trusted: the " + HostKeyTypeName(keyType) +
           " key the server presented is marked @revoked in " + pathText + " (line " + std::to_string(line) + ")";
  }
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
  if (!hosts) return "host key of " + name + " is not trusted: the known-hosts list could not be set up";
  const int read = ReadKnownHostsLines(hosts.get(), knownHosts);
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

// libssh2's buffer for a line before the version line: a longer one is
// taken as a line of its own at that length.
constexpr std::size_t BANNER_LINE_BYTES = 256;

// Counts what the peer sent before its version line; true while within the
// bounds. The library reads that part a byte at a time, so every byte is seen.
// used: the bytes of this read taken up to the "SSH-" that starts the version line.
bool CountBanner(CReadGuard& guard, const char* bytes, std::size_t length, std::size_t& used) {
  used = length;
  for (std::size_t i = 0; i < length && !guard.versionSeen; ++i) {
    const char c = bytes[i];
    if (guard.lineLength < sizeof guard.lineHead) guard.lineHead[guard.lineLength] = c;
    ++guard.lineLength;
    ++guard.bytesSeen;
    if (guard.lineLength == sizeof guard.lineHead && std::memcmp(guard.lineHead, "SSH-", 4) == 0) {
      guard.versionSeen = true;
      used = i + 1;
      guard.kexInit.assign(guard.lineHead, sizeof guard.lineHead);
    } else if (c == '\n' || guard.lineLength == BANNER_LINE_BYTES) {
      ++guard.linesSeen;
      guard.lineLength = 0;
    }
  }
  return guard.versionSeen || (guard.linesSeen <= guard.bannerLines && guard.bytesSeen <= guard.bannerBytes);
}

// Keeps the bytes after the start of the version line until the first packet
// is whole (or the limit is reached).
void KeepKexInit(CReadGuard& guard, const char* bytes, std::size_t length) {
  if (guard.kexInitDone || length == 0) return;
  guard.kexInit.append(bytes,
                       std::min(length, KEXINIT_CAPTURE_LIMIT - std::min(KEXINIT_CAPTURE_LIMIT, guard.kexInit.size())));
  if (const std::size_t end = FirstPacketEnd(guard.kexInit); end != 0) {
    guard.kexInit.resize(end);
    guard.kexInitDone = true;
  } else if (guard.kexInit.size() >= KEXINIT_CAPTURE_LIMIT) {
    guard.kexInitDone = true;
  }
}

// The session's receive: see ssh/read_guard.h.
LIBSSH2_RECV_FUNC(GuardedReceive) {
  auto* guard = static_cast<CReadGuard*>(*abstract);
  if ((guard->stop != nullptr && guard->stop->IsSet()) || (guard->deadline != nullptr && guard->deadline->Passed())) {
    return -EAGAIN;
  }
  if (guard->bannerTooLong) return -ECONNABORTED;
  const ssize_t n = guard->next(socket, buffer, length, flags, abstract);
  if (n <= 0 || guard->kexInitDone) return n;
  const auto* bytes = static_cast<const char*>(buffer);
  std::size_t used = 0;
  if (!guard->versionSeen && !CountBanner(*guard, bytes, static_cast<std::size_t>(n), used)) {
    guard->bannerTooLong = true;
    return -ECONNABORTED;
  }
  if (guard->versionSeen) KeepKexInit(*guard, bytes + used, static_cast<std::size_t>(n) - used);
  return n;
}

// A connect that ends by the deadline or the stop request: 0, the Winsock
// code of the failure (WSAETIMEDOUT when the deadline passed) or ERROR_STOPPED.
// The socket is left non-blocking, as the session wants it.
std::int32_t ConnectWithin(SOCKET s, const sockaddr* address, socklen_t length, const CDeadline& deadline,
                           const CStopRequest* stop) {
  if (const int error = winsock::SetNonBlocking(s); error != 0) return error;
  if (connect(s, address, length) == 0) return 0;
  const int code = WSAGetLastError();
  if (!winsock::ConnectInProgress(code)) return code;
  for (;;) {
    if (stop != nullptr && stop->IsSet()) return ERROR_STOPPED;
    const std::int64_t left = deadline.LeftMicroseconds(1000000);
    if (left <= 0) return static_cast<std::int32_t>(WSAETIMEDOUT);
    const int n = winsock::WaitSocket(s, winsock::WAIT_WRITABLE, static_cast<int>((left + 999) / 1000), stop);
    if (n == winsock::WAIT_STOPPED) return ERROR_STOPPED;
    if (n < 0) return WSAGetLastError();
    if (n == 0) continue;
    return winsock::PendingError(s);
  }
}

}  // namespace

CClient::CClient(WString knownHostsPath, std::int32_t retryLimit, std::uint64_t retryInterval)
    : retryLimit_(retryLimit), retryInterval_(retryInterval), knownHostsPath_(std::move(knownHostsPath)) {}

CClient::~CClient() { Shutdown(); }

int CClient::OfferMethods() {
  using conf::SshMethodKind;
  offered_ = conf::SshMethodLists{};
  for (std::size_t i = 0; i < conf::SSH_METHOD_KINDS; ++i) {
    offered_.lists[i] = methods_.Of(static_cast<SshMethodKind>(i));
  }
  auto& hostKeys = offered_.lists[static_cast<std::size_t>(SshMethodKind::HostKey)];
  // Decoded as the host key check reads it, so a UTF-16 file orders the keys too.
  if (std::string text, why; !methods_.hostKeyOrderFixed && PathFileExistsW(knownHostsPath_.c_str()) &&
                             ReadKnownHostsFile(knownHostsPath_, text, why)) {
    const std::string name = port_ == 22 ? host_ : "[" + host_ + "]:" + std::to_string(port_);
    hostKeys = PreferListedKeyTypes(hostKeys, ListedKeyTypesInOrder(text, name));
  }
  static constexpr std::pair<int, SshMethodKind> kPrefs[] = {
      {LIBSSH2_METHOD_KEX, SshMethodKind::Kex},         {LIBSSH2_METHOD_HOSTKEY, SshMethodKind::HostKey},
      {LIBSSH2_METHOD_CRYPT_CS, SshMethodKind::Cipher}, {LIBSSH2_METHOD_CRYPT_SC, SshMethodKind::Cipher},
      {LIBSSH2_METHOD_MAC_CS, SshMethodKind::Mac},      {LIBSSH2_METHOD_MAC_SC, SshMethodKind::Mac},
  };
  for (const auto& [type, kind] : kPrefs) {
    const std::string list = conf::JoinMethods(offered_.lists[static_cast<std::size_t>(kind)]);
    if (type != LIBSSH2_METHOD_CRYPT_SC && type != LIBSSH2_METHOD_MAC_SC) {
      LogDebug(FormatLogText("offered %s: %s", conf::KindInfo(kind).key, list.c_str()));
    }
    // The library drops a name it does not speak, and fails only when none is left.
    if (const int rc = libssh2_session_method_pref(session_, type, list.c_str()); rc != 0) {
      const std::string why = "the SSH library speaks no " + std::string(conf::KindInfo(kind).what) + " of " + list;
      libssh2_session_set_last_error(session_, rc, why.c_str());
      LogError(FormatLogText("libssh2_session_method_pref error. code=%d, message=%s", rc, why.c_str()));
      return rc;
    }
  }
  return 0;
}

CClient::CAgreed CClient::GetAgreed() const {
  CAgreed agreed;
  if (session_ == nullptr) return agreed;
  auto method = [this](int type) {
    const char* name = libssh2_session_methods(session_, type);
    return name != nullptr ? std::string(name) : std::string();
  };
  agreed.kex = method(LIBSSH2_METHOD_KEX);
  agreed.hostKey = method(LIBSSH2_METHOD_HOSTKEY);
  agreed.cipherOut = method(LIBSSH2_METHOD_CRYPT_CS);
  agreed.cipherIn = method(LIBSSH2_METHOD_CRYPT_SC);
  agreed.macOut = method(LIBSSH2_METHOD_MAC_CS);
  agreed.macIn = method(LIBSSH2_METHOD_MAC_SC);
  return agreed;
}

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
  // One deadline for all the addresses together.
  const CDeadline deadline{std::chrono::milliseconds(Budget())};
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
    const std::int32_t connected = ConnectWithin(s, address->ai_addr, address->ai_addrlen, deadline, stop_);
    if (connected == 0) {
      socket_ = s;
      break;
    }
    lastError = connected;
    closesocket(s);
    LogError("connect error");
    if (connected == ERROR_STOPPED || connected == static_cast<std::int32_t>(WSAETIMEDOUT)) break;
  }
  freeaddrinfo(list);
  if (lastError == ERROR_STOPPED) return ERROR_STOPPED;

  if (socket_ != INVALID_SOCKET) return 0;
  LogError("socket or connect error");
  // An empty address list leaves no error of its own; it is still a failure.
  return lastError != 0 ? lastError : static_cast<std::int32_t>(WSAHOST_NOT_FOUND);
}

std::int32_t CClient::Login(const std::string& user, const std::string& password) {
  // The retry rule: a step that would block is retried after a pause of at most
  // the retry interval, at most retry limit + 1 times. The pause ends as soon as
  // the socket can go on: a fixed sleep would cost a whole interval per round trip.
  // The handshake and the login share one deadline, the budget of the retry
  // rule, so a controller that answers a little at a time cannot stretch it;
  // a stop request ends any pause at once.
  const CDeadline deadline{std::chrono::milliseconds(Budget())};
  bool stopped = false;
  // A stop is seen even while the peer keeps the library reading.
  auto stoppedNow = [&] { return stop_ != nullptr && stop_->IsSet(); };
  auto retry = [&](auto&& step) {
    int rc;
    std::int32_t retries = 0;
    while ((rc = step()) == LIBSSH2_ERROR_EAGAIN) {
      if (stoppedNow()) {
        stopped = true;
        libssh2_session_set_last_error(session_, ERROR_STOPPED, "the service is stopping");
        return static_cast<int>(ERROR_STOPPED);
      }
      if (retries > retryLimit_ || deadline.Passed()) break;
      if (WaitForSession(socket_, session_, deadline.LeftMicroseconds(static_cast<std::int64_t>(retryInterval_) * 1000),
                         stop_) == WAIT_STOPPED) {
        stopped = true;
        libssh2_session_set_last_error(session_, ERROR_STOPPED, "the service is stopping");
        return static_cast<int>(ERROR_STOPPED);
      }
      ++retries;
    }
    return rc;
  };

  if (session_ != nullptr) {
    // A client logs in once; should it be asked again, the old session must not leak.
    libssh2_session_free(session_);
    session_ = nullptr;
    heap_.Release();
  }
  LogTrace("libssh2_session_init call start.");
  guard_ = CReadGuard{};
  guard_.heap = &heap_;
  guard_.stop = stop_;
  guard_.bannerLines = bannerLines_;
  guard_.bannerBytes = bannerBytes_;
  session_ = libssh2_session_init_ex(&SessionAllocate, &SessionFree, &SessionReallocate, &guard_);
  if (session_ == nullptr) {
    LogError(FormatLogText("libssh2_session_init error. code=%d, message=%s", LIBSSH2_ERROR_ALLOC,
                           "no SSH session could be created"));
    return LIBSSH2_ERROR_ALLOC;
  }

  LogTrace("libssh2_session_set_blocking call start.");
  libssh2_session_set_blocking(session_, 0);
  guard_.next = reinterpret_cast<decltype(guard_.next)>(libssh2_session_callback_set2(
      session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(&GuardedReceive)));
  const CGuardedStep guarded(session_, deadline, nullptr);
  if (const int rc = OfferMethods(); rc != 0) return rc;

  LogTrace("libssh2_session_handshake call start.");
  const int handshake = retry([this] { return libssh2_session_handshake(session_, socket_); });
  if (stopped) return ERROR_STOPPED;
  if (handshake != 0 && guard_.bannerTooLong) {
    const std::string why = "the server sent more than " + std::to_string(guard_.bannerLines) + " lines or " +
                            std::to_string(guard_.bannerBytes) + " bytes before its SSH version line";
    libssh2_session_set_last_error(session_, LIBSSH2_ERROR_BANNER_RECV, why.c_str());
    LogError(
        FormatLogText("libssh2_session_handshake error. code=%d, message=%s", LIBSSH2_ERROR_BANNER_RECV, why.c_str()));
    return LIBSSH2_ERROR_BANNER_RECV;
  }
  if (handshake != 0) {
    LastError e = ReadLastError(session_, handshake);
    CKexInit controller;
    if (ParseKexInit(guard_.kexInit, controller)) {
      if (const std::string why = NoCommonMethodReason(controller, offered_); !why.empty()) {
        e.text += ": " + why;
        libssh2_session_set_last_error(session_, e.code, e.text.c_str());
      }
    }
    LogError(FormatLogText("libssh2_session_handshake error. code=%d, message=%s", e.code, e.text.c_str()));
    return e.code;
  }

  guard_.kexInit = std::string();
  {
    const CAgreed agreed = GetAgreed();
    LogDebug(FormatLogText("agreed kex=%s, hostkey=%s, cipher=%s/%s, mac=%s/%s", agreed.kex.c_str(),
                           agreed.hostKey.c_str(), agreed.cipherOut.c_str(), agreed.cipherIn.c_str(),
                           agreed.macOut.c_str(), agreed.macIn.c_str()));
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
  if (stopped) return ERROR_STOPPED;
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
    // The goodbye and the free read what they must: a stop or a deadline that
    // still held the reads back would keep the free waiting for ever, and the
    // session would be lost instead of freed.
    guard_.stop = nullptr;
    guard_.deadline = nullptr;
    libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Connection Shutdown", "");
    if (libssh2_session_free(session_) == LIBSSH2_ERROR_EAGAIN && socket_ != INVALID_SOCKET) {
      // A channel the controller never closed keeps the non-blocking free
      // waiting for its close; once the connection is down the library lets go.
      shutdown(socket_, SD_BOTH);
      for (int attempt = 0; attempt < 100 && libssh2_session_free(session_) == LIBSSH2_ERROR_EAGAIN; ++attempt) {
      }
    }
    session_ = nullptr;
    // What the library left of the session (or all of it, when its free gave up).
    heap_.Release();
  }
  if (socket_ != INVALID_SOCKET) {
    shutdown(socket_, SD_BOTH);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  libssh2_exit();
}

}  // namespace ssh
