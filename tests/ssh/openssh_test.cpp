// The controller stand-in answers the OpenSSH client as well, with the host
// key checked against the known-hosts line it wrote.
#include "ssh_fixture.h"

namespace sshtest {
namespace {

using OpenSshClient = SshTest;

std::vector<std::string> SshCommand(const Sim& sim, const std::string& command) {
  return {"sshpass",
          "-p",
          PASSWORD,
          "ssh",
          "-F",
          "/dev/null",
          "-p",
          std::to_string(sim.Port()),
          "-o",
          "UserKnownHostsFile=" + sim.KnownHosts().string(),
          "-o",
          "GlobalKnownHostsFile=/dev/null",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "BatchMode=no",
          "-o",
          "PreferredAuthentications=password",
          "-o",
          "NumberOfPasswordPrompts=1",
          std::string(USER) + "@127.0.0.1",
          command};
}

TEST_F(OpenSshClient, ReadsTheTableAndTheExitStatus) {
  const fs::path table = Dir() / "table.txt";
  WriteFile(table, std::string(TITLE) + "\n2,Error,Active,System,2024-01-02,2,0x2,b,False\n");
  Sim sim(Dir(), {"--table", table.string()});
  ASSERT_TRUE(sim.Running());

  const RunResult readlog = RunProgram(SshCommand(sim, "readlog -a"));
  EXPECT_EQ(readlog.exitCode, 0) << readlog.err;
  EXPECT_EQ(readlog.out, std::string(TITLE) + "\r\n2,Error,Active,System,2024-01-02,2,0x2,b,False\r\n");

  const RunResult unknown = RunProgram(SshCommand(sim, "bogus"));
  EXPECT_EQ(unknown.exitCode, 1);

  // A host key that is not the recorded one stops the OpenSSH client too.
  WriteFile(sim.KnownHosts(), "");
  const RunResult untrusted = RunProgram(SshCommand(sim, "exit"));
  EXPECT_NE(untrusted.exitCode, 0);
  EXPECT_EQ(CountOf(sim.Record(), "exec command="), 2u);
}

}  // namespace
}  // namespace sshtest
