// Winsock on POSIX sockets. Errors are kept per thread as Winsock codes, so
// that WSAGetLastError right after a failed call gives what Windows would.
#include "platform/net/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Winsock codes that platform/types.h does not name.
constexpr int CODE_WSAEDESTADDRREQ = 10039;
constexpr int CODE_WSAENOPROTOOPT = 10042;
constexpr int CODE_WSAESOCKTNOSUPPORT = 10044;
constexpr int CODE_WSAEOPNOTSUPP = 10045;
constexpr int CODE_WSAEPFNOSUPPORT = 10046;
constexpr int CODE_WSAESHUTDOWN = 10058;
constexpr int CODE_WSAENAMETOOLONG = 10063;
constexpr int CODE_WSATYPE_NOT_FOUND = 10109;

// Successful socket calls leave the former value in place, so it is meaningful only after a
// failure. GetAddrInfo differs: it stores its result even when that is 0.
thread_local int lastWinsockError = 0;

// Guards startupCount, which is shared by the whole process, unlike the error code.
std::mutex startupMutex;
int startupCount = 0;

bool Started() {
  std::lock_guard<std::mutex> lock(startupMutex);
  return startupCount > 0;
}

// One answer of the resolver override: the nodes of the list and their addresses.
struct OverrideNode {
  addrinfo info{};
  sockaddr_storage address{};
};
using OverrideList = std::vector<OverrideNode>;

// Guards both maps below. It is not held while the C library parses addresses.
std::mutex overrideMutex;
std::map<std::string, std::vector<std::string>> overrides;
// Lists handed out by getaddrinfo from an override, until freeaddrinfo.
std::map<addrinfo*, std::unique_ptr<OverrideList>> overrideLists;

// Hands the code back so that a caller can store and return it in one statement, as GetAddrInfo
// does.
int SetError(int code) {
  lastWinsockError = code;
  return code;
}

// Answers an overridden name; returns -1 when the name is not overridden,
// otherwise 0 or a getaddrinfo result.
int ResolveOverride(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(overrideMutex);
    // A null node counts as not overridden. The match is exact, including case.
    auto it = node ? overrides.find(node) : overrides.end();
    if (it == overrides.end()) return -1;
    // Copied so that the lock can be dropped before the getaddrinfo calls, and a concurrent
    // SetResolverOverride cannot change the list during the loop.
    addresses = it->second;
  }
  auto list = std::make_unique<OverrideList>();
  for (const auto& text : addresses) {
    addrinfo numericHints{};
    // The caller's family, socket type and protocol still filter the answer, but its flags are not
    // carried over. Without hints the fields take their unrestricted values.
    numericHints.ai_family = hints ? hints->ai_family : AF_UNSPEC;
    numericHints.ai_socktype = hints ? hints->ai_socktype : 0;
    numericHints.ai_protocol = hints ? hints->ai_protocol : 0;
    // Both node and service must be numeric, so answering an override causes no network lookup.
    numericHints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // An address that does not parse or does not fit the hints, such as an IPv6 text when AF_INET
    // is asked for, is left out and the others still count.
    if (::getaddrinfo(text.c_str(), service, &numericHints, &found) != 0) continue;
    // One address can give several nodes, for example one for each socket type when the hints name
    // none.
    for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
      OverrideNode n;
      n.info = *p;
      std::memcpy(&n.address, p->ai_addr, p->ai_addrlen);
      // The copied pointer belongs to the system's list, which is freed below, so it must not
      // survive in the copy. The copied ai_addr and ai_next are replaced in the last loop for the
      // same reason.
      n.info.ai_canonname = nullptr;
      list->push_back(n);
    }
    ::freeaddrinfo(found);
  }
  if (list->empty()) return EAI_NONAME;
  // Links are set only once the vector is complete, because push_back may move the nodes and leave
  // earlier pointers dangling. With two nodes, the first points to the second and the second ends
  // the list with null.
  for (std::size_t i = 0; i < list->size(); ++i) {
    OverrideNode& n = (*list)[i];
    n.info.ai_addr = reinterpret_cast<sockaddr*>(&n.address);
    n.info.ai_next = i + 1 < list->size() ? &(*list)[i + 1].info : nullptr;
  }
  addrinfo* head = &list->front().info;
  std::lock_guard<std::mutex> lock(overrideMutex);
  // Moving the unique_ptr leaves the nodes where they are, so head and the inner links stay valid.
  // The head's address is the key by which FreeAddrInfo finds the list.
  overrideLists.emplace(head, std::move(list));
  *result = head;
  return 0;
}

}  // namespace

