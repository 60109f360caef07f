// Commands on exec channels of a session to the controller stand-in: output,
// exit status and signal, the wait budgets, and runs that do not end well.
#include <chrono>
#include <thread>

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
                  // One line, the output's line ends shown escaped.
                  "[debug] recv data: " + std::string(TITLE) +
                      "\\x0d\\x0a1,Info,Active,System,2024-01-01,1,0x1,hi,False\\x0d\\x0a\r\n",
                  "[trace] libssh2_channel_close Exit: 0"}));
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

TEST_F(Exec, OutputThatDoesNotEndWithinTheDeadlineFailsTheRunAndKeepsNothing) {
  const std::string text(150, 'x');
  const fs::path file = Canned("slow.txt", text);
  // The second piece comes 3 s after the first; the run has 1 s.
  Start({"--output", "slow=" + file.string(), "--chunk-size", "50", "--chunk-pause", "3000"});
  ssh::CClientExec slow("slow");
  EXPECT_EQ(Run(slow, 1, 1), ssh::ERROR_OUTPUT_INCOMPLETE);
  EXPECT_EQ(slow.GetOutput(), "");
  EXPECT_EQ(client_->GetLastErrorText(),
            "the output of slow did not end within 1 s (50 bytes read): the output is not used");
  EXPECT_EQ(LogText().find("recv data"), std::string::npos);
}

TEST_F(Exec, OutputThatKeepsTricklingIsCutAtTheDeadlineOfTheWholeRun) {
  // 10 bytes every 50 ms: every wait ends with data, so only a deadline for
  // the whole run ends it (the whole output would take 500 s).
  const fs::path file = Canned("trickle.txt", std::string(100000, 't'));
  Start({"--output", "trickle=" + file.string(), "--chunk-size", "10", "--chunk-pause", "50"});
  ssh::CClientExec trickle("trickle");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(trickle, 2, 1), ssh::ERROR_OUTPUT_INCOMPLETE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(trickle.GetOutput(), "");
  EXPECT_NE(client_->GetLastErrorText().find("did not end within 2 s"), std::string::npos);
}

TEST_F(Exec, RunsThatDoNotEndWellFailAndKeepNoOutput) {
  const std::string table = std::string(TITLE) + "\n" + std::string(20000, 'r') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::size_t maxOutput;
    std::int32_t waits;
    std::int32_t code;  // 0: any negative code
    const char* says;
  } cases[] = {
      {"connection reset",
       {"--reset-after", "5000"},
       ssh::CClientExec::DEFAULT_MAX_OUTPUT_BYTES,
       30,
       0,
       "broke off after"},
      {"output stalls",
       {"--stall-after", "5000"},
       ssh::CClientExec::DEFAULT_MAX_OUTPUT_BYTES,
       2,
       ssh::ERROR_OUTPUT_INCOMPLETE,
       "did not end within 2 s (5000 bytes read)"},
      {"channel never closes",
       {"--never-close"},
       ssh::CClientExec::DEFAULT_MAX_OUTPUT_BYTES,
       2,
       LIBSSH2_ERROR_TIMEOUT,
       "was not closed within 2 s"},
      {"larger than the limit", {}, 10000, 30, ssh::ERROR_OUTPUT_TOO_LARGE, "larger than the limit of 10000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Canned("table.txt", table);
    std::vector<std::string> args = {"--table", file.string()};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    client_.reset();
    Start(args);
    ssh::CClientExec readlog("readlog -a");
    readlog.SetMaxOutputBytes(c.maxOutput);
    const std::int32_t rc = Run(readlog, c.waits, 1);
    if (c.code != 0) {
      EXPECT_EQ(rc, c.code);
    } else {
      EXPECT_LT(rc, 0);
    }
    EXPECT_EQ(readlog.GetOutput(), "");
    const std::string why = client_->GetLastErrorText();
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_NE(why.find("the output is not used"), std::string::npos) << why;
  }
}

TEST_F(Exec, OutputAtTheLimitIsKept) {
  const std::string table = std::string(TITLE) + "\n" + std::string(1000, 'r') + "\n";
  Start({"--table", Canned("table.txt", table).string()});
  ssh::CClientExec readlog("readlog -a");
  readlog.SetMaxOutputBytes(table.size() + 2);  // the two CR the stand-in adds
  EXPECT_EQ(Run(readlog), 0);
  EXPECT_EQ(readlog.GetOutput().size(), table.size() + 2);
  readlog.SetMaxOutputBytes(table.size() + 1);
  EXPECT_EQ(Run(readlog), ssh::ERROR_OUTPUT_TOO_LARGE);
}

