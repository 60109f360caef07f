// The SSH client against real sockets and the controller stand-in: the
// address walk and its Winsock codes, login with the host-key check, the
// retry rule, and shutdown.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ssh/client_revoked.h"

#include "ssh_fixture.h"

namespace sshtest {
namespace {

// A TCP socket bound to a loopback address, listening or not (a bound socket
// that does not listen refuses connections).
class BoundSocket {
 public:
  // Port 0 lets the kernel choose a free port. If the bind or the listen fails, the descriptor is
  // closed and set back to -1, so Ok() is false and Port() stays 0.
  BoundSocket(const char* address, std::uint16_t port, bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd_, 8) != 0)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the number is known only after the bind, so the address is read back; Port()
    // then gives it in host byte order.
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::uint16_t Port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool HasPendingConnection() const {
    // A listening socket polls readable once a connection sits in its queue. The zero timeout
    // makes this a snapshot that never waits. The kernel completes the connection by itself, so a
    // client's connect succeeds although nothing here calls accept.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  // -1 means no socket; both Ok() and the destructor go by it.
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using ClientConnect = SshTest;

TEST_F(ClientConnect, RefusedPortGivesConnectionRefusedAndTheLogLines) {
  // Holding the port without listening keeps other programs off it while the client is refused,
  // which a merely unused port number could not promise.
  BoundSocket closed("127.0.0.1", 0, false);
  ASSERT_TRUE(closed.Ok());
  auto client = MakeClient(Dir() / "known_hosts");
  // 10061 is WSAECONNREFUSED: the client reports the Winsock number, not the errno of the socket
  // underneath.
  EXPECT_EQ(client->Connect("127.0.0.1", closed.Port()), 10061);
  EXPECT_EQ(client->GetSocket(), INVALID_SOCKET);
  EXPECT_TRUE(ContainsInOrder(
      LogText(), {"[trace] libssh2_init call start.", "[trace] getaddrinfo call start.", "[trace] socket call start.",
                  "[trace] connect call start.", "[error] connect error", "[error] socket or connect error"}));
}

TEST_F(ClientConnect, NameThatDoesNotResolveGivesHostNotFound) {
  // Names the resolver rejects as malformed, without asking any name server.
  for (const char* name : {"controller..invalid", "no such host"}) {
    auto client = MakeClient(Dir() / "known_hosts");
    // 11001 is WSAHOST_NOT_FOUND.
    EXPECT_EQ(client->Connect(name, 22), 11001) << name;
  }
  // Read once after the loop, so the counts cover both names: one resolver error for each, and no
  // socket ever created because the walk has no address to start on.
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "[error] getaddrinfo error"), 2u);
  EXPECT_EQ(CountOf(log, "socket call start."), 0u);
}

TEST_F(ClientConnect, SeveralAddressesUseTheFirstThatAccepts) {
  BoundSocket accepting("127.0.0.1", 0, true);
  ASSERT_TRUE(accepting.Ok());
  // Same port number on another loopback address, so the three resolver entries differ in address
  // only. It listens as well, which makes an unwanted further connect visible as a pending
  // connection.
  BoundSocket later("127.0.0.3", accepting.Port(), true);
  ASSERT_TRUE(later.Ok());
  // 127.0.0.2 has nothing on that port and refuses.
  winsock::SetResolverOverride("controller.test", {"127.0.0.2", "127.0.0.1", "127.0.0.3"});
  auto client = MakeClient(Dir() / "known_hosts");
  ASSERT_EQ(client->Connect("controller.test", accepting.Port()), 0);
  EXPECT_NE(client->GetSocket(), INVALID_SOCKET);
  EXPECT_TRUE(accepting.HasPendingConnection());
  EXPECT_FALSE(later.HasPendingConnection());
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "connect call start."), 2u);
  EXPECT_EQ(CountOf(log, "[error] connect error"), 1u);
  EXPECT_EQ(CountOf(log, "socket or connect error"), 0u);
}