// Returns 1 for a parsed address, 0 for text that is not one, and SOCKET_ERROR for bad arguments.
// The last error is set only in the SOCKET_ERROR cases.
int InetPtonA(int family, const char* text, void* address) {
  if (family != AF_INET && family != AF_INET6) {
    WSASetLastError(static_cast<int>(WSAEAFNOSUPPORT));
    return SOCKET_ERROR;
  }
  if (text == nullptr || address == nullptr) {
    WSASetLastError(static_cast<int>(WSAEFAULT));
    return SOCKET_ERROR;
  }
  // The C library's parser reads both families by exactly those rules.
  return ::inet_pton(family, text, address) == 1 ? 1 : 0;
}

// Zero maps to zero, which PendingError relies on to report a socket without an error.
int WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // EWOULDBLOCK is the same number as EAGAIN on Linux; a case of its own would be a duplicate
    // label and not compile.
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    case EPIPE:
      return CODE_WSAESHUTDOWN;
    case EDESTADDRREQ:
      return CODE_WSAEDESTADDRREQ;
    case ENOPROTOOPT:
      return CODE_WSAENOPROTOOPT;
    case ESOCKTNOSUPPORT:
      return CODE_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return CODE_WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return CODE_WSAEPFNOSUPPORT;
    case ENAMETOOLONG:
      return CODE_WSAENAMETOOLONG;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      // No closer Winsock code; an invalid argument is what Winsock reports
      // for requests it cannot classify.
      return WSAEINVAL;
  }
}

// savedErrno matters only for EAI_SYSTEM, where the resolver leaves the real cause in errno.
int WinsockErrorFromAddrInfo(int gaiResult, int savedErrno) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSANO_DATA;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return CODE_WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return CODE_WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      // With no errno to translate, a zero would read as success, so a failure code is returned
      // instead.
      return savedErrno != 0 ? WinsockErrorFromErrno(savedErrno) : WSANO_RECOVERY;
    default:
      return WSAEINVAL;
  }
}

// Failures are returned directly and not stored as the last error. They also leave the count
// alone, so they need no matching WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
  // The major version is in the low byte: 0x0102 asks for 2.1, not 1.2.
  const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return static_cast<int>(WSAEFAULT);
  *data = WSADATA{};
  // Requests from 2.2 upward get 2.2, and lower accepted ones get what they asked for: 3.0 gives
  // 2.2, while 1.1 stays 1.1.
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : versionRequested;
  data->wHighVersion = MAKEWORD(2, 2);
  // The structure was zeroed above, so leaving out the last byte keeps the text terminated.
  std::strncpy(data->szDescription, "WinSock 2.0", sizeof(data->szDescription) - 1);
  std::strncpy(data->szSystemStatus, "Running", sizeof(data->szSystemStatus) - 1);
  std::lock_guard<std::mutex> lock(startupMutex);
  ++startupCount;
  return 0;
}

// Each call undoes one successful WSAStartup. The library counts as started until the count is
// back at 0, and one call too many fails instead of making it negative.
int WSACleanup() {
  std::lock_guard<std::mutex> lock(startupMutex);
  if (startupCount == 0) {
    lastWinsockError = WSANOTINITIALISED;
    return SOCKET_ERROR;
  }
  --startupCount;
  return 0;
}

int WSAStartupCount() {
  std::lock_guard<std::mutex> lock(startupMutex);
  return startupCount;
}

int WSAGetLastError() { return lastWinsockError; }

void WSASetLastError(int code) { lastWinsockError = code; }

int closesocket(SOCKET s) {
  if (::close(s) != 0) {
    // A closed or invalid descriptor is reported as WSAENOTSOCK here, while the general table
    // would give WSAEBADF.
    SetError(WinsockErrorFromErrno(errno == EBADF ? ENOTSOCK : errno));
    return SOCKET_ERROR;
  }
  return 0;
}

namespace winsock {

void SetResolverOverride(const std::string& name, const std::vector<std::string>& numericAddresses) {
  std::lock_guard<std::mutex> lock(overrideMutex);
  overrides[name] = numericAddresses;
}

// Lists already handed out stay in overrideLists, since their holders still have to pass them to
// FreeAddrInfo.
void ClearResolverOverrides() {
  std::lock_guard<std::mutex> lock(overrideMutex);
  overrides.clear();
}

int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  *result = nullptr;
  if (!Started()) return SetError(WSANOTINITIALISED);
  int rc = ResolveOverride(node, service, hints, result);
  if (rc < 0) {
    // Cleared so that an old errno is not taken for the cause if the resolver returns EAI_SYSTEM
    // without setting one.
    errno = 0;
    rc = ::getaddrinfo(node, service, hints, result);
  }
  return SetError(WinsockErrorFromAddrInfo(rc, errno));
}

