// The controller commands run on a real exec channel of the controller
// stand-in: Exec hands the raw output to ProcessOutput, and a failed run
// leaves everything as it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller/command.h"
#include "controller/readlog_command.h"
#include "platform/net/winsock.h"
#include "ssh/client.h"
#include "tests/controller/fixture.h"

namespace {

const std::string TITLE = "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";

// zolt-controller-sim on an ephemeral loopback port.
class Controller {
 public:
  // Forks the simulator with its standard output on a pipe, then waits for the line that tells
  // which port it got. When that line does not come, port_ stays 0, and Start asserts on that.
  Controller(const std::filesystem::path& dir, std::vector<std::string> extra) {
    knownHosts_ = (dir / "known_hosts").string();
    std::vector<std::string> args = {ZOLT_BIN_DIR "/zolt-controller-sim",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--host-key",
                                     (dir / "host_key").string(),
                                     "--known-hosts-out",
                                     knownHosts_,
                                     "--user",
                                     "admin",
                                     "--password",
                                     "secret"};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    // Returning here leaves pid_ at -1 and port_ at 0, so Stop has nothing to end.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::close(out[0]);
      // The pointers lead into the strings of args, which must stay unchanged until execv; execv
      // also needs the null pointer at the end.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line is ADDR:PORT.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Poll waits in slices of 100 ms so that the deadline is looked at again even when nothing
    // arrives. A read of 0 bytes means the child has closed its output, for example because execv
    // failed, and ends the wait early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[128];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto colon = line.rfind(':'); line.find('\n') != std::string::npos && colon != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
  }
  ~Controller() { Stop(); }
  // May be called twice, by a test and again by the destructor: pid_ goes back to -1, and the
  // guard matters because kill with -1 would signal every process it may reach. Waiting reaps the
  // child, so it is gone on return.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::uint16_t Port() const { return port_; }
  const std::string& KnownHosts() const { return knownHosts_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string knownHosts_;
};

class ControllerExec : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  // Undoes the set-up in reverse: the client goes while its peer and the socket layer still exist,
  // and the directory with the controller's files goes last.
  void TearDown() override {
    client_.reset();
    controller_.reset();
    WSACleanup();
    ControllerFixture::TearDown();
  }
  // The controller comes first because the client needs both its port and the known-hosts file it
  // was told to write.
  void Start(std::vector<std::string> extra) {
    controller_ = std::make_unique<Controller>(dir_, std::move(extra));
    ASSERT_NE(controller_->Port(), 0);
    client_ = std::make_unique<ssh::CClient>(Utf8ToWide(controller_->KnownHosts()), 3000, 10);
    ASSERT_EQ(client_->Connect("127.0.0.1", controller_->Port()), 0);
    ASSERT_EQ(client_->Login("admin", "secret"), 0) << client_->GetLastErrorText();
  }
  // Needs a successful Start, since client_ is null before it.
  std::int32_t Run(zolt2::CCommand& command) {
    std::int64_t seconds = 1;
    return command.Exec(client_->GetSocket(), client_->GetSession(), 300, &seconds);
  }
  // Truncates the file, so a second call replaces the table under a controller that is already
  // running.
  void WriteTable(const std::vector<std::string>& records) {
    std::ofstream out(dir_ / "table.txt", std::ios::trunc);
    out << TITLE << "\n";
    for (const auto& r : records) out << r << "\n";
  }

  std::unique_ptr<Controller> controller_;
  std::unique_ptr<ssh::CClient> client_;
};

TEST_F(ControllerExec, CommandResultIsTheProcessedOutput) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the controller starts.
  std::ofstream(dir_ / "show.txt") << "system> line one\r\nsystem> \r\nsystem> skip me\r\nline two\r\n";
  Start({"--output", "show=" + (dir_ / "show.txt").string()});
  // Line two of the output is empty once the prompt is cut and is dropped; the third falls to the
  // black filter.
  zolt2::CCommand command("show", {}, {"skip"}, {}, "system> ");
  ASSERT_EQ(Run(command), 0);
  EXPECT_EQ(command.GetOutput(), "line one\nline two\n");
}

TEST_F(ControllerExec, ReadLogWritesNewRecordsAcrossPolls) {
  WriteTable({"2,W,a,src,d2", "1,E,a,src,d1"});
  Start({"--table", (dir_ / "table.txt").string()});
  std::string last;
  {
    zolt2::CReadLogCommand command("readlog -a", {}, {}, {{"severity", "E,W"}}, "system> ");
    ASSERT_EQ(Run(command), 0);
    EXPECT_EQ(command.GetOutput(), "2,W,a,src,d2\r\n1,E,a,src,d1\r\n");
    last = command.GetPersistentData().at("lastrecord");
    // The record is remembered without its index: "2,W,a,src,d2" becomes "W,a,src,d2". Indexes
    // shift between polls, so they could not identify it.
    EXPECT_EQ(last, "W,a,src,d2");
  }
  // The next table lists one more record, and the old ones under new indexes.
  WriteTable({"7,E,a,src,d3", "6,W,a,src,d2", "5,E,a,src,d1"});
  zolt2::CReadLogCommand next("readlog -a", {}, {}, {{"severity", "E,W"}}, "system> ");
  next.SetPersistentData({{"lastrecord", last}});
  ASSERT_EQ(Run(next), 0);
  // Row 6 without its index equals the remembered record, so only row 7 above it is new.
  EXPECT_EQ(next.GetOutput(), "7,E,a,src,d3\r\n");
  EXPECT_EQ(next.GetPersistentData().at("lastrecord"), "E,a,src,d3");

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  // Events come oldest first, the reverse of the table's order.
  EXPECT_EQ(events[0].strings[0], "ZOLTDate : d1\nE,a,src,d1");
  EXPECT_EQ(events[1].strings[0], "ZOLTDate : d2\nW,a,src,d2");
  EXPECT_EQ(events[2].strings[0], "ZOLTDate : d3\nE,a,src,d3");
}

TEST_F(ControllerExec, AFailedRunLeavesOutputAndStateAlone) {
  WriteTable({"1,E,a,src,d1"});
  Start({"--table", (dir_ / "table.txt").string()});
  // Stopped after the login, so Exec meets a session whose peer has gone.
  controller_->Stop();
  zolt2::CReadLogCommand command("readlog -a", {}, {}, {{"severity", "E"}}, "system> ");
  command.SetPersistentData({{"lastrecord", "E,old"}});
  EXPECT_NE(Run(command), 0);
  EXPECT_EQ(command.GetOutput(), "");
  EXPECT_EQ(command.GetPersistentData().at("lastrecord"), "E,old");
  EXPECT_TRUE(Events().empty());
}

}  // namespace
