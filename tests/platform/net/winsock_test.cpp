// Winsock on POSIX sockets: error codes translated from errno and from the
// resolver (each with a system text), the counted start, the socket calls'
// error reporting, the resolver override, and the steady clock with Sleep.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/net/winsock.h"
#include "platform/text/syserror.h"

namespace {

// Starts Winsock for a test and undoes every start it made.
class Winsock : public ::testing::Test {
 protected:
  // The wrapped socket and resolver calls fail with 10093 until a start has been counted, so every
  // test of this fixture begins with one.
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  // Loops on the count because a test may have started more than once, and WinsockStartup expects
  // to begin at zero. Overrides are dropped so that a name set in one test does not resolve in the
  // next.
  void TearDown() override {
    while (WSAStartupCount() > 0) WSACleanup();
    winsock::ClearResolverOverrides();
  }
};

// Besides the number, each translated code must have a system text, since a code without one would
// give an empty message. Zero means success and stays zero, so no text is asked for it.
TEST(WinsockErrors, ErrnoAndResolverResultsBecomeWinsockCodesWithTexts) {
  struct Case {
    int code;
    int expected;
  };
  const Case fromErrno[] = {
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},
      {ECONNRESET, 10054},
      {ECONNABORTED, 10053},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {EAFNOSUPPORT, 10047},
      {EINPROGRESS, 10036},
      {EAGAIN, 10035},
      {ENOTSOCK, 10038},
      {EINTR, 10004},
      {EACCES, 10013},
      {EMFILE, 10024},
      {ENOBUFS, 10055},
      {ENOTCONN, 10057},
      {EISCONN, 10056},
      {EPIPE, 10058},
      {ENETDOWN, 10050},
      {EHOSTDOWN, 10064},
      {EINVAL, 10022},
      {0, 0},
  };
  for (const auto& c : fromErrno) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(WinsockErrorFromErrno(c.code), c.expected);
    if (c.expected != 0) {
      EXPECT_FALSE(FormatSystemMessageW(static_cast<DWORD>(c.expected), LANG_ENGLISH_US).empty());
    }
  }
  const Case fromResolver[] = {
      {EAI_NONAME, 11001}, {EAI_AGAIN, 11002},  {EAI_FAIL, 11003},    {EAI_NODATA, 11004},
      {EAI_FAMILY, 10047}, {EAI_MEMORY, 10055}, {EAI_SERVICE, 10109}, {0, 0},
  };
  for (const auto& c : fromResolver) {
    SCOPED_TRACE(c.code);
    // The second argument is the errno that belongs to EAI_SYSTEM. The other resolver results
    // speak for themselves, so it is 0 here.
    EXPECT_EQ(WinsockErrorFromAddrInfo(c.code, 0), c.expected);
    if (c.expected != 0) {
      EXPECT_FALSE(FormatSystemMessageW(static_cast<DWORD>(c.expected), LANG_ENGLISH_US).empty());
    }
  }
  // A system error of the resolver carries its errno.
  EXPECT_EQ(WinsockErrorFromAddrInfo(EAI_SYSTEM, ECONNREFUSED), 10061);
}

// A plain TEST without the fixture, because the fixture's start would already have been counted.
TEST(WinsockStartup, IsCountedAndChecksTheVersion) {
  WSADATA data;
  // A version below the supported ones is refused with 10092 and must not raise the count, or the
  // later cleanups would not balance.
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), 10092);
  EXPECT_EQ(WSAStartupCount(), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  // A request above 2.2 is not an error: the start succeeds and the granted version, 2.2, is
  // written to the data.
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartupCount(), 2);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  // Two starts allow two cleanups. The third one has nothing to undo and fails with 10093.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10093);
  // Without a start, sockets and names are refused as on Windows.
  EXPECT_EQ(winsock::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), 10093);
  addrinfo* list = nullptr;
  // The resolver call returns the error code itself, where the socket calls return a marker value
  // and leave the code to WSAGetLastError.
  EXPECT_EQ(winsock::getaddrinfo("127.0.0.1", "22", nullptr, &list), 10093);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Winsock, SocketCallsReportWinsockCodes) {
  // A bound socket that does not listen refuses connections.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks a free one and getsockname writes it back into the
  // same structure for the connect below. The socket stays open until the end, which keeps the
  // port from being taken by a listening program.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(closed, reinterpret_cast<sockaddr*>(&a), &length);

  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(winsock::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10061);
  // The refused connect leaves the socket unconnected, so there is nothing to shut down and the
  // code is 10057.
  EXPECT_EQ(winsock::shutdown(s, SD_BOTH), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10057);
  EXPECT_EQ(closesocket(s), 0);
  // The first close has given the descriptor back. No descriptor may be opened between the two
  // calls, because it could get the same number and would then be closed here with success.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10038);
  ::close(closed);

  EXPECT_EQ(winsock::socket(12345, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), 10047);
}

