// zolt-eventlog, the built program: events written through the event writers
// and the event log API, read back in text and JSON form, its filters, follow,
// and its answers to a missing or damaged log and to bad usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"
#include "tests/support/platform_root.h"

namespace fs = std::filesystem;

namespace {

const std::string VIEWER = ZOLT_BIN_DIR "/zolt-eventlog";

using Env = std::map<std::string, std::optional<std::string>>;

// A started viewer with its standard output and error on pipes.
class ViewerProcess {
 public:
  ViewerProcess(const std::vector<std::string>& args, const Env& env) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
      for (const auto& [name, value] : env) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VIEWER.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VIEWER.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~ViewerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // Reads what is there, waiting at most the given time for more.
  void Pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(wait.count()));
    char buf[4096];
    for (auto [fd, text] : {std::pair{out_, &stdout_}, std::pair{err_, &stderr_}}) {
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Pumps until the output holds the text or the deadline passes.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits for the end of the process; the exit code, or -1 after the deadline
  // or on a signal.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Pump(std::chrono::milliseconds(20));
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        Pump(std::chrono::milliseconds(0));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  const std::string& Out() const { return stdout_; }
  const std::string& Err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

struct Result {
  int code;
  std::string out;
  std::string err;
};

class EventLogViewer : public TempPlatformRootTest {
 protected:
  void SetUp() override {
    TempPlatformRootTest::SetUp();
    root_ = (dir_ / "root").string();
  }

  Result Run(const std::vector<std::string>& args, Env env = {}) {
    env.emplace("LANG", "C.UTF-8");
    env.emplace("LC_ALL", std::nullopt);
    env.emplace("LC_MESSAGES", std::nullopt);
    env.emplace("TZ", "UTC");
    ViewerProcess p(args, env);
    int code = p.Wait();
    return {code, p.Out(), p.Err()};
  }

  static void WriteOther(const std::u16string& source, WORD type, DWORD id,
                         const std::vector<std::u16string>& strings) {
    HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
    ASSERT_NE(h, nullptr);
    std::vector<const WCHAR*> ptrs;
    for (const auto& s : strings) ptrs.push_back(s.c_str());
    ASSERT_TRUE(ReportEventW(h, type, 5, id, nullptr, static_cast<WORD>(ptrs.size()), 0, ptrs.data(), nullptr));
    DeregisterEventSource(h);
  }

  static std::vector<eventlog::EventRecord> Stored() {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    eventlog::ReadEvents({}, out, error);
    return out;
  }

  static std::string UtcTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  static std::string Host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }

  // The record numbers of the JSON lines.
  static std::vector<int> Records(const std::string& json) {
    std::vector<int> out;
    static const std::regex record(R"(^\{"record":(\d+),)");
    std::size_t start = 0;
    while (start < json.size()) {
      std::size_t end = json.find('\n', start);
      std::string line = json.substr(start, end - start);
      std::smatch m;
      if (std::regex_search(line, m, record)) out.push_back(std::stoi(m[1]));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::string root_;
};

TEST_F(EventLogViewer, ShowsEventsOfTheWritersAsTextAndJson) {
  ReportErrorEvent(MSG_CONNECT_ERROR, u"H", u"T");
  ReportInfoEvent(MSG_SERVICE_STARTED, u"ZOLTEventloggerV1");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);

  Result text = Run({"query"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "Record 1  Error  " + UtcTime(stored[0].timeGenerated) +
                          "  ZOLTEventloggerV1  Event ID 2000\n"
                          "    H connect error.\n"
                          "    T\n"
                          "Record 2  Information  " +
                          UtcTime(stored[1].timeGenerated) +
                          "  ZOLTEventloggerV1  Event ID 3000\n"
                          "    ZOLTEventloggerV1 Service Started.\n");
  EXPECT_EQ(text.err, "");

  Result json = Run({"query", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto iso = [](std::int64_t s) {
    std::string t = UtcTime(s);
    t[10] = 'T';
    return t + "Z";
  };
  EXPECT_EQ(json.out, "{\"record\":1,\"time\":\"" + iso(stored[0].timeGenerated) +
                          "\",\"source\":\"ZOLTEventloggerV1\",\"level\":\"Error\",\"type\":1,"
                          "\"event_id\":3221227472,\"code\":2000,\"category\":0,\"strings\":[\"H\",\"T\"],"
                          "\"message\":\"H connect error.\\nT\",\"log\":\"Application\",\"computer\":\"" +
                          Host() +
                          "\",\"user_sid\":null,\"data\":\"\"}\n"
                          "{\"record\":2,\"time\":\"" +
                          iso(stored[1].timeGenerated) +
                          "\",\"source\":\"ZOLTEventloggerV1\",\"level\":\"Information\",\"type\":4,"
                          "\"event_id\":3221228472,\"code\":3000,\"category\":0,\"strings\":[\"ZOLTEventloggerV1\"],"
                          "\"message\":\"ZOLTEventloggerV1 Service Started.\",\"log\":\"Application\",\"computer\":\"" +
                          Host() + "\",\"user_sid\":null,\"data\":\"\"}\n");
}

TEST_F(EventLogViewer, RendersInTheViewersLanguage) {
  ReportErrorEvent(MSG_CONNECT_ERROR, u"H", u"T");
  Result ja = Run({"query"}, {{"LANG", "ja_JP.UTF-8"}});
  ASSERT_EQ(ja.code, 0) << ja.err;
  EXPECT_NE(ja.out.find("    Hとの接続に失敗しました。\n    T\n"), std::string::npos) << ja.out;
}

TEST_F(EventLogViewer, JsonEscapingKeepsEveryString) {
  struct Case {
    std::u16string text;
    std::string json;
  };
  const Case cases[] = {
      {u"plain", "\"plain\""},
      {u"", "\"\""},
      {u"quote\" back\\slash /", "\"quote\\\" back\\\\slash /\""},
      {u"nl\n cr\r tab\t", "\"nl\\n cr\\r tab\\t\""},
      {u"bell\a esc\x1b del\x7f bs\b ff\f", "\"bell\\u0007 esc\\u001b del\\u007f bs\\b ff\\f\""},
      {u"\u00e9\u65e5\U0001F600", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    WriteOther(u"Other Source", EVENTLOG_WARNING_TYPE, 0x12345, {c.text, u"second"});
    Result r = Run({"query", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"strings\":[" + c.json + ",\"second\"]"), std::string::npos) << r.out;
    // An unknown source shows its strings, one per line.
    std::string message = c.json.substr(0, c.json.size() - 1) + "\\nsecond\"";
    // CR LF pairs become LF in the message; none of the cases has one.
    EXPECT_NE(r.out.find("\"message\":" + message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"event_id\":74565,\"code\":9029,\"category\":5"), std::string::npos) << r.out;
  }
}

TEST_F(EventLogViewer, FiltersBySourceLevelAndRecord) {
  ReportErrorEvent(MSG_CONNECT_ERROR, u"H", u"T");             // 1
  ReportInfoEvent(MSG_SERVICE_STARTED, u"ZOLTEventloggerV1");  // 2
  WriteOther(u"Other", EVENTLOG_WARNING_TYPE, 7, {u"w"});      // 3
  WriteOther(u"Other", EVENTLOG_ERROR_TYPE, 8, {u"e"});        // 4
  ReportInfoEvent(MSG_SERVICE_STOPPED, u"ZOLTEventloggerV1");  // 5
  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  };
  const Case cases[] = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--source", "Other"}, {3, 4}},
      {{"--source=ZOLTEventloggerV1"}, {1, 2, 5}},
      {{"--source", "other"}, {}},
      {{"--level", "error"}, {1, 4}},
      {{"--level", "Warning"}, {3}},
      {{"--level=information"}, {2, 5}},
      {{"--level", "info"}, {2, 5}},
      {{"--level", "1"}, {1, 4}},
      {{"--after", "3"}, {4, 5}},
      {{"--after=0"}, {1, 2, 3, 4, 5}},
      {{"--after", "5"}, {}},
      {{"--after", "1", "--level", "error", "--source", "Other"}, {4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Records(r.out), c.records) << ::testing::PrintToString(c.args);
  }
}

TEST_F(EventLogViewer, MissingLogIsEmptyAndDamagedLogFails) {
  Result empty = Run({"query"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  EXPECT_FALSE(fs::exists(root_)) << "the viewer must not create the log";

  fs::create_directories(fs::path(root_) / "eventlog");
  std::ofstream(eventlog::StorePath()) << std::string(2048, 'x');
  for (const char* command : {"query", "follow"}) {
    Result bad = Run({command, "--json"});
    EXPECT_EQ(bad.code, 1) << command;
    EXPECT_EQ(bad.out, "");
    ASSERT_FALSE(bad.err.empty());
    EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << "one line: " << bad.err;
    EXPECT_NE(bad.err.find(eventlog::StorePath()), std::string::npos) << bad.err;
  }
}

TEST_F(EventLogViewer, BadUsageGivesTheUsageAndExitCode2) {
  const std::vector<std::string> cases[] = {
      {},
      {"list"},
      {"query", "--bogus"},
      {"query", "--level", "loud"},
      {"query", "--level"},
      {"query", "--after", "-1"},
      {"query", "--after", "x"},
      {"follow", "--json=yes"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("Usage: zolt-eventlog"), std::string::npos) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  Result help = Run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: zolt-eventlog"), std::string::npos);
}

TEST_F(EventLogViewer, FollowPrintsNewEventsUntilInterrupted) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    // Started before the log exists, it waits for it.
    ViewerProcess p({"follow", "--after", "0", "--json"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}});
    ReportErrorEvent(MSG_CONNECT_ERROR, u"first", u"T");
    ASSERT_TRUE(p.WaitForOutput("\"strings\":[\"first\",\"T\"]")) << p.Out() << p.Err();
    ReportErrorEvent(MSG_CONNECT_ERROR, u"second", u"T");
    ASSERT_TRUE(p.WaitForOutput("\"strings\":[\"second\",\"T\"]")) << p.Out() << p.Err();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_EQ(Records(p.Out()), (std::vector<int>{1, 2}));
  }
}

TEST_F(EventLogViewer, FollowWithoutAfterStartsAtTheEnd) {
  ReportErrorEvent(MSG_CONNECT_ERROR, u"old", u"T");
  ViewerProcess p({"follow", "--source", "ZOLTEventloggerV1"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}});
  // Write until one arrives, so that the test does not depend on when the
  // viewer took its starting point.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.Out().find("new connect error.") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p.Out() << p.Err();
    ReportErrorEvent(MSG_CONNECT_ERROR, u"new", u"T");
    p.Pump(std::chrono::milliseconds(100));
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Out().find("old"), std::string::npos) << p.Out();
  EXPECT_EQ(p.Out().rfind("Record ", 0), 0u) << p.Out();
}

}  // namespace
