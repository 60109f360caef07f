// The controller stand-in itself: what it listens on, the files it leaves,
// its table outputs, and several clients.
#include <set>
#include <thread>

#include "ssh/client_exec.h"
#include "ssh_fixture.h"

namespace sshtest {
namespace {

using ControllerSim = SshTest;

std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(ControllerSim, StopsOnSigtermLeavingOnlyTheFilesItWasToldToWrite) {
  const fs::path work = Dir() / "work";
  fs::create_directory(work);
  const auto before = FilesIn(Dir());
  Sim sim(work, {});
  ASSERT_TRUE(sim.Running());
  {
    auto client = LoggedIn(sim);
    ssh::CClientExec exit("exit");
    std::int64_t seconds = 1;
    EXPECT_EQ(exit.Exec(client->GetSocket(), client->GetSession(), 300, &seconds), 0);
  }
  const auto recordPath = sim.RecordFile();
  const int rc = sim.Stop();
  EXPECT_EQ(rc, 0) << testsupport::ReadFile(recordPath);
  // The host key, the known-hosts line, and its record on standard error (a
  // file the test redirected it to).
  EXPECT_EQ(FilesIn(work), (std::set<std::string>{"host_key", sim.KnownHosts().filename().string(),
                                                  sim.RecordFile().filename().string()}));
  EXPECT_EQ(FilesIn(Dir()), before);
}

TEST_F(ControllerSim, RefusesToListenOffLoopback) {
  for (const char* listen : {"192.0.2.1:0", "0.0.0.0:0", "[::]:0", "localhost:0"}) {
    const RunResult r = RunProgram({std::string(ZOLT_BIN_DIR) + "/zolt-controller-sim", "--listen", listen,
                                    "--host-key", (Dir() / "host_key").string()});
    EXPECT_EQ(r.exitCode, 2) << listen;
    EXPECT_NE(r.err.find("not a loopback address"), std::string::npos) << r.err;
  }
}

// The key type picks the key made and the one algorithm offered: a client
// that asks for that type alone (as ssh-keyscan -t does) gets the key of the
// known-hosts line. A key file already there is used whatever the type asked.
TEST_F(ControllerSim, MakesTheHostKeyTypeAskedForAndOffersIt) {
  struct Case {
    const char* type;
    const char* scanType;  // ssh-keyscan -t
    const char* lineType;  // in the known-hosts line
    const char* bits;      // ssh-keygen -l
  } cases[] = {
      {"ed25519", "ed25519", "ssh-ed25519", "256"},
      {"ecdsa", "ecdsa", "ecdsa-sha2-nistp256", "256"},
      {"rsa", "rsa", "ssh-rsa", "3072"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string keyName = std::string("host_key_") + c.type;
    std::string keyPart;
    {
      Sim sim(Dir(), {"--host-key-type", c.type}, "127.0.0.1:0", keyName);
      ASSERT_TRUE(sim.Running());
      const std::string port = std::to_string(sim.Port());
      const std::string line = ReadFile(sim.KnownHosts());
      EXPECT_EQ(line.rfind("[127.0.0.1]:" + port + " " + c.lineType + " ", 0), 0u) << line;
      keyPart = line.substr(line.find(' '));

      const RunResult scan = RunProgram({"ssh-keyscan", "-t", c.scanType, "-p", port, "127.0.0.1"});
      EXPECT_EQ(scan.exitCode, 0) << scan.err;
      EXPECT_EQ(scan.out, line) << scan.err;

      const RunResult length = RunProgram({"ssh-keygen", "-l", "-f", sim.KnownHosts().string()});
      EXPECT_EQ(length.out.rfind(std::string(c.bits) + " ", 0), 0u) << length.out << length.err;

      LoggedIn(sim);  // the project's client trusts the line and logs in
    }
    // Started again without the type: the key on file, not a new Ed25519 one.
    Sim again(Dir(), {}, "127.0.0.1:0", keyName);
    ASSERT_TRUE(again.Running());
    const std::string line = ReadFile(again.KnownHosts());
    EXPECT_EQ(line.substr(line.find(' ')), keyPart);
    const RunResult scan =
        RunProgram({"ssh-keyscan", "-t", c.scanType, "-p", std::to_string(again.Port()), "127.0.0.1"});
    EXPECT_EQ(scan.out, line) << scan.err;
  }
}

TEST_F(ControllerSim, RefusesAnUnknownHostKeyType) {
  for (const char* type : {"dsa", "ECDSA", ""}) {
    SCOPED_TRACE(type);
    const RunResult r = RunProgram({std::string(ZOLT_BIN_DIR) + "/zolt-controller-sim", "--host-key-type", type,
                                    "--host-key", (Dir() / "host_key").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(std::string("bad --host-key-type value (ed25519, ecdsa or rsa): ") + type), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(Dir() / "host_key"));
  }
}

TEST_F(ControllerSim, GeneratedAndRawTables) {
  const fs::path raw = Dir() / "raw.txt";
  const std::string rawText = "\n" + std::string("system> ") + TITLE + "\n1,E,x\r\nno line end";
  WriteFile(raw, rawText);
  Sim sized(Dir(), {"--table-records", "3"});
  Sim exact(Dir(), {"--table", raw.string(), "--table-raw"});
  ASSERT_TRUE(sized.Running() && exact.Running());
  std::int64_t seconds = 1;

  auto client = LoggedIn(sized);
  ssh::CClientExec readlog("readlog -a");
  ASSERT_EQ(readlog.Exec(client->GetSocket(), client->GetSession(), 300, &seconds), 0);
  const std::string table = readlog.GetOutput();
  EXPECT_EQ(table.rfind(std::string(TITLE) + "\r\n1,", 0), 0u) << table;
  EXPECT_EQ(CountOf(table, "\r\n"), 4u);
  EXPECT_NE(table.find("\r\n3,"), std::string::npos);

  auto other = LoggedIn(exact);
  ASSERT_EQ(readlog.Exec(other->GetSocket(), other->GetSession(), 300, &seconds), 0);
  EXPECT_EQ(readlog.GetOutput(), rawText);
}

TEST_F(ControllerSim, ServesSeveralClientsAtOnceAndOneAfterAnother) {
  Sim sim(Dir(), {"--output", "slow=" + (Dir() / "slow.txt").string(), "--chunk-size", "10", "--chunk-pause", "50"});
  WriteFile(Dir() / "slow.txt", std::string(100, 'y'));
  ASSERT_TRUE(sim.Running());
  for (int round = 0; round < 2; ++round) {
    auto first = LoggedIn(sim);
    auto second = LoggedIn(sim);
    std::int64_t seconds = 1;
    ssh::CClientExec a("slow"), b("slow");
    // The first command is still sending while the second runs on the other session.
    std::thread t([&] { EXPECT_EQ(a.Exec(first->GetSocket(), first->GetSession(), 300, &seconds), 0); });
    EXPECT_EQ(b.Exec(second->GetSocket(), second->GetSession(), 300, &seconds), 0);
    t.join();
    EXPECT_EQ(a.GetOutput(), std::string(100, 'y'));
    EXPECT_EQ(b.GetOutput(), std::string(100, 'y'));
  }
  EXPECT_EQ(CountOf(sim.Record(), "auth password user=admin accepted"), 4u);
}

}  // namespace
}  // namespace sshtest