TEST_F(Winsock, LastErrorBelongsToTheThread) {
  WSASetLastError(10061);
  // Starting at -1 makes the 0 meaningful: the thread did run and saw a clean error value of its
  // own. The join comes before the read of seen.
  int seen = -1;
  std::thread([&] { seen = WSAGetLastError(); }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST_F(Winsock, SelectWaitsForReadinessOrTheTimeout) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(pair[0], &set);
  // 50000 microseconds are the 50 ms checked below. The clock is read before select is called, so
  // the measured time cannot come out shorter than the wait.
  timeval timeout{0, 50000};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(winsock::select(pair[0] + 1, &set, nullptr, nullptr, &timeout), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  // The set is filled again because select rewrites it to hold just the ready descriptors, and
  // after the timeout that is none.
  FD_ZERO(&set);
  FD_SET(pair[0], &set);
  // The byte is already waiting, so select returns at once. The ten seconds merely limit how long
  // a broken version would hang.
  timeval longWait{10, 0};
  EXPECT_EQ(winsock::select(pair[0] + 1, &set, nullptr, nullptr, &longWait), 1);
  EXPECT_TRUE(FD_ISSET(pair[0], &set));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(Winsock, ResolverNamesAndOverrides) {
  // AF_UNSPEC lets both address families through, and the socket type keeps an address from being
  // listed once for each type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // Malformed names fail without asking a name server.
  EXPECT_EQ(winsock::getaddrinfo("bad..name", "22", &hints, &list), 11001);
  EXPECT_EQ(WSAGetLastError(), 11001);
  ASSERT_EQ(winsock::getaddrinfo("127.0.0.1", "2222", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 2222);
  winsock::freeaddrinfo(list);

  // Malformed names, so that nothing reaches a name server once the override is gone.
  winsock::SetResolverOverride("several..addresses", {"127.0.0.2", "::1", "127.0.0.1"});
  // An override with no addresses makes the name fail like an unknown host, with 11001.
  winsock::SetResolverOverride("nowhere.test", {});
  ASSERT_EQ(winsock::getaddrinfo("several..addresses", "2200", &hints, &list), 0);
  std::vector<std::string> seen;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    char text[64];
    // The address lies at a different place in the IPv4 and IPv6 structures, so the family decides
    // which one to read. The port lies at the same place in both, which is why the check below can
    // use sockaddr_in for either.
    const void* address = p->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    inet_ntop(p->ai_family, address, text, sizeof text);
    seen.push_back(text);
    EXPECT_EQ(p->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_port), 2200);
  }
  winsock::freeaddrinfo(list);
  // IPv4 and IPv6 are mixed on purpose: the addresses must come back in the order given, neither
  // sorted nor grouped by family.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.2", "::1", "127.0.0.1"}));
  EXPECT_EQ(winsock::getaddrinfo("nowhere.test", "22", &hints, &list), 11001);
  winsock::ClearResolverOverrides();
  EXPECT_EQ(winsock::getaddrinfo("several..addresses", "22", &hints, &list), 11001);
}

// The result has three forms: 1 for an address that was read, 0 for text that is no address of
// that family, and SOCKET_ERROR with a code for a bad argument. Leading zeros, zone names and
// brackets all count as malformed text.
TEST(WinsockInetPton, NumericAddressesOfEitherFamily) {
  struct Case {
    int family;
    const char* text;
    int result;
    std::vector<unsigned char> bytes;  // network order, when the result is 1
  };
  const Case cases[] = {
      {AF_INET, "10.0.0.1", 1, {10, 0, 0, 1}},
      {AF_INET, "255.255.255.255", 1, {255, 255, 255, 255}},
      {AF_INET, "1.2.3", 0, {}},
      {AF_INET, "01.2.3.4", 0, {}},
      {AF_INET, "1.2.3.256", 0, {}},
      {AF_INET, "1.2.3.4.", 0, {}},
      {AF_INET, "::1", 0, {}},
      {AF_INET6, "::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {AF_INET6, "1:2:3:4:5:6:7::", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {AF_INET6, "::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {AF_INET6, "1::2::3", 0, {}},
      {AF_INET6, "12345::", 0, {}},
      {AF_INET6, "::1.2.3.04", 0, {}},
      {AF_INET6, "fe80::1%eth0", 0, {}},
      {AF_INET6, "[::1]", 0, {}},
      {AF_INET6, "10.0.0.1", 0, {}},
      {AF_INET6, "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Sixteen bytes hold either family. The comparison takes its length from the expected bytes,
    // four for IPv4 and sixteen for IPv6.
    unsigned char buffer[16] = {};
    ASSERT_EQ(InetPtonA(c.family, c.text, buffer), c.result);
    if (c.result == 1) {
      EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + c.bytes.size()), c.bytes);
    }
  }
  unsigned char buffer[16] = {};
  // Cleared first, because malformed text gives 0 rather than an error and the code checked next
  // has to come from the bad family.
  WSASetLastError(0);
  EXPECT_EQ(InetPtonA(AF_UNIX, "1.2.3.4", buffer), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10047);  // WSAEAFNOSUPPORT
  EXPECT_EQ(InetPtonA(AF_INET, nullptr, buffer), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10014);  // WSAEFAULT
  EXPECT_EQ(InetPtonA(AF_INET, "1.2.3.4", nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10014);
}

TEST(Clock, PerformanceCounterIsTheSteadyClockInNanoseconds) {
  LARGE_INTEGER frequency{}, before{}, after{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  // 20 ms are 20,000,000 ticks at one tick per nanosecond. There is no upper limit, since a busy
  // machine may wake the thread late.
  EXPECT_GE(after.QuadPart - before.QuadPart, 20000000);
  // Both functions read the same clock, so a later reading through the other one cannot be
  // smaller.
  EXPECT_GE(SteadyClockNanoseconds(), after.QuadPart);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

}  // namespace
