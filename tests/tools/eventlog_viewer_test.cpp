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
#include "platform/registry/registry.h"
#include "tests/support/platform_root.h"

#include <sqlite3.h>

namespace fs = std::filesystem;

namespace {

// The path is joined from string literals at build time, so ZOLT_BIN_DIR must expand to a quoted
// string without a trailing slash.
const std::string VIEWER = ZOLT_BIN_DIR "/zolt-eventlog";

using Env = std::map<std::string, std::optional<std::string>>;

// A started viewer with its standard output and error on pipes.
class ViewerProcess {
 public:
  // Forks and executes the viewer. args leaves out the program name, which is put in front here.
  // env is laid over the environment inherited from the test process: a value sets a variable,
  // nullopt removes it, and a variable that is not named passes through unchanged.
  ViewerProcess(const std::vector<std::string>& args, const Env& env) {
    int out[2];
    int err[2];
    // An early return leaves pid_, out_ and err_ at -1, which the destructor takes as nothing to
    // kill or close.
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    // In the child, descriptors 1 and 2 become the write ends, and the four original descriptors
    // are closed, so the viewer starts with the pipes only as its standard output and error.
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
      // argv borrows the characters of VIEWER and args, which stay alive until execv replaces the
      // process. The const_cast only fits execv's parameter type.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VIEWER.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer. If execv returns at all it has
      // failed, and the child ends with 127, which Wait hands on as the exit code.
      argv.push_back(nullptr);
      ::execv(VIEWER.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay open in the parent. They are made non-blocking so that the inner
    // loop of Pump ends when a pipe is drained, not when the viewer exits.
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  // A test that leaves early through an ASSERT still has its viewer running, and a follow would
  // not end by itself. Hence the kill, and the waitpid that keeps it from staying a zombie. Once
  // Wait has reaped the process its pid may belong to another one, so exited_ holds the kill back.
  ~ViewerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // One object owns the process and both descriptors; a copy would kill and close them a second
  // time.
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // Reads what is there, waiting at most the given time for more.
  void Pump(std::chrono::milliseconds wait) {
    // poll is used only to sleep until something happens. Its result is not looked at, since both
    // pipes are read afterwards in any case and an idle one costs a single failed read. When the
    // viewer has closed its ends, poll returns at once.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(wait.count()));
    char buf[4096];
    // Both streams are drained on each call, even if the caller waits for text on just one.
    // Otherwise the viewer could block on a full error pipe while the test waits for its standard
    // output.
    for (auto [fd, text] : {std::pair{out_, &stdout_}, std::pair{err_, &stderr_}}) {
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is the end of the stream and -1 is mostly EAGAIN, an empty pipe; both end the
        // reading of this stream for now.
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Pumps until the output holds the text or the deadline passes.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers all output collected so far, so text that came with an earlier Pump is
    // found without waiting, and text split over two reads is found once the second part is there.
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
      // Reading comes before the check for the exit: a viewer with more output than a pipe holds
      // can't finish until someone reads it.
      Pump(std::chrono::milliseconds(20));
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the process still runs, so the loop goes on and the
      // deadline below stays in force.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // The viewer may have written between the last Pump and its exit. Those bytes are still in
        // the pipes, and without this read the end of the output would be missing now and then.
        Pump(std::chrono::milliseconds(0));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // After a timeout the process is still running and exited_ is still false, so the destructor
      // kills it.
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
  }
  // Sends the signal and returns at once; the caller sees the effect through Wait. It must come
  // before a Wait that succeeded, as the pid is no longer this process's after that.
  void Signal(int sig) { ::kill(pid_, sig); }

  const std::string& Out() const { return stdout_; }
  const std::string& Err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  // Set by Wait once it has reaped the process; from then on pid_ must not be signalled.
  bool exited_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

// One finished run of the viewer. code is what Wait gave, so -1 stands for a signal or a timeout,
// and the comparisons with 0, 1 or 2 fail on it.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// The test process writes events in-process, and the viewer reads them as a separate process. They
// meet in the store below the platform root, so a write must have returned before a query is
// started that should show it.
class EventLogViewer : public TempPlatformRootTest {
 protected:
  void SetUp() override {
    TempPlatformRootTest::SetUp();
    // Only the path is formed here. The tests of a missing root count on the directory not being
    // there until they or the first write create it.
    root_ = (dir_ / "root").string();
  }

  // Runs the viewer to its end with fixed surroundings. emplace does not replace a key that is
  // there, so a LANG given by the test wins over the default. LC_ALL and LC_MESSAGES would take
  // precedence over LANG and are removed, and TZ makes the printed times agree with UtcTime.
  Result Run(const std::vector<std::string>& args, Env env = {}) {
    env.emplace("LANG", "C.UTF-8");
    env.emplace("LC_ALL", std::nullopt);
    env.emplace("LC_MESSAGES", std::nullopt);
    env.emplace("TZ", "UTC");
    ViewerProcess p(args, env);
    int code = p.Wait();
    return {code, p.Out(), p.Err()};
  }

  // Writes one event under a source name of the test's choice through the event log API, with
  // category 5, no user and no binary data. It returns void because the ASSERT macros need that; a
  // failed ASSERT leaves this helper but not the calling test.
  static void WriteOther(const std::u16string& source, WORD type, DWORD id,
                         const std::vector<std::u16string>& strings) {
    HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
    ASSERT_NE(h, nullptr);
    // The pointers refer into strings, which outlives the call below.
    std::vector<const WCHAR*> ptrs;
    for (const auto& s : strings) ptrs.push_back(s.c_str());
    ASSERT_TRUE(ReportEventW(h, type, 5, id, nullptr, static_cast<WORD>(ptrs.size()), 0, ptrs.data(), nullptr));
    DeregisterEventSource(h);
  }

  // Reads the events back in the test process with a default filter. The result and the error text
  // are dropped, so a failed read shows as an unexpected number of records; callers check the size
  // before they index.
  static std::vector<eventlog::EventRecord> Stored() {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    eventlog::ReadEvents({}, out, error);
    return out;
  }

  // Formats seconds since the epoch as the text output shows them, such as "2026-12-20 10:00:00".
  // The date takes the first ten characters, so the separating space is at index 10, which the
  // JSON check relies on.
  static std::string UtcTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut off.
  static std::string Host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }

  // The record numbers of the JSON lines.
  static std::vector<int> Records(const std::string& json) {
    std::vector<int> out;
    // The pattern needs the record number as the first member of a line and takes digits only. A
    // line of any other form, or with a negative number, is left out without an error.
    static const std::regex record(R"(^\{"record":(\d+),)");
    std::size_t start = 0;
    while (start < json.size()) {
      // If the last line has no newline, end is npos; substr cuts the oversized length to what is
      // left, and the loop stops at the check below.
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
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("H"), WIDE("T"));
  ReportInfoEvent(MSG_SERVICE_STARTED, WIDE("ZOLTEventloggerV1"));
  auto stored = Stored();
  // An ASSERT, as stored[0] and stored[1] are used below. The writers set the times themselves, so
  // the expected output takes them from the store.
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
  // Turns "2026-12-20 10:00:00" into "2026-12-20T10:00:00Z".
  auto iso = [](std::int64_t s) {
    std::string t = UtcTime(s);
    t[10] = 'T';
    return t + "Z";
  };
  // code is the low 16 bits of event_id: 3221227472 is 0xC00007D0, and 0x07D0 is 2000. The second
  // ID, 3221228472, has the same high bits although its event is informational, so the level must
  // come from type and not from the ID.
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

// The event is written once, without regard to a language; the message text is made when the
// viewer reads it. The inserted strings H and T stay as they are.
TEST_F(EventLogViewer, RendersInTheViewersLanguage) {
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("H"), WIDE("T"));
  Result ja = Run({"query"}, {{"LANG", "ja_JP.UTF-8"}});
  ASSERT_EQ(ja.code, 0) << ja.err;
  EXPECT_NE(ja.out.find("    Hとの接続に失敗しました。\n    T\n"), std::string::npos) << ja.out;
}

TEST_F(EventLogViewer, JsonEscapingKeepsEveryString) {
  struct Case {
    std::u16string text;
    std::string json;
  };
  // json holds its own surrounding quotes. The message check below drops the closing one and
  // appends the second string, so "plain" becomes "plain\nsecond" within one pair of quotes.
  // Beyond what JSON demands, DEL and the controls U+0080 to U+009F are escaped too, other
  // characters come out as raw UTF-8, and a lone surrogate becomes U+FFFD.
  const Case cases[] = {
      {WIDE("plain"), "\"plain\""},
      {WIDE(""), "\"\""},
      {WIDE("quote\" back\\slash /"), "\"quote\\\" back\\\\slash /\""},
      {WIDE("nl\n cr\r tab\t"), "\"nl\\n cr\\r tab\\t\""},
      {WIDE("bell\a esc\x1b del\x7f bs\b ff\f"), "\"bell\\u0007 esc\\u001b del\\u007f bs\\b ff\\f\""},
      {WIDE("\u00e9\u65e5\U0001F600"), "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {WIDE("csi \u009b end \u0080"), "\"csi \\u009b end \\u0080\""},
      {WIDE("lone \xD800 surrogate"), "\"lone \xEF\xBF\xBD surrogate\""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without a store, so the output holds the event of this case and not those
    // of earlier ones.
    fs::remove_all(root_, ec);
    WriteOther(WIDE("Other Source"), EVENTLOG_WARNING_TYPE, 0x12345, {c.text, WIDE("second")});
    Result r = Run({"query", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"strings\":[" + c.json + ",\"second\"]"), std::string::npos) << r.out;
    // An unknown source shows its strings, one per line.
    std::string message = c.json.substr(0, c.json.size() - 1) + "\\nsecond\"";
    // CR LF pairs become LF in the message; none of the cases has one.
    EXPECT_NE(r.out.find("\"message\":" + message), std::string::npos) << r.out;
    // 0x12345 is 74565, and its low 16 bits, 0x2345, are 9029. An ID above 65535 shows that the
    // two members are not the same number.
    EXPECT_NE(r.out.find("\"event_id\":74565,\"code\":9029,\"category\":5"), std::string::npos) << r.out;
  }
}

TEST_F(EventLogViewer, FiltersBySourceLevelAndRecord) {
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("H"), WIDE("T"));         // 1
  ReportInfoEvent(MSG_SERVICE_STARTED, WIDE("ZOLTEventloggerV1"));   // 2
  WriteOther(WIDE("Other"), EVENTLOG_WARNING_TYPE, 7, {WIDE("w")});  // 3
  WriteOther(WIDE("Other"), EVENTLOG_ERROR_TYPE, 8, {WIDE("e")});    // 4
  ReportInfoEvent(MSG_SERVICE_STOPPED, WIDE("ZOLTEventloggerV1"));   // 5
  // records lists the expected numbers in output order, which is ascending with -n as well.
  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  };
  // Different options narrow the result together, while repeated options and comma lists of the
  // same one widen it: error and info give 1, 2, 4 and 5. --after leaves out the given record, so
  // 3 gives 4 and 5. --lines counts after the other filters: one line of source "other" is 4, the
  // last of 3 and 4. Source and level names match in any letter case, and an empty result still
  // exits with 0.
  const Case cases[] = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--source", "Other"}, {3, 4}},
      {{"--source=ZOLTEventloggerV1"}, {1, 2, 5}},
      {{"--source", "other"}, {3, 4}},
      {{"--source", "zolteventloggerv1"}, {1, 2, 5}},
      {{"--level", "error"}, {1, 4}},
      {{"--level", "Warning"}, {3}},
      {{"--level=information"}, {2, 5}},
      {{"--level", "info"}, {2, 5}},
      {{"--level", "1"}, {1, 4}},
      {{"--after", "3"}, {4, 5}},
      {{"--after=0"}, {1, 2, 3, 4, 5}},
      {{"--after", "5"}, {}},
      {{"--after", "1", "--level", "error", "--source", "Other"}, {4}},
      {{"--level", "error,warning"}, {1, 3, 4}},
      {{"--level", "error", "--level", "info"}, {1, 2, 4, 5}},
      {{"--id", "2000"}, {1}},
      {{"--id", "3000", "--id", "3010"}, {2, 5}},
      {{"--id", "7,8"}, {3, 4}},
      {{"--id", "9999"}, {}},
      {{"-n", "2"}, {4, 5}},
      {{"--lines=1", "--source", "other"}, {4}},
      {{"--lines", "0"}, {}},
      {{"-n", "9"}, {1, 2, 3, 4, 5}},
      {{"--since", "-1h"}, {1, 2, 3, 4, 5}},
      {{"--since", "yesterday"}, {1, 2, 3, 4, 5}},
      {{"--until", "-1h"}, {}},
      {{"--since", "+1h"}, {}},
  };
  // The cases share one store, since a query only reads it.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Records(r.out), c.records) << ::testing::PrintToString(c.args);
  }
}

// Rows numbered at the ends of the range (a store another writer made): the
// newest ones and a search by time show them, and nothing overflows.
TEST_F(EventLogViewer, RecordsAtTheEndsOfTheRangeAreShown) {
  for (int i = 0; i < 3; ++i) WriteOther(WIDE("Other"), EVENTLOG_WARNING_TYPE, 7, {WIDE("w")});
  {
    // The inner scope closes this connection before a viewer opens the store.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(eventlog::StorePath().c_str(), &db), SQLITE_OK);
    // Record 1 moves to the lowest 64-bit number and record 3 to the highest, while 2 stays in
    // place. Adding to or subtracting from either end would overflow.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE events SET record_number = -9223372036854775808 WHERE record_number = 1;"
                           "UPDATE events SET record_number = 9223372036854775807 WHERE record_number = 3",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    std::vector<std::string> args;
    // Kept as text, as 9223372036854775807 does not fit the int that Records converts to.
    std::vector<std::string> records;
  };
  // The row with the lowest number is in none of the expected lists: even -n 5 gives just 2 and
  // the highest.
  const Case cases[] = {
      {{"--since", "yesterday"}, {"2", "9223372036854775807"}},
      {{"-n", "1"}, {"9223372036854775807"}},
      {{"-n", "5", "--since", "yesterday"}, {"2", "9223372036854775807"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> records;
    // Unlike the pattern in Records, this one accepts a minus sign, so a negative record in the
    // output would be collected and make the comparison fail. Group 1 is the start of the line;
    // the number is in group 2.
    static const std::regex record(R"((^|\n)\{"record":(-?\d+),)");
    for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), record); m != std::sregex_iterator(); ++m) {
      records.push_back((*m)[2]);
    }
    EXPECT_EQ(records, c.records) << ::testing::PrintToString(c.args);
  }
}

// Every level by its long name, its short one and the name the output
// shows, in any letter case.
TEST_F(EventLogViewer, EveryLevelByItsLongAndShortNames) {
  // The order here fixes the record numbers the cases expect: the warning type is second and
  // becomes record 2. EVENTLOG_SUCCESS has the value 0, so the filter must not take a zero type
  // for no filter.
  const WORD types[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,  EVENTLOG_INFORMATION_TYPE,
                        EVENTLOG_SUCCESS,    EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};
  for (WORD type : types) WriteOther(WIDE("Other"), type, 1, {WIDE("x")});  // records 1 to 6
  struct Case {
    std::vector<std::string> names;
    int record;
  };
  const Case cases[] = {
      {{"error", "err", "ERR", "Error"}, 1},
      {{"warning", "warn", "WARN", "Warning"}, 2},
      {{"information", "info", "Info", "INFORMATION"}, 3},
      {{"success", "ok", "Success"}, 4},
      {{"audit-success", "audit-ok", "Audit Success", "AUDIT-SUCCESS"}, 5},
      {{"audit-failure", "audit-fail", "Audit Failure"}, 6},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.names) {
      // Names the spelling in a failure message, as the checks below are the same for each.
      SCOPED_TRACE(name);
      Result r = Run({"query", "--json", "--level", name});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(Records(r.out), std::vector<int>{c.record});
    }
  }
  // The short names work inside a comma list too.
  Result both = Run({"query", "--json", "--level", "err,warn"});
  EXPECT_EQ(Records(both.out), (std::vector<int>{1, 2}));
}

