// Lines a server sends before its SSH version line: a greeting within the
// bounds is skipped, a banner without end fails the login instead of holding
// it, and while the peer keeps the library reading, the deadline and the stop
// request still end the login (the session's own receive looks at them).
#include <thread>

#include "ssh_fixture.h"

namespace sshtest {
namespace {

using ClientBanner = SshTest;

TEST_F(ClientBanner, GreetingWithinTheBoundsIsSkippedAndOneWithoutEndFailsTheLogin) {
  struct Case {
    const char* lines;
    std::int32_t result;
  };
  const Case cases[] = {
      {"3", 0},
      {"1000", 0},
      {"endless", LIBSSH2_ERROR_BANNER_RECV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Sim sim(Dir(), {"--banner-lines", c.lines});
    ASSERT_TRUE(sim.Running());
    auto client = MakeClient(sim.KnownHosts());
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    EXPECT_EQ(client->Login(USER, PASSWORD), c.result) << client->GetLastErrorText();
    if (c.result != 0) {
      const std::string why = "the server sent more than 1024 lines or 65536 bytes before its SSH version line";
      EXPECT_EQ(client->GetLastErrorText(), why);
      EXPECT_NE(LogText().find("[error] libssh2_session_handshake error. code=-2, message=" + why), std::string::npos);
      EXPECT_EQ(CountOf(sim.Record(), "auth password"), 0u);
    }
  }
}

// With bounds too large to be reached, a banner that keeps coming holds the
// library in one call; only a receive that looks at the deadline and the
// request ends it.
TEST_F(ClientBanner, DeadlineAndStopEndALoginThePeerKeepsReading) {
  Sim sim(Dir(), {"--banner-lines", "endless"});
  ASSERT_TRUE(sim.Running());
  {
    auto client = MakeClient(sim.KnownHosts(), 5, 20);  // a budget of 120 ms
    client->SetBannerLimits(SIZE_MAX, SIZE_MAX);
    ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
    EXPECT_EQ(client->Login(USER, PASSWORD), LIBSSH2_ERROR_EAGAIN);
  }
  auto client = MakeClient(sim.KnownHosts(), 30000, 10);  // a budget of 300 s
  client->SetBannerLimits(SIZE_MAX, SIZE_MAX);
  CStopRequest stop;
  client->SetStopRequest(&stop);
  ASSERT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
  std::thread stopper([&] {
    sim.WaitForRecord("banner without end");
    std::this_thread::sleep_for(100ms);
    stop.Set();
  });
  EXPECT_EQ(client->Login(USER, PASSWORD), ssh::ERROR_STOPPED);
  stopper.join();
  EXPECT_EQ(client->GetLastErrorText(), "the service is stopping");
}

}  // namespace
}  // namespace sshtest
