// Commands on exec channels of a session to the controller stand-in: output,
// exit status and signal, the wait budgets, and runs that do not end well.
#include <chrono>

#include "ssh/client_exec.h"
#include "ssh_fixture.h"

namespace sshtest {
namespace {

class Exec : public SshTest {
 protected:
  // Starts the stand-in with the arguments and logs in to it.
  void Start(const std::vector<std::string>& simArgs) {
    sim_ = std::make_unique<Sim>(Dir(), simArgs);
    ASSERT_TRUE(sim_->Running());
    client_ = LoggedIn(*sim_);
    ASSERT_NE(client_->GetSession(), nullptr);
  }
  std::int32_t Run(ssh::CClientExec& command, std::int32_t waits = 300, std::int64_t seconds = 1) {
    return command.Exec(client_->GetSocket(), client_->GetSession(), waits, &seconds);
  }
  fs::path Canned(const std::string& name, const std::string& content) {
    const fs::path file = Dir() / name;
    WriteFile(file, content);
    return file;
  }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<ssh::CClient> client_;
};

TEST_F(Exec, ExitGivesThePromptAndReadlogTheTableWithTheLogLines) {
  const fs::path table = Canned("table.txt", std::string(TITLE) + "\n1,Info,Active,System,2024-01-01,1,0x1,hi,False\n");
  Start({"--table", table.string(), "--prompt", "ctl> "});
  ssh::CClientExec exit("exit");
  EXPECT_EQ(Run(exit), 0);
  EXPECT_EQ(exit.GetOutput(), "ctl> ");
  EXPECT_EQ(exit.GetExitStatus(), 0);
  EXPECT_EQ(exit.GetCommand(), "exit");

  ssh::CClientExec readlog("readlog -a");
  EXPECT_EQ(Run(readlog), 0);
  EXPECT_EQ(readlog.GetOutput(), std::string(TITLE) + "\r\n1,Info,Active,System,2024-01-01,1,0x1,hi,False\r\n");
  EXPECT_EQ(readlog.GetExitSignal(), "");
  EXPECT_TRUE(ContainsInOrder(
      LogText(), {"[trace] libssh2_channel_open_session call start.", "[trace] libssh2_channel_exec call start.",
                  "[trace] libssh2_channel_read call start.", "[trace] libssh2_channel_close call start.",
                  "[debug] recv data\n" + readlog.GetOutput(), "[trace] libssh2_channel_close Exit: 0"}));
  EXPECT_TRUE(sim_->WaitForRecord("exec command=readlog -a"));
}

TEST_F(Exec, OutputInManyPiecesIsReadWholeOnASmallBudget) {
  // Ten pieces with pauses: with a budget of three waits, only waits that end
  // without data may count, or the output would be cut.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + " of the canned output, forty bytes.\r\n";
  const fs::path file = Canned("show.txt", text);
  Start({"--output", "show=" + file.string(), "--chunk-size", "64", "--chunk-pause", "60"});
  ssh::CClientExec show("show");
  EXPECT_EQ(Run(show, 3, 1), 0);
  EXPECT_EQ(show.GetOutput(), text);
}

TEST_F(Exec, OutputThatStopsFlowingIsCutAfterTheWaitBudget) {
  const std::string text(150, 'x');
  const fs::path file = Canned("slow.txt", text);
  // The second piece comes 3 s after the first; one wait of 1 s ends without data.
  Start({"--output", "slow=" + file.string(), "--chunk-size", "50", "--chunk-pause", "3000"});
  ssh::CClientExec slow("slow");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(slow, 1, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(slow.GetOutput(), text.substr(0, 50));
  EXPECT_TRUE(sim_->WaitForRecord("client closed the channel after 50 of 150 bytes"));
}

TEST_F(Exec, NoWaitsTriesOpenOnceAndReadsNothing) {
  Start({});
  // With the stand-in paused its answer to the open cannot be there yet, so
  // the one try without waiting must give up (on loopback it would often
  // have the answer at once).
  sim_->Pause();
  ssh::CClientExec exit("exit");
  EXPECT_EQ(Run(exit, 0, 1), LIBSSH2_ERROR_EAGAIN);
  sim_->Resume();
  EXPECT_EQ(exit.GetOutput(), "");
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "libssh2_channel_open_session call start."), 1u);
  EXPECT_NE(log.find("[error] libssh2_channel_open_session error. code=-37, message="), std::string::npos);
  EXPECT_EQ(CountOf(log, "libssh2_channel_exec call start."), 0u);
  EXPECT_EQ(CountOf(log, "libssh2_channel_read call start."), 0u);
}

TEST_F(Exec, ExitStatusAndSignalAreReportedWithTheOutputKept) {
  {
    Start({"--exit-status", "3"});
    ssh::CClientExec exit("exit");
    EXPECT_EQ(Run(exit), 0);
    EXPECT_EQ(exit.GetExitStatus(), 3);
    EXPECT_EQ(exit.GetOutput(), "system> ");
    ssh::CClientExec unknown("no-such-command");
    EXPECT_EQ(Run(unknown), 0);
    EXPECT_EQ(unknown.GetExitStatus(), 1);
    EXPECT_EQ(unknown.GetOutput(), "Command not recognized: no-such-command\r\n");
    const std::string log = LogText();
    EXPECT_NE(log.find("[trace] libssh2_channel_close Exit: 3"), std::string::npos);
    EXPECT_NE(log.find("[trace] libssh2_channel_close Exit: 1"), std::string::npos);
  }
  client_.reset();
  Start({"--exit-signal", "KILL"});
  ssh::CClientExec killed("exit");
  EXPECT_EQ(Run(killed), 0);
  EXPECT_EQ(killed.GetExitSignal(), "KILL");
  EXPECT_EQ(killed.GetOutput(), "system> ");
  EXPECT_NE(LogText().find("[error] Got signal: KILL"), std::string::npos);
}

TEST_F(Exec, CloseThatNeverSucceedsDropsTheOutput) {
  Start({"--never-close"});
  ssh::CClientExec exit("exit");
  EXPECT_EQ(Run(exit, 2, 1), 0);
  EXPECT_EQ(exit.GetOutput(), "");
  EXPECT_EQ(exit.GetExitStatus(), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("[trace] libssh2_channel_close Exit: 0"), std::string::npos);
  EXPECT_EQ(log.find("recv data"), std::string::npos);
  // The session still serves commands, and shutting it down does not wait
  // for the channel that never closed.
  ssh::CClientExec again("exit");
  EXPECT_EQ(Run(again, 1, 1), 0);
  const auto start = std::chrono::steady_clock::now();
  client_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(sim_->WaitForRecord("session end"));
}

TEST_F(Exec, SecondRunOnTheSameObjectStartsClean) {
  const fs::path table = Dir() / "table.txt";  // not there yet: the first run fails with status 1
  Start({"--table", table.string()});
  ssh::CClientExec readlog("readlog -a");
  EXPECT_EQ(Run(readlog), 0);
  EXPECT_EQ(readlog.GetExitStatus(), 1);
  EXPECT_EQ(readlog.GetOutput(), "Event log is not available.\r\n");
  WriteFile(table, std::string(TITLE) + "\n");
  EXPECT_EQ(Run(readlog), 0);
  EXPECT_EQ(readlog.GetExitStatus(), 0);
  EXPECT_EQ(readlog.GetOutput(), std::string(TITLE) + "\r\n");
  EXPECT_EQ(CountOf(sim_->Record(), "exec command=readlog -a"), 2u);
}

TEST_F(Exec, RunWhoseChannelDoesNotCloseKeepsNoStatusOfTheRunBefore) {
  // The same object ran on another session first, ending with status 3 and
  // a signal; a run whose channel never closes must not report either.
  ssh::CClientExec exit("exit");
  Start({"--exit-status", "3"});
  ASSERT_EQ(Run(exit), 0);
  ASSERT_EQ(exit.GetExitStatus(), 3);
  client_.reset();
  Start({"--exit-signal", "KILL"});
  ssh::CClientExec killed("exit");
  ASSERT_EQ(Run(killed), 0);
  ASSERT_EQ(killed.GetExitSignal(), "KILL");
  client_.reset();
  Start({"--never-close"});
  EXPECT_EQ(Run(exit, 2, 1), 0);
  EXPECT_EQ(exit.GetExitStatus(), 0);
  EXPECT_EQ(exit.GetOutput(), "");
  EXPECT_EQ(Run(killed, 2, 1), 0);
  EXPECT_EQ(killed.GetExitSignal(), "");
  EXPECT_EQ(killed.GetExitStatus(), 0);
}

TEST_F(Exec, LargeOutputArrivesWhole) {
  Start({"--table-megabytes", "3"});
  ssh::CClientExec readlog("readlog -a");
  EXPECT_EQ(Run(readlog, 5, 1), 0);
  EXPECT_GE(readlog.GetOutput().size(), 3000000u);
  EXPECT_EQ(readlog.GetOutput().rfind(TITLE, 0), 0u);
  EXPECT_EQ(readlog.GetOutput().substr(readlog.GetOutput().size() - 2), "\r\n");
}

}  // namespace
}  // namespace sshtest