// Three states follow one another on the same path: no root, a root without a log, and a log file
// that is no database. Each step creates what the next one needs, so their order matters.
TEST_F(EventLogViewer, MissingRootFailsMissingLogIsEmptyAndDamagedLogFails) {
  // A root that is not there: a forgotten or mistyped variable shows.
  for (const char* command : {"query", "follow"}) {
    // follow has to fail here like query. If it waited for the root instead, Wait would time out
    // and give -1.
    Result missing = Run({command});
    EXPECT_EQ(missing.code, 1) << command;
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find(root_), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(root_)) << "the viewer must not create the root";
  }
  Result ja = Run({"query"}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_EQ(ja.code, 1);
  EXPECT_NE(ja.err.find(root_ + " (ZOLT_PLATFORM_ROOT) がありません"), std::string::npos) << ja.err;

  // A root without a log: empty, with a note of where it looked.
  fs::create_directories(root_);
  Result empty = Run({"query"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "zolt-eventlog: no event log at " + eventlog::StorePath() + " yet\n");
  // A default-made directory_iterator is the end iterator, so the two are equal just when the root
  // is empty.
  EXPECT_EQ(fs::directory_iterator(root_), fs::directory_iterator()) << "the viewer must not create the log";

  fs::create_directories(fs::path(root_) / "eventlog");
  // 2048 bytes of 'x' lack the header an SQLite file starts with, so the file is there but can't
  // be opened as a store.
  std::ofstream(eventlog::StorePath()) << std::string(2048, 'x');
  for (const char* command : {"query", "follow"}) {
    Result bad = Run({command, "--json"});
    EXPECT_EQ(bad.code, 1) << command;
    EXPECT_EQ(bad.out, "");
    // Must stop the test on an empty string, because size() - 1 on the next line would wrap
    // around.
    ASSERT_FALSE(bad.err.empty());
    // The first newline being the last character proves a single line that is ended properly.
    EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << "one line: " << bad.err;
    EXPECT_NE(bad.err.find(eventlog::StorePath()), std::string::npos) << bad.err;
  }
}

// A log damaged under the viewer (the root page of its table overwritten, so
// that no read through the table works, while every row is still on its page):
// the viewer shows what can be read and fails saying so; once a writer has
// set the file aside, the store's event says what happened, in the viewer's
// language.
TEST_F(EventLogViewer, ADamagedLogShowsWhatCanBeReadAndItsSetAsideIsAnEvent) {
  // More than 200 characters in each of 300 events spread the table over many pages at SQLite's
  // usual page size of 4096 bytes. Its root page then holds only references to other pages, and
  // overwriting it destroys no row. With a few short events the rows would be on the root page
  // itself.
  for (int i = 1; i <= 300; ++i) {
    WriteOther(WIDE("Other"), EVENTLOG_WARNING_TYPE, 7,
               {std::u16string(200, u'k') + WIDE(" ") + std::u16string(1, u'0' + i % 10)});
  }
  std::int64_t root = 0, pageSize = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(eventlog::StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Each pair joins a statement that yields one number with the variable that receives it.
    for (auto [sql, out] : {std::pair{"SELECT rootpage FROM sqlite_master WHERE name = 'events'", &root},
                            std::pair{"PRAGMA page_size", &pageSize}}) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      *out = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
  }
  {
    // Opening for reading and writing keeps the contents; out alone would empty the file. The
    // scope closes and so flushes the file before the viewer runs.
    std::fstream file(eventlog::StorePath(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 2 with 4096-byte pages starts at byte 4096. Exactly one
    // page is overwritten.
    file.seekp(static_cast<std::streamoff>((root - 1) * pageSize));
    file << std::string(static_cast<std::size_t>(pageSize), '\xA5');
  }
  // The numbers 1 to 300, the complete set of records; two more are added after the repair below.
  std::vector<int> all(300);
  for (int i = 0; i < 300; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  // With -n 2 only records 299 and 300 are printed, yet the message still counts 300: it tells how
  // many events could be read, not how many were shown. The exit code is 1 although there is
  // output.
  for (const auto& [args, records] :
       {std::pair{std::vector<std::string>{"query", "--json"}, all},
        std::pair{std::vector<std::string>{"query", "--json", "-n", "2"}, std::vector<int>{299, 300}}}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(Records(r.out), records) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "zolt-eventlog: the event log " + eventlog::StorePath() +
                         " is damaged (database disk image is malformed): 300 of its events could be read\n");
  }

  // This write meets the damage, sets the file aside and carries the readable events over into a
  // new one. It adds two records, 301 and 302: its own event and the store's event about the
  // damage. The log is whole again, so the query exits with 0.
  WriteOther(WIDE("Other"), EVENTLOG_ERROR_TYPE, 8, {WIDE("after")});
  Result r = Run({"query", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  all.push_back(301);
  all.push_back(302);
  EXPECT_EQ(Records(r.out), all);
  Result english = Run({"query", "--source", "eventlog"});
  EXPECT_EQ(english.code, 0);
  // The page named in the event must be the one overwritten above. The text after the colon is
  // left open.
  EXPECT_NE(english.out.find("The event log Application was damaged (Page " + std::to_string(root) + ": "),
            std::string::npos)
      << english.out;
  // Only the start of the new file name is checked; what follows "damaged-" is not fixed here.
  EXPECT_NE(english.out.find("): its file " + eventlog::StorePath() + " is set aside as " + root_ +
                             "/eventlog/Application.damaged-"),
            std::string::npos)
      << english.out;
  EXPECT_NE(english.out.find("300 of its events could be read; they are in this log with their record numbers (1 to "
                             "300)."),
            std::string::npos)
      << english.out;
  Result japanese = Run({"query", "--source", "eventlog"}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_NE(japanese.out.find("読み取れた 300 件のイベント (レコード 1 から 300)"), std::string::npos) << japanese.out;
}

// limits: the registry's maximum size and retention of a log as the store
// keeps to them, what is in use, and --max-size to set the size.
TEST_F(EventLogViewer, LimitsShowsAndSetsTheMaximumSize) {
  // No value is set under a root that is not there.
  Result missing = Run({"limits", "--max-size", "2M"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  // The failed call must not have created the root as a side effect of setting the value.
  EXPECT_FALSE(fs::exists(root_));

  fs::create_directories(root_);
  // 20971520 is 20 times 1048576, hence 20.0 MiB. As no value is set, the line says that this is
  // the default.
  Result none = Run({"limits"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out,
            "Application log: maximum size 20971520 bytes (20.0 MiB, the default); when full, the oldest events are "
            "overwritten as needed\n  no store at " +
                eventlog::StorePath() + " yet\n");
  for (int i = 0; i < 3; ++i) WriteOther(WIDE("Other"), EVENTLOG_WARNING_TYPE, 7, {WIDE("w")});
  // The cases depend on their order, because each size set stays in force: the last one passes no
  // option and must show the size of the one before. Sizes are rounded up to a multiple of 65536:
  // 1048577 is one above 16 times 65536 and becomes 17 times, 1114112, while 2M is a multiple
  // already.
  struct Case {
    std::vector<std::string> args;
    std::string size;
  } cases[] = {
      {{"limits", "--max-size", "2M"}, "2097152 bytes (2.0 MiB)"},
      {{"limits", "--max-size=1048577"}, "1114112 bytes (1.1 MiB)"},
      {{"limits", "--max-size", "300000000"}, "300023808 bytes (286.1 MiB)"},
      {{"limits"}, "300023808 bytes (286.1 MiB)"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind with position 0 tests whether the output begins with the text. "the default" is gone
    // from the brackets once a size is set.
    EXPECT_EQ(r.out.rfind("Application log: maximum size " + c.size + "; when full", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  " + eventlog::StorePath() + ": " + std::to_string(fs::file_size(eventlog::StorePath())) +
                         " bytes, "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" in use; 3 events, records 1 to 3\n"), std::string::npos) << r.out;
  }
  // Read in the test process, this shows that the viewer stored the size and did not just print
  // it.
  EXPECT_EQ(eventlog::ReadLogLimits("Application").maxSize, 300023808u);
  // Each log has its own limits, so System still has the default after the changes to Application.
  Result system = Run({"limits", "--log", "System"});
  EXPECT_EQ(system.out.rfind("System log: maximum size 20971520 bytes (20.0 MiB, the default)", 0), 0u) << system.out;
  Result japanese = Run({"limits"}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_EQ(japanese.out.rfind("Application ログ: 最大サイズ 300023808 バイト (286.1 MiB)。", 0), 0u) << japanese.out;

  // Covers a size that is too small, one that is too large, an unknown unit, a missing value, an
  // unknown log and an option that belongs to another command. All of them are bad usage with code
  // 2, unlike the missing root above with code 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"limits", "--max-size", "1000"},
                                                                {"limits", "--max-size", "5G"},
                                                                {"limits", "--max-size", "2X"},
                                                                {"limits", "--max-size"},
                                                                {"limits", "--log", "Other"},
                                                                {"limits", "--lines", "3"}}) {
    Result bad = Run(args);
    EXPECT_EQ(bad.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("zolt-eventlog: ", 0), 0u) << bad.err;
  }
  EXPECT_EQ(eventlog::ReadLogLimits("Application").maxSize, 300023808u) << "bad usage sets nothing";

  // DWORD{3600} gives both pairs the same type, which the braced list needs, and makes sizeof
  // retention match the REG_DWORD written below.
  for (const auto& [retention, said] :
       {std::pair{eventlog::RETENTION_NEVER, std::string("when full, no event is overwritten: writes fail")},
        std::pair{DWORD{3600}, std::string("when full, only events older than 3600 seconds are overwritten")}}) {
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key if it exists and leaves its other values alone, so the maximum
    // size set earlier is still shown as 286.1 MiB below.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"), 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, WIDE("Retention"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&retention),
                             sizeof retention),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Result r = Run({"limits"});
    EXPECT_NE(r.out.find("(286.1 MiB); " + said + "\n"), std::string::npos) << r.out;
  }
}

// Events at fixed local times (the viewer runs with TZ=UTC): the record times
// are set in the store after the writes.
TEST_F(EventLogViewer, SinceAndUntilTakeLocalTimes) {
  for (int i = 0; i < 4; ++i) WriteOther(WIDE("Other"), EVENTLOG_WARNING_TYPE, 7, {WIDE("w")});
  // 2026-12-19 23:59:59, 2026-12-20 10:00:00, 10:30:00 and 2026-12-21 00:00:00 UTC.
  const std::int64_t times[] = {1797724799, 1797760800, 1797762600, 1797811200};
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(eventlog::StorePath().c_str(), &db), SQLITE_OK);
    for (int i = 0; i < 4; ++i) {
      // The store keeps the time in seconds and again in microseconds. Both columns are set to the
      // same moment, so the result does not depend on which one a query uses.
      const std::string sql = "UPDATE events SET time_generated = " + std::to_string(times[i]) +
                              ", time_generated_us = " + std::to_string(times[i] * 1000000) +
                              " WHERE record_number = " + std::to_string(i + 1);
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  };
  // Both bounds include the given second: from 10:30:00 until 10:30:00 gives record 3. A date
  // alone means its midnight, so --until 2026-12-20 leaves out the event at 10:00 that day, and a
  // time without seconds means second 0. A value after @ is in seconds since the epoch. -n 1 with
  // --until gives 2, the last record within the bound and not the last in the log.
  const Case cases[] = {
      {{"--since", "2026-12-20"}, {2, 3, 4}},
      {{"--until", "2026-12-20"}, {1}},
      {{"--since", "2026-12-20 10:00"}, {2, 3, 4}},
      {{"--since=2026-12-20 10:00:01"}, {3, 4}},
      {{"--since", "2026-12-20T10:30:00", "--until", "2026-12-20 10:30:00"}, {3}},
      {{"--since", "2026-12-20", "--until", "2026-12-20 23:59:59"}, {2, 3}},
      {{"--since", "@1797762600"}, {3, 4}},
      {{"--until", "2026-12-20 10:00", "-n", "1"}, {2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Records(r.out), c.records) << ::testing::PrintToString(c.args);
  }
}

// What a controller record may carry reaches the screen only as visible
// text; JSON escapes it; the event keeps it exactly.
TEST_F(EventLogViewer, ControlCharactersAreShownEscaped) {
  // Mixes what a terminal would act on (escape sequences, the one-character CSI U+009B, bell,
  // backspace, a lone CR, DEL) with a tab and a CR LF, which are ordinary layout.
  const std::u16string record =
      WIDE("ESC \x1b[2J OSC \x1b]0;owned\a BS x\b CR \r CSI1 \u009b") WIDE("31m DEL \x7f tab\tend\r\nsecond line");
  WriteOther(WIDE("Other"), EVENTLOG_ERROR_TYPE, 7, {record});
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The literal is split after \x9B because a hex escape takes in every hex digit that follows,
  // and the 3 and 1 of "31m" would become part of it.
  EXPECT_EQ(stored[0].strings[0],
            "ESC \x1b[2J OSC \x1b]0;owned\a BS x\b CR \r CSI1 \xC2\x9B"
            "31m DEL \x7f tab\tend\r\nsecond line");

  Result text = Run({"query"});
  ASSERT_EQ(text.code, 0) << text.err;
  // Cuts off the heading line, whose time differs from run to run.
  const std::string body = text.out.substr(text.out.find('\n') + 1);
  EXPECT_EQ(body,
            "    ESC \\x1b[2J OSC \\x1b]0;owned\\x07 BS x\\x08 CR \\x0d CSI1 \\u009b31m DEL \\x7f tab\tend\n"
            "    second line\n");
  // Covers the heading as well as the body. The cast matters where char is signed: the bytes of
  // non-ASCII text would be negative there and fail the comparison.
  for (char c : text.out) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\t') << "control byte " << int(u) << " in " << text.out;
  }
  // The loop above can't catch this one, since both UTF-8 bytes of U+009B are above 0x20.
  EXPECT_EQ(text.out.find("\xC2\x9B"), std::string::npos);

  Result json = Run({"query", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // In JSON the CR LF is kept as \r\n, so a program gets back the exact string.
  EXPECT_NE(json.out.find("\"strings\":[\"ESC \\u001b[2J OSC \\u001b]0;owned\\u0007 BS x\\b CR \\r CSI1 "
                          "\\u009b31m DEL \\u007f tab\\tend\\r\\nsecond line\"]"),
            std::string::npos)
      << json.out;
}

TEST_F(EventLogViewer, HeadingsAndLevelsInTheViewersLanguage) {
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("H"), WIDE("T"));
  WriteOther(WIDE("Other"), EVENTLOG_WARNING_TYPE, 7, {WIDE("w")});
  ReportInfoEvent(MSG_SERVICE_STARTED, WIDE("ZOLTEventloggerV1"));
  Result ja = Run({"query"}, {{"LANG", "ja_JP.UTF-8"}});
  ASSERT_EQ(ja.code, 0) << ja.err;
  // The pieces stop before and resume after the time, which is not fixed. The source name and the
  // numbers are the same in either language.
  for (const char* heading : {"レコード 1  エラー  ", "  ZOLTEventloggerV1  イベント ID 2000\n", "レコード 2  警告  ",
                              "レコード 3  情報  "}) {
    EXPECT_NE(ja.out.find(heading), std::string::npos) << heading << "\n" << ja.out;
  }
  // JSON is for programs: its level names do not change.
  Result json = Run({"query", "--json"}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_NE(json.out.find("\"level\":\"Error\""), std::string::npos) << json.out;
}

// Bad usage: the one line that says what is wrong and a pointer to --help,
// not the whole usage text; nothing on standard output.
TEST_F(EventLogViewer, BadUsageGivesTheUsageAndExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Shared by the two cases with an unknown level. "errors" is among them to show that a longer
  // form of a known name is not accepted.
  const std::string levels =
      "error (err), warning (warn), information (info), success (ok), audit-success (audit-ok), audit-failure "
      "(audit-fail), or a number";
  // The message names the long option even if the short one was typed, as with -n -1. A trailing
  // comma leaves an empty item and spoils the whole list. 2026-02-30 has the right form but is no
  // day of the calendar, and 25:00 is no time of day.
  const Case cases[] = {
      {{}, "a command is needed"},
      {{"list"}, "unknown command 'list': query, follow or limits"},
      {{"query", "--bogus"}, "unknown option '--bogus'"},
      {{"query", "--level", "loud"}, "unknown level 'loud': " + levels},
      {{"query", "--level", "errors"}, "unknown level 'errors': " + levels},
      {{"query", "--level"}, "--level needs a value"},
      {{"query", "--after", "-1"}, "--after needs a record number, not '-1'"},
      {{"query", "--after", "x"}, "--after needs a record number, not 'x'"},
      {{"follow", "--json=yes"}, "--json takes no value"},
      {{"query", "--id", "x"}, "--id needs an Event ID from 0 to 65535, not 'x'"},
      {{"query", "--id", "65536"}, "--id needs an Event ID from 0 to 65535, not '65536'"},
      {{"query", "--id", "1,"}, "--id needs a list, not '1,'"},
      {{"query", "--level", "error,"}, "--level needs a list, not 'error,'"},
      {{"query", "-n", "-1"}, "--lines needs a number of events, not '-1'"},
      {{"query", "--lines"}, "--lines needs a value"},
      {{"query", "--since", "last tuesday"}, "--since needs a time, not 'last tuesday'"},
      {{"query", "--until", "2026-02-30"}, "--until needs a time, not '2026-02-30'"},
      {{"query", "--since", "25:00"}, "--since needs a time, not '25:00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    // The complete error output is compared, so an extra line would be noticed.
    EXPECT_EQ(r.err,
              "zolt-eventlog: " + c.message +
                  "\nUsage: zolt-eventlog query|follow|limits [OPTION...]; zolt-eventlog --help lists the options.\n");
    EXPECT_EQ(r.out, "");
  }
  // Help and version are no errors: they go to standard output and exit with 0.
  Result help = Run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: zolt-eventlog"), std::string::npos);
  Result version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("zolt-eventlog ", 0), 0u) << version.out;
}

TEST_F(EventLogViewer, FollowPrintsNewEventsUntilInterrupted) {
  // An exit code of 0 means that the viewer handles the signal and ends by itself; if the signal
  // killed it, Wait would give -1. Each signal gets a new store, so the records start at 1 again.
  for (int sig : {SIGINT, SIGTERM}) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    // follow waits for a missing log but fails on a missing root, so the directory has to exist
    // before the start.
    fs::create_directories(root_);
    // Started before the log exists, it waits for it.
    ViewerProcess p({"follow", "--after", "0", "--json"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}});
    ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("first"), WIDE("T"));
    // Waiting here makes sure that the second event is written while the viewer is already
    // following, not found together with the first.
    ASSERT_TRUE(p.WaitForOutput("\"strings\":[\"first\",\"T\"]")) << p.Out() << p.Err();
    ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("second"), WIDE("T"));
    ASSERT_TRUE(p.WaitForOutput("\"strings\":[\"second\",\"T\"]")) << p.Out() << p.Err();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    // Each event must have been printed exactly once and in order.
    EXPECT_EQ(Records(p.Out()), (std::vector<int>{1, 2}));
  }
}

TEST_F(EventLogViewer, FollowWithoutAfterStartsAtTheEnd) {
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("old"), WIDE("T"));
  // Started directly and not through Run, which would wait for an end that only a signal brings.
  // The defaults of Run do not apply, so the language is given here.
  ViewerProcess p({"follow", "--source", "ZOLTEventloggerV1"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}});
  // Write until one arrives, so that the test does not depend on when the
  // viewer took its starting point.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An event written before the viewer has taken its starting point is skipped, just as "old" must
  // be. The number that gets printed is therefore open, and one is enough.
  while (p.Out().find("new connect error.") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p.Out() << p.Err();
    ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("new"), WIDE("T"));
    // Collects output and also spaces the writes, by up to 100 ms each.
    p.Pump(std::chrono::milliseconds(100));
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Out().find("old"), std::string::npos) << p.Out();
  // The output has to begin with a heading, so nothing is printed ahead of the first event.
  EXPECT_EQ(p.Out().rfind("Record ", 0), 0u) << p.Out();
}

}  // namespace

namespace {

TEST_F(EventLogViewer, FollowWithLinesPrintsTheLastOnesFirst) {
  for (const char16_t* text : {WIDE("one"), WIDE("two"), WIDE("three")})
    ReportErrorEvent(MSG_CONNECT_ERROR, text, WIDE("T"));
  ViewerProcess p({"follow", "-n", "1", "--json"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}});
  // "four" must not be written before "three" has been shown. If it were in the log when the
  // viewer looks for the last line, -n 1 would start with record 4, and 3 would be missing.
  ASSERT_TRUE(p.WaitForOutput("\"strings\":[\"three\",\"T\"]")) << p.Out() << p.Err();
  ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("four"), WIDE("T"));
  ASSERT_TRUE(p.WaitForOutput("\"strings\":[\"four\",\"T\"]")) << p.Out() << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  // Record 3 comes from -n and 4 from following; the list would show a gap or a repeat where the
  // two meet.
  EXPECT_EQ(Records(p.Out()), (std::vector<int>{3, 4}));
}

}  // namespace
