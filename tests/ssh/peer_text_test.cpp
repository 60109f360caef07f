// What the peer sends never forges a line of the diagnostic log nor breaks an
// event's text into lines: an exit-signal name and standard error with line
// breaks and control characters, and the output in the debug dump, reach the
// log (and the command's texts) with them escaped.
#include "ssh/client_exec.h"
#include "ssh/log_text.h"
#include "ssh_fixture.h"

namespace sshtest {
namespace {

using PeerTextInTheLog = SshTest;

constexpr const char* FORGED = "[2026-12-21 03:00:00.000] [logger] [error] forged";

TEST_F(PeerTextInTheLog, SignalStandardErrorAndOutputCannotStartALine) {
  const fs::path table = Dir() / "table.txt";
  WriteFile(table, std::string(TITLE) + "\n" + FORGED + "\n");
  Sim sim(Dir(), {"--table", table.string(), "--exit-signal", std::string("KILL\n") + FORGED + "\r\x1b[2J", "--stderr",
                  std::string("busy\rnow\x07\n") + FORGED + "\n"});
  ASSERT_TRUE(sim.Running());
  auto client = LoggedIn(sim);
  ASSERT_NE(client->GetSession(), nullptr);
  ssh::CClientExec readlog("readlog -a");
  std::int64_t seconds = 1;
  ASSERT_EQ(readlog.Exec(client->GetSocket(), client->GetSession(), 300, &seconds), 0);
  const std::string signal = std::string("KILL\\x0a") + FORGED + "\\x0d\\x1b[2J";
  EXPECT_EQ(readlog.GetExitSignal(), signal);
  EXPECT_EQ(readlog.GetStderrFirstLine(), "busy\\x0dnow\\x07");
  const std::string log = LogText();
  EXPECT_NE(log.find("[error] Got signal: " + signal + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("[debug] recv data: ") + TITLE + "\\x0d\\x0a" + FORGED + "\\x0d\\x0a\r\n"),
            std::string::npos)
      << log;
  // No line of the log but those the logger began.
  EXPECT_EQ(log.find(std::string("\n") + FORGED), std::string::npos) << log;
}

TEST(PeerText, ControlsAndLineEndsEscapedTheRestKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"KILL", "KILL"},
      {"a\nb\r\nc", "a\\x0ab\\x0d\\x0ac"},
      {std::string("\x00\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"tab\tkept", "tab\tkept"},
      {"\xe6\x97\xa5\xc2\x9b\xe2\x80\xae", "\xe6\x97\xa5\xc2\x9b\xe2\x80\xae"},  // for the log's escaper
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ssh::PeerText(in), out) << in;
}

}  // namespace
}  // namespace sshtest