TEST_F(Exec, StopRequestEndsEveryStepAtOnce) {
  const fs::path file = Canned("table.txt", std::string(TITLE) + "\n" + std::string(20000, 'r') + "\n");
  // A stall and a channel that never closes: without the stop each run would
  // last its whole deadline of 300 s. Each wait may last 100 s, so only a
  // wait that watches the request itself (not the socket alone, looking at
  // the request when the socket's time is up) ends within the bound.
  for (const char* fault : {"--stall-after", "--never-close"}) {
    SCOPED_TRACE(fault);
    std::vector<std::string> args = {"--table", file.string(), fault};
    if (std::string(fault) == "--stall-after") args.push_back("100");
    client_.reset();
    Start(args);
    CStopRequest stop;
    ssh::CClientExec readlog("readlog -a");
    readlog.SetStopRequest(&stop);
    std::chrono::steady_clock::time_point setAt;
    std::thread stopper([&] {
      sim_->WaitForRecord(std::string(fault) == "--stall-after" ? "output stalled" : "channel left open", 20s);
      setAt = std::chrono::steady_clock::now();
      stop.Set();
    });
    EXPECT_EQ(Run(readlog, 3, 100), ssh::ERROR_STOPPED);
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(returned - setAt, 20s);
    EXPECT_EQ(readlog.GetOutput(), "");
    EXPECT_EQ(client_->GetLastErrorText(), "the service is stopping, readlog -a was cut short");
    // A request that is set already ends the next run before it waits.
    EXPECT_EQ(Run(readlog, 300, 1), ssh::ERROR_STOPPED);
  }
}

TEST_F(Exec, FailingCommandKeepsItsStatusOutputAndErrorText) {
  Start({"--command-exit-status", "2", "--stderr", "readlog: the event log is busy\r\n"});
  ssh::CClientExec readlog("readlog -a");
  EXPECT_EQ(Run(readlog), 0);
  EXPECT_EQ(readlog.GetExitStatus(), 2);
  EXPECT_EQ(readlog.GetOutput(), std::string(TITLE) + "\r\n");
  EXPECT_EQ(readlog.GetStderrFirstLine(), "readlog: the event log is busy");
  ssh::CClientExec exit("exit");
  EXPECT_EQ(Run(exit), 0);
  EXPECT_EQ(exit.GetExitStatus(), 0);  // "exit" keeps its own status
}

TEST_F(Exec, NoBudgetNeverWaits) {
  // Output that never comes: a run without a budget must end at the first
  // step that would block, whichever that is, and keep nothing.
  Start({"--stall-after", "0"});
  ssh::CClientExec exit("exit");
  EXPECT_NE(Run(exit, 0, 1), 0);
  EXPECT_EQ(exit.GetOutput(), "");
  EXPECT_EQ(LogText().find("recv data"), std::string::npos);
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

TEST_F(Exec, CloseThatNeverSucceedsFailsTheRunAndTheSessionGoesOn) {
  Start({"--never-close"});
  ssh::CClientExec exit("exit");
  EXPECT_EQ(Run(exit, 2, 1), LIBSSH2_ERROR_TIMEOUT);
  EXPECT_EQ(exit.GetOutput(), "");
  EXPECT_EQ(LogText().find("recv data"), std::string::npos);
  // The session still serves commands, and shutting it down does not wait
  // for the channel that never closed.
  ssh::CClientExec again("exit");
  EXPECT_EQ(Run(again, 1, 1), LIBSSH2_ERROR_TIMEOUT);
  EXPECT_TRUE(sim_->WaitForRecord("exec command=exit"));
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
  // a signal; a run whose channel never closes fails and must not report
  // either.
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
  EXPECT_EQ(Run(exit, 2, 1), LIBSSH2_ERROR_TIMEOUT);
  EXPECT_EQ(exit.GetExitStatus(), 0);
  EXPECT_EQ(exit.GetOutput(), "");
  EXPECT_EQ(Run(killed, 2, 1), LIBSSH2_ERROR_TIMEOUT);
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