TEST_F(ClientConnect, EveryAddressFailingGivesTheLastCodeAfterOneLinePerAddress) {
  BoundSocket closed("127.0.0.1", 0, false);
  ASSERT_TRUE(closed.Ok());
  winsock::SetResolverOverride("controller.test", {"127.0.0.2", "127.0.0.1", "127.0.0.3"});
  auto client = MakeClient(Dir() / "known_hosts");
  EXPECT_EQ(client->Connect("controller.test", closed.Port()), 10061);
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "[error] connect error"), 3u);
  // The summary line comes once the list is used up, after the three lines for the single
  // addresses.
  EXPECT_TRUE(ContainsInOrder(log, {"connect error", "connect error", "connect error", "socket or connect error"}));
}

TEST_F(ClientConnect, WithoutWinsockStartedNothingConnects) {
  // Undoes the start made before the test body, so Winsock counts as not started when the client
  // runs.
  WSACleanup();
  auto client = MakeClient(Dir() / "known_hosts");
  // 10093 is WSANOTINITIALISED. Nothing needs to listen on port 22, as the call has to fail before
  // any connection is tried.
  EXPECT_EQ(client->Connect("127.0.0.1", 22), 10093);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);  // for TearDown
}

using ClientLogin = SshTest;

TEST_F(ClientLogin, SucceedsWithTheRightPasswordAndTrustedKey) {
  Sim sim(Dir(), {});
  ASSERT_TRUE(sim.Running());
  auto client = MakeClient(sim.KnownHosts());
  ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
  ASSERT_EQ(client->Login(USER, PASSWORD), 0) << client->GetLastErrorText();
  EXPECT_NE(client->GetSession(), nullptr);
  EXPECT_TRUE(sim.WaitForRecord("auth password user=admin accepted"));
  EXPECT_TRUE(ContainsInOrder(
      LogText(), {"[trace] libssh2_session_init call start.", "[trace] libssh2_session_set_blocking call start.",
                  "[trace] libssh2_session_handshake call start.", "[trace] libssh2_userauth_password call start."}));
  // Covers the whole log, so an error that was logged and then recovered from would fail the test
  // too.
  EXPECT_EQ(CountOf(LogText(), "[error]"), 0u);
}

TEST_F(ClientLogin, RefusedPasswordGivesTheLibraryCodeAndKeepsTheSession) {
  // Two ways to the same refusal: a wrong password at a normal controller, and the right password
  // at a controller that denies everyone. The client must report both alike.
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    const char* password;
  } cases[] = {{"wrong password", {}, "wrong"}, {"controller refuses every login", {"--refuse-login"}, PASSWORD}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(Dir(), c.simArgs);
    ASSERT_TRUE(sim.Running());
    auto client = MakeClient(sim.KnownHosts());
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    const int rc = client->Login(USER, c.password);
    EXPECT_EQ(rc, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
    // A refused password does not tear the session down. It stays until Shutdown below releases it
    // together with the socket.
    EXPECT_NE(client->GetSession(), nullptr);
    EXPECT_FALSE(client->GetLastErrorText().empty());
    // The expected line is built from the returned code and the error text, so the log, the return
    // value and GetLastErrorText must all agree.
    EXPECT_NE(LogText().find("[error] libssh2_userauth_password error. code=" + std::to_string(rc) +
                             ", message=" + client->GetLastErrorText()),
              std::string::npos);
    EXPECT_TRUE(sim.WaitForRecord("auth password user=admin denied"));
    client->Shutdown();
    EXPECT_EQ(client->GetSession(), nullptr);
    EXPECT_EQ(client->GetSocket(), INVALID_SOCKET);
  }
}

// The known-hosts line of another host key, for the same name.
std::string OtherKeyLine(const fs::path& dir, std::uint16_t port) {
  Sim other(dir, {}, "127.0.0.1:0", "other_host_key");
  std::string line = ReadFile(other.KnownHosts());
  const auto blank = line.find(' ');
  return "[127.0.0.1]:" + std::to_string(port) + line.substr(blank);
}