void FreeAddrInfo(addrinfo* list) {
  if (list == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(overrideMutex);
    // Nodes of an override live inside one vector, so they must not reach the C library's
    // freeaddrinfo. Only the head that GetAddrInfo returned is found here; a later node of the
    // list is not.
    auto it = overrideLists.find(list);
    if (it != overrideLists.end()) {
      overrideLists.erase(it);
      return;
    }
  }
  ::freeaddrinfo(list);
}

SOCKET Socket(int family, int type, int protocol) {
  if (!Started()) {
    SetError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  // Not inherited by programs the process starts, as Winsock sockets are not.
  SOCKET s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    SetError(WinsockErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  return s;
}

int Connect(SOCKET s, const sockaddr* address, socklen_t length) {
  if (::connect(s, address, length) == 0) return 0;
  int err = errno;
  if (err == EINTR) {
    // A signal cut the wait, but the connection goes on: wait for its outcome,
    // as a Winsock connect would.
    pollfd p{s, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    socklen_t len = sizeof(err);
    // If poll failed, getsockopt is not called and errno is still poll's. Otherwise SO_ERROR
    // overwrites the EINTR in err with the outcome of the connection, 0 meaning connected.
    if (n < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return 0;
  }
  SetError(WinsockErrorFromErrno(err));
  return SOCKET_ERROR;
}

int Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout) {
  // The sets as given, so that a wait cut by a signal can be repeated.
  fd_set r, w, e;
  if (readSet) r = *readSet;
  if (writeSet) w = *writeSet;
  if (exceptSet) e = *exceptSet;
  // Linux leaves the time not yet waited in the timeout, so a wait cut by a
  // signal goes on with what remains.
  timeval remaining{};
  // The wait runs on this copy, so the caller's timeout is not changed. A null timeout waits
  // without limit.
  if (timeout) remaining = *timeout;
  for (;;) {
    int n = ::select(nfds, readSet, writeSet, exceptSet, timeout ? &remaining : nullptr);
    if (n >= 0) return n;
    if (errno != EINTR) {
      SetError(WinsockErrorFromErrno(errno));
      return SOCKET_ERROR;
    }
    if (readSet) *readSet = r;
    if (writeSet) *writeSet = w;
    if (exceptSet) *exceptSet = e;
  }
}

int Shutdown(SOCKET s, int how) {
  if (::shutdown(s, how) != 0) {
    SetError(WinsockErrorFromErrno(errno));
    return SOCKET_ERROR;
  }
  return 0;
}

int SetSockOpt(SOCKET s, int level, int name, const char* value, int length) {
  // A negative length is caught before the cast, which would turn it into a huge unsigned size. No
  // system call has set errno then, so EFAULT is named explicitly.
  if (length < 0 || ::setsockopt(s, level, name, value, static_cast<socklen_t>(length)) != 0) {
    SetError(WinsockErrorFromErrno(length < 0 ? EFAULT : errno));
    return SOCKET_ERROR;
  }
  return 0;
}

}  // namespace winsock

namespace winsock {

// Returns the Winsock code itself and does not store it as the last error.
int SetNonBlocking(SOCKET s) {
  const int flags = fcntl(s, F_GETFL, 0);
  // O_NONBLOCK is added to the flags just read, because F_SETFL replaces the whole set.
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return WinsockErrorFromErrno(errno);
  return 0;
}

bool ConnectInProgress(int code) {
  return code == static_cast<int>(WSAEWOULDBLOCK) || code == static_cast<int>(WSAEINPROGRESS) ||
         code == WinsockErrorFromErrno(EINPROGRESS);
}

// Reading SO_ERROR also clears it, so a second call does not report the same failure again.
int PendingError(SOCKET s) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return WinsockErrorFromErrno(error);
}

int WaitSocket(SOCKET s, int directions, int timeoutMs, const CStopRequest* stop) {
  if (stop != nullptr && stop->IsSet()) return WAIT_STOPPED;
  short events = 0;
  if (directions & WAIT_READABLE) events |= POLLIN;
  if (directions & WAIT_WRITABLE) events |= POLLOUT;
  // poll ignores an entry whose descriptor is -1, and without a stop request the second entry is
  // not even counted.
  pollfd fds[2] = {{s, events, 0}, {stop != nullptr ? stop->Fd() : -1, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, stop != nullptr ? 2 : 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // Checked before the poll result, so a stop request wins over a socket that became ready at the
  // same time.
  if (stop != nullptr && stop->IsSet()) return WAIT_STOPPED;
  if (n < 0) {
    WSASetLastError(WinsockErrorFromErrno(errno));
    return SOCKET_ERROR;
  }
  // The socket alone counts: readiness of the stop descriptor without the
  // request set does not occur.
  return n > 0 && fds[0].revents != 0 ? 1 : 0;
}

}  // namespace winsock
