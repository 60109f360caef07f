// Winsock (the system's own on Windows; on Linux on POSIX sockets): the socket type, the start and clean-up of the
// library, and the socket calls with Winsock error reporting (WSAGetLastError
// gives Winsock codes, translated from errno and from getaddrinfo results).
//
// The calls whose names the POSIX headers already use (getaddrinfo, socket,
// connect, select, shutdown) live in namespace winsock; code that wants to
// write them as on Windows brings them in with using-declarations inside its
// own namespace (see WINSOCK_USING_DECLARATIONS below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/threads.h"
#include "platform/core/types.h"

#ifdef _WIN32

#include <ws2tcpip.h>

// The Winsock names are the system's own there.
#define WINSOCK_USING_DECLARATIONS static_assert(true)

#else

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// shutdown directions.
inline constexpr int SD_RECEIVE = SHUT_RD;
inline constexpr int SD_SEND = SHUT_WR;
inline constexpr int SD_BOTH = SHUT_RDWR;

using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (static_cast<WORD>(high) << 8)); }

struct WSADATA {
  WORD wVersion = 0;
  WORD wHighVersion = 0;
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
};
using LPWSADATA = WSADATA*;

// Counted, as on Windows. As on Windows, getaddrinfo and socket fail with
// WSANOTINITIALISED while no start is outstanding.
// Every successful WSAStartup needs one WSACleanup.
// Versions below 1.1 are refused with WSAVERNOTSUPPORTED; the version given is
// 2.2 at most. WSACleanup without a start returns SOCKET_ERROR with
// WSANOTINITIALISED.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
// The number of WSAStartup calls not yet matched by WSACleanup.
int WSAStartupCount();

// The calling thread's last Winsock error.
int WSAGetLastError();
void WSASetLastError(int code);

// Winsock code of an errno value (0 for 0), and of a getaddrinfo result.
int WinsockErrorFromErrno(int err);
int WinsockErrorFromAddrInfo(int gaiResult, int savedErrno);

int closesocket(SOCKET s);

// A numeric address in text to its binary form in network byte order
// (struct in_addr for AF_INET, struct in6_addr for AF_INET6): 1 when the text
// is an address of the family, 0 when it is not, SOCKET_ERROR with
// WSAEAFNOSUPPORT for another family and with WSAEFAULT for a null pointer.
// IPv4 is four decimal parts of 0 to 255 without leading zeros; IPv6 is
// groups of up to four hexadecimal digits with at most one "::", optionally
// ending in such an IPv4 address, without a zone.
int InetPtonA(int family, const char* text, void* address);

namespace winsock {

// Returns 0 or the Winsock code (which WSAGetLastError gives as well).
int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void FreeAddrInfo(addrinfo* list);
// These return INVALID_SOCKET / SOCKET_ERROR on failure and set WSAGetLastError.
SOCKET Socket(int family, int type, int protocol);
int Connect(SOCKET s, const sockaddr* address, socklen_t length);
int Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout);
int Shutdown(SOCKET s, int how);
int SetSockOpt(SOCKET s, int level, int name, const char* value, int length);

// The same calls under their Winsock names. They are objects, not functions,
// so that a call through a using-declaration never finds the POSIX function
// of the same name by argument-dependent lookup.
inline constexpr struct {
  int operator()(const char* node, const char* service, const addrinfo* hints, addrinfo** result) const {
    return GetAddrInfo(node, service, hints, result);
  }
} getaddrinfo{};
inline constexpr struct {
  void operator()(addrinfo* list) const { FreeAddrInfo(list); }
} freeaddrinfo{};
inline constexpr struct {
  SOCKET operator()(int family, int type, int protocol) const { return Socket(family, type, protocol); }
} socket{};
inline constexpr struct {
  int operator()(SOCKET s, const sockaddr* address, socklen_t length) const { return Connect(s, address, length); }
} connect{};
inline constexpr struct {
  int operator()(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout) const {
    return Select(nfds, readSet, writeSet, exceptSet, timeout);
  }
} select{};
inline constexpr struct {
  int operator()(SOCKET s, int how) const { return Shutdown(s, how); }
} shutdown{};
inline constexpr struct {
  int operator()(SOCKET s, int level, int name, const char* value, int length) const {
    return SetSockOpt(s, level, name, value, length);
  }
} setsockopt{};

// Names the resolver answers itself before asking the system's resolver, each
// with numeric addresses returned in the given order (the port and the hints'
// socket type and protocol apply as usual). Lets a test give a name several
// addresses without touching the machine's hosts file.
void SetResolverOverride(const std::string& name, const std::vector<std::string>& numericAddresses);
void ClearResolverOverrides();

}  // namespace winsock

// Put inside a namespace of the caller so that its code calls the Winsock
// names unqualified (a using-declaration hides the POSIX names of the same
// spelling within that namespace).
#define WINSOCK_USING_DECLARATIONS \
  using ::winsock::getaddrinfo;    \
  using ::winsock::freeaddrinfo;   \
  using ::winsock::socket;         \
  using ::winsock::connect;        \
  using ::winsock::select;         \
  using ::winsock::shutdown;       \
  using ::winsock::setsockopt

#endif  // _WIN32

// Additions of this system, the same on every platform.
namespace winsock {

// Makes the socket non-blocking: 0 or the Winsock code.
int SetNonBlocking(SOCKET s);

// Whether the Winsock code of a non-blocking connect means that it goes on.
bool ConnectInProgress(int code);

// The pending error of a socket, as a Winsock code (0: none): how a
// non-blocking connect tells how it ended.
int PendingError(SOCKET s);

// Directions to wait in, and WaitSocket's result when the stop request ended it.
inline constexpr int WAIT_READABLE = 1;
inline constexpr int WAIT_WRITABLE = 2;
inline constexpr int WAIT_STOPPED = -2;

// Waits at most timeoutMs milliseconds until the socket is ready in one of the
// directions (> 0), the time is up (0) or the stop request, when given, is set
// (WAIT_STOPPED, also when it was set before the call); SOCKET_ERROR with
// WSAGetLastError when the wait fails. A stop is seen within 50 ms at most.
int WaitSocket(SOCKET s, int directions, int timeoutMs, const CStopRequest* stop);

}  // namespace winsock