TEST_F(ClientLogin, UntrustedHostKeyEndsTheLoginBeforeThePassword) {
  Sim sim(Dir(), {});
  ASSERT_TRUE(sim.Running());
  const std::string port = std::to_string(sim.Port());
  const std::string ownLine = ReadFile(sim.KnownHosts());
  // Keeps the leading blank, so a case can put any host name directly in front of it.
  const std::string keyPart = ownLine.substr(ownLine.find(' '));
  struct Case {
    const char* name;
    std::string fileContent;  // empty: no file
    const char* says;
  } cases[] = {
      {"missing file", "", "does not exist"},
      {"host not listed", "[127.0.0.9]:" + port + keyPart, "is not listed"},
      {"listed for port 22 only", "127.0.0.1" + keyPart, "is not listed"},
      {"listed with another key", OtherKeyLine(Dir(), sim.Port()), "differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the array gives each case its own file name: kh-0, kh-1 and so on. The
    // missing-file case depends on this, since a shared name could find a file left by another
    // case.
    const fs::path file = Dir() / (std::string("kh-") + std::to_string(&c - cases));
    if (!c.fileContent.empty()) WriteFile(file, c.fileContent);
    const std::size_t loginsBefore = CountOf(sim.Record(), "auth password");
    const std::size_t handshakesBefore = CountOf(sim.Record(), "handshake done");
    auto client = MakeClient(file);
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    EXPECT_EQ(client->Login(USER, PASSWORD), ssh::CClient::HOSTKEY_NOT_TRUSTED);
    const std::string text = client->GetLastErrorText();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    // The refusal is logged under the handshake's name although the handshake itself completes, as
    // the "handshake done" count below shows; the key check follows it.
    EXPECT_NE(LogText().find("[error] libssh2_session_handshake error. code=-46, message=" + text), std::string::npos);
    EXPECT_EQ(CountOf(LogText(), "libssh2_userauth_password call start."), 0u);
    client.reset();
    // Each case adds one handshake and one session end. With two cases done, this waits for the
    // third end. Only then is the record complete enough for a missing "auth password" to prove
    // that no password was sent.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(sim.Record(), "session end") > handshakesBefore; }, 5s));
    EXPECT_EQ(CountOf(sim.Record(), "handshake done"), handshakesBefore + 1);
    EXPECT_EQ(CountOf(sim.Record(), "auth password"), loginsBefore) << sim.Record();
  }
}

// A known-hosts file as Windows tools write it: PowerShell's ">" makes
// UTF-16 with a byte-order mark and CR LF, Notepad may add a UTF-8 mark. Each
// is trusted as its plain twin would be; UTF-16 that does not decode is
// refused with its encoding named.
TEST_F(ClientLogin, KnownHostsInUtf16OrWithAUtf8MarkAreReadAsMeant) {
  Sim sim(Dir(), {});
  ASSERT_TRUE(sim.Running());
  std::string line = ReadFile(sim.KnownHosts());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The line end is stripped first so that CR LF can take its place. The comment line in front
  // makes the key entry the second line of the file.
  const std::string text = "# recorded on Windows\r\n" + line + "\r\n";
  // Works for ASCII only: each character becomes one 16-bit unit with a zero high byte, so "#"
  // turns into 23 00 in little endian and 00 23 in big endian.
  auto utf16 = [](const std::string& ascii, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    // The braces matter: they build a string of exactly these two characters, whereas parentheses
    // would select the constructor that takes a count and a fill character.
    for (char c : ascii) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
  };
  struct Case {
    const char* name;
    std::string content;
    const char* refusal;  // null: trusted
  };
  // The added "x" makes the byte count odd. The bytes 00 D8 are the unit D800, a high surrogate
  // with nothing after it; their length is passed explicitly because a plain literal would end at
  // its zero byte.
  const Case cases[] = {
      {"UTF-16 LE with mark", utf16(text, true), nullptr},
      {"UTF-16 BE with mark", utf16(text, false), nullptr},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + text, nullptr},
      {"UTF-16 LE cut short", utf16(text, true) + "x", "UTF-16 LE with an odd number of bytes"},
      {"UTF-16 LE with a lone surrogate", utf16(text, true) + std::string("\x00\xD8", 2),
       "UTF-16 LE with a surrogate that has no pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Dir() / (std::string("kh-enc-") + std::to_string(&c - cases));
    WriteFile(file, c.content);
    auto client = MakeClient(file);
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    if (c.refusal == nullptr) {
      EXPECT_EQ(client->Login(USER, PASSWORD), 0) << client->GetLastErrorText();
    } else {
      EXPECT_EQ(client->Login(USER, PASSWORD), ssh::CClient::HOSTKEY_NOT_TRUSTED);
      EXPECT_NE(client->GetLastErrorText().find(c.refusal), std::string::npos) << client->GetLastErrorText();
    }
  }
}

// Moves the calling thread (and the processes it starts) into a network
// namespace of its own with loopback up, where port 22 is free whatever the
// machine runs. False where that is not permitted.
bool OwnNetworkNamespace() {
  // Needs privileges, hence the false return. Nothing moves the thread back, so what it opens
  // later also lives in the new namespace.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Nothing is sent through this socket; it only gives the interface ioctl calls a descriptor to
  // work on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback is down in a new namespace. The current flags are read first and the new ones added,
  // so that the write does not clear the others; if the read fails, the write is skipped.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

TEST_F(ClientLogin, OnPort22TheBareHostNameIsLookedUp) {
  // As OpenSSH records it: "host key" for port 22, "[host]:22 key" never.
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
  // Must come after the namespace change, because a process inherits the namespace of the thread
  // that starts it.
  Sim sim(Dir(), {}, "127.0.0.1:22");
  ASSERT_TRUE(sim.Running());
  ASSERT_EQ(sim.Port(), 22);
  const std::string ownLine = ReadFile(sim.KnownHosts());
  const std::string keyPart = ownLine.substr(ownLine.find(' '));
  // Both files hold the server's own key, so only the form of the name decides between trust and
  // refusal.
  struct Case {
    const char* name;
    std::string fileContent;
    int login;
  } cases[] = {
      {"bare name", "127.0.0.1" + keyPart, 0},
      {"name with port 22", "[127.0.0.1]:22" + keyPart, ssh::CClient::HOSTKEY_NOT_TRUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Dir() / (std::string("kh-22-") + std::to_string(&c - cases));
    WriteFile(file, c.fileContent);
    auto client = MakeClient(file);
    ASSERT_EQ(client->Connect("127.0.0.1", 22), 0);
    EXPECT_EQ(client->Login(USER, PASSWORD), c.login) << client->GetLastErrorText();
  }
}

TEST_F(ClientLogin, KeysRecordedWithSshKeyscanAreTrustedPlainAndHashed) {
  Sim sim(Dir(), {});
  ASSERT_TRUE(sim.Running());
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "hashed" : "plain");
    std::vector<std::string> args = {"ssh-keyscan", "-p", std::to_string(sim.Port())};
    if (hashed) args.push_back("-H");
    args.push_back("127.0.0.1");
    const RunResult scan = RunProgram(args);
    ASSERT_EQ(scan.exitCode, 0) << scan.err;
    // Hashed names begin with "|1|". The check makes sure the tool really produced the form this
    // round is about; otherwise the hashed round could pass on plain lines.
    ASSERT_EQ(scan.out.find("|1|") != std::string::npos, hashed) << scan.out;
    const fs::path file = Dir() / (hashed ? "kh-hashed" : "kh-plain");
    WriteFile(file, scan.out);
    auto client = MakeClient(file);
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    EXPECT_EQ(client->Login(USER, PASSWORD), 0) << client->GetLastErrorText();
  }
}

TEST_F(ClientLogin, HandshakeThatNeverCompletesFailsAfterTheRetryBudget) {
  Sim sim(Dir(), {"--handshake-delay", "never"});
  ASSERT_TRUE(sim.Running());
  constexpr std::int32_t limit = 5;
  constexpr std::uint64_t interval = 10;
  // A limit of 5 at 10 ms gives 6 pauses, so Login may not give up before 60 ms. The test sets
  // only this lower bound, since a loaded machine can stretch the pauses.
  auto client = MakeClient(sim.KnownHosts(), limit, interval);
  ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Login(USER, PASSWORD), LIBSSH2_ERROR_EAGAIN);
  // limit + 1 pauses of the interval at the least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds((limit + 1) * interval));
  EXPECT_NE(LogText().find("[error] libssh2_session_handshake error. code=-37, message=gave up waiting"),
            std::string::npos);
  EXPECT_EQ(client->GetLastErrorText(), "gave up waiting for the controller");
  // The password step lies behind the handshake, so giving up there must leave no login attempt at
  // the controller.
  EXPECT_EQ(CountOf(sim.Record(), "auth password"), 0u);
}

TEST_F(ClientLogin, SlowHandshakeWithinTheRetryBudgetSucceeds) {
  Sim sim(Dir(), {"--handshake-delay", "300"});
  ASSERT_TRUE(sim.Running());
  // About 1000 pauses of 10 ms make a budget near 10 s, wide enough for the delayed handshake.
  auto client = MakeClient(sim.KnownHosts(), 1000, 10);
  ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
  EXPECT_EQ(client->Login(USER, PASSWORD), 0) << client->GetLastErrorText();
}

TEST_F(ClientLogin, StopRequestEndsAStuckHandshakeAtOnce) {
  Sim sim(Dir(), {"--handshake-delay", "never"});
  ASSERT_TRUE(sim.Running());
  // A budget of 300 s in pauses of 100 s: only a pause that watches the
  // request itself, not the socket alone, ends within the bound.
  auto client = MakeClient(sim.KnownHosts(), 3, 100000);
  CStopRequest stop;
  client->SetStopRequest(&stop);
  ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
  // Written by the stopper thread and read here only after join, which orders the two accesses
  // without a lock.
  std::chrono::steady_clock::time_point setAt;
  std::thread stopper([&] {
    // Waiting for this entry makes sure Login is already inside the handshake when the request is
    // set, so the test covers interrupting a wait and not a check on entry.
    sim.WaitForRecord("handshake withheld");
    setAt = std::chrono::steady_clock::now();
    stop.Set();
  });
  EXPECT_EQ(client->Login(USER, PASSWORD), ssh::ERROR_STOPPED);
  // Taken before join, so the time the thread needs to finish does not count. The 20 s bound
  // leaves room for a slow machine yet stays far below a single pause of 100 s.
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(returned - setAt, 20s);
  EXPECT_EQ(client->GetLastErrorText(), "the service is stopping");
  // Once set, the request also ends a connect before it waits.
  auto again = MakeClient(sim.KnownHosts());
  again->SetStopRequest(&stop);
  EXPECT_EQ(again->Connect("127.0.0.1", sim.Port()), ssh::ERROR_STOPPED);
}

// "@revoked" lines are the system's own to read: the library skips them.
TEST_F(ClientLogin, RevokedKeyIsRefusedBeforeThePasswordWhateverElseIsListed) {
  Sim sim(Dir(), {});
  ASSERT_TRUE(sim.Running());
  const std::string port = std::to_string(sim.Port());
  const std::string name = "[127.0.0.1]:" + port;
  const std::string ownLine = ReadFile(sim.KnownHosts());
  const std::string keyPart = ownLine.substr(ownLine.find(' '));  // " TYPE KEY\n"
  const std::string other = OtherKeyLine(Dir(), sim.Port());
  // The hashed form of the name, as ssh-keygen -H writes it.
  WriteFile(Dir() / "plain", ownLine);
  // ssh-keygen -H replaces the names in the file itself, so the hashed line is read back from the
  // same path afterwards.
  ASSERT_EQ(RunProgram({"ssh-keygen", "-H", "-f", (Dir() / "plain").string()}).exitCode, 0);
  const std::string hashed = ReadFile(Dir() / "plain");
  const std::string hashedName = hashed.substr(0, hashed.find(' '));
  // Every file also lists the server's key in a plain, trusted line, so a refusal can come only
  // from the @revoked line. That line must match in both host and key: the last three cases miss
  // by another host, by a negated pattern and by another key. "@REVOKED" shows that the marker's
  // case does not matter.
  struct Case {
    const char* name;
    std::string file;
    bool refused;
  } cases[] = {
      {"revoked line and plain line for the same key", "@revoked " + name + keyPart + ownLine, true},
      {"plain line first, revoked line after it", ownLine + "# note\n@revoked " + name + keyPart, true},
      {"revoked through a wildcard", "@revoked [127.0.0.*]:*" + keyPart + ownLine, true},
      {"revoked in a hashed line", "@REVOKED " + hashedName + keyPart + ownLine, true},
      {"revoked for another host only", "@revoked [127.0.0.9]:" + port + keyPart + ownLine, false},
      {"revoked with a negation that excludes the host", "@revoked *,!" + name + keyPart + ownLine, false},
      {"another key revoked", "@revoked " + other.substr(0, other.find(' ')) + other.substr(other.find(' ')) + ownLine,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Dir() / (std::string("kh-") + std::to_string(&c - cases));
    WriteFile(file, c.file);
    const std::size_t loginsBefore = CountOf(sim.Record(), "auth password");
    auto client = MakeClient(file);
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    const std::int32_t rc = client->Login(USER, PASSWORD);
    if (c.refused) {
      EXPECT_EQ(rc, ssh::CClient::HOSTKEY_NOT_TRUSTED);
      // The text stops at "(line " because the number depends on where each case puts its revoked
      // line.
      EXPECT_NE(client->GetLastErrorText().find("is marked @revoked in " + file.string() + " (line "),
                std::string::npos)
          << client->GetLastErrorText();
      client.reset();
      EXPECT_EQ(CountOf(sim.Record(), "auth password"), loginsBefore) << sim.Record();
    } else {
      // Here the @revoked line does not apply and the plain line must still be honoured, so the
      // login goes through.
      EXPECT_EQ(rc, 0) << client->GetLastErrorText();
    }
  }
}

// The whole name has to match, letter case aside, and brackets are ordinary characters. A negated
// pattern that matches wins over the others: in "*,!ctl.example" the star accepts ctl.example and
// the negation takes it back, while in "*,!other" the negation does not apply and the star stands.
// An empty list or a malformed hash matches nothing.
TEST(HostPatterns, FollowTheKnownHostsRules) {
  struct Case {
    const char* patterns;
    const char* name;
    bool matches;
  } cases[] = {
      {"ctl.example", "ctl.example", true},
      {"CTL.Example", "ctl.example", true},
      {"a,ctl.example", "ctl.example", true},
      {"ctl.example", "ctl.example2", false},
      {"ctl*", "ctl.example", true},
      {"c?l.example", "ctl.example", true},
      {"*,!ctl.example", "ctl.example", false},
      {"*,!other", "ctl.example", true},
      {"!ctl.example", "ctl.example", false},
      {"[ctl]:2222", "[ctl]:2222", true},
      {"[ctl]:2222", "ctl", false},
      {"", "ctl", false},
      {"|1|bad|base64", "ctl", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh::HostPatternsMatch(c.patterns, c.name), c.matches) << c.patterns << " / " << c.name;
  }
}

using ClientShutdown = SshTest;

TEST_F(ClientShutdown, ReleasesSessionAndSocketAndCanBeRepeated) {
  {
    // A client that never connected has nothing to release; Shutdown must neither fail nor leave
    // an error text, even when called twice.
    auto never = MakeClient(Dir() / "known_hosts");
    never->Shutdown();
    never->Shutdown();
    EXPECT_EQ(never->GetLastErrorText(), "");
  }
  Sim sim(Dir(), {});
  ASSERT_TRUE(sim.Running());
  auto client = LoggedIn(sim);
  client->Shutdown();
  EXPECT_EQ(client->GetSession(), nullptr);
  EXPECT_EQ(client->GetSocket(), INVALID_SOCKET);
  EXPECT_TRUE(sim.WaitForRecord("session end"));
  // The controller is told why: the application ends the connection.
  EXPECT_NE(sim.Record().find("session closed: Received SSH_MSG_DISCONNECT: 11:Connection Shutdown\n"),
            std::string::npos)
      << sim.Record();
  // Session and socket are already gone here, so the repeated call must not release either a
  // second time.
  client->Shutdown();
  client.reset();  // the destructor shuts down once more
}

}  // namespace
}  // namespace sshtest
