// The diagnostic log: file names, line layout, levels, rotation, failures and
// re-creation. The logger is process-wide, so every test starts and ends
// without one and writes into a directory of its own.
// GCC 12 reports a false "may be used uninitialized" inside std::regex when
// built with the sanitizers; the pragma must precede every standard header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "logging/diaglog.h"

#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/convert.h"
#include "platform/text/codepage.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// A sanitizer that catches the fatal signal itself ends the process with an
// exit status instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports AddressSanitizer through __has_feature, GCC through the macro tested above. The
// test is nested because a preprocessor without __has_feature could not parse its argument on one
// line with the defined() check.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Larger than the 3000 lines of the crash test, so that its writer does not have to wait for room
// and lines can still be queued when the signal comes.
constexpr std::uint64_t QUEUE = 8192;
// Large enough that tests not about rotation keep their text in one file; those that write long
// lines or many of them multiply it by 100.
constexpr std::uint64_t BIG_FILE = 1024 * 1024;

class DiagLog : public ::testing::Test {
 protected:
  // The logger and logFailed are global, so whatever an earlier test left is cleared before this
  // one begins. Tests that need a code page set the variable themselves; the others run with it
  // unset, whatever the caller's environment holds.
  void SetUp() override {
    DropAllLoggers();
    logFailed = false;
    temp_ = std::make_unique<testsupport::TempDir>("zolt-diaglog");
    dir_ = temp_->Path();
    const char* codePage = std::getenv("ZOLT_ANSI_CODEPAGE");
    // Copied before unsetenv, which may invalidate the pointer getenv returned. hadCodePage_ keeps
    // a variable that was set but empty apart from one that was not set.
    savedCodePage_ = codePage ? codePage : "";
    hadCodePage_ = codePage != nullptr;
    unsetenv("ZOLT_ANSI_CODEPAGE");
  }
  // The logger goes first, so that none still holds a file in the directory when temp_ is
  // released. The code page variable is put back for whatever runs next in this process.
  void TearDown() override {
    DropAllLoggers();
    logFailed = false;
    if (hadCodePage_) {
      setenv("ZOLT_ANSI_CODEPAGE", savedCodePage_.c_str(), 1);
    } else {
      unsetenv("ZOLT_ANSI_CODEPAGE");
    }
    temp_.reset();
  }

  // The base path P (without ".txt") under the test directory; names are UTF-8.
  WString Base(const std::string& relative = "diag") const {
    return Utf8ToWide(testsupport::Utf8String(dir_ / testsupport::Utf8Path(relative)));
  }
  fs::path File(const std::string& name) const { return dir_ / testsupport::Utf8Path(name); }

  // Binary mode keeps CR LF as written on either system. A file that cannot be opened reads as an
  // empty string, so callers that must tell the two apart check existence or the number of
  // entries.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The entries of a file: its text split after each CR LF.
  static std::vector<std::string> Entries(const fs::path& path) {
    // A lone LF stays inside its entry. For "a\nb\r\nc\r\n" the ends are found at 3 and 6, which
    // gives "a\nb" and "c" and leaves start at 8, the size of the text. A last line cut short
    // leaves start below the size and fails the check; an empty file passes with no entries.
    std::vector<std::string> entries;
    const std::string text = Read(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      entries.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the file must end with a whole entry";
    return entries;
  }
  static std::string MessageOf(const std::string& entry) {
    // The final group is [^]* and not .* because a message may hold line feeds, which "." does not
    // match. An entry of another layout fails the test and yields an empty string, since a failed
    // match leaves m empty.
    static const std::regex layout(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[logger\] \[[a-z]+\] ([^]*)$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(entry, m, layout)) << entry;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  std::unique_ptr<testsupport::TempDir> temp_;
  fs::path dir_;

 private:
  std::string savedCodePage_;
  bool hadCodePage_ = false;
};

// Level 0 lets all five levels through. The braces in the info line show that a text is not taken
// as a format string, and the two-line error shows that an inner LF does not end an entry.
TEST_F(DiagLog, EntriesHaveTheLayoutAndLevelNames) {
  CreateLogger(Base(), QUEUE, BIG_FILE, 3, 0);
  ASSERT_TRUE(IsLoggerPresent());
  LogTrace("t");
  LogDebug("d");
  LogInfo("i {} not a format");
  LogWarn("w");
  LogError("two\nlines");
  LogErrorW(WIDE("wide café"));
  FlushLog();

  const std::string text = Read(File("diag.txt"));
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
  // Groups 1 to 7 are the date and time, 8 is the level name and 9 the message; the indexes used
  // below depend on this order.
  const std::regex layout(
      R"(^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\] \[logger\] \[(trace|debug|info|warning|error)\] ([^]*)$)");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"trace", "t"},   {"debug", "d"},          {"info", "i {} not a format"},
      {"warning", "w"}, {"error", "two\nlines"}, {"error", "wide caf\xc3\xa9"},
  };
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entries[i], m, layout)) << entries[i];
    EXPECT_EQ(m[8].str(), expected[i].first);
    EXPECT_EQ(m[9].str(), expected[i].second);
    // Together with the hour check below, catches a month swapped with a day above 12 or an hour
    // swapped with a minute above 23.
    EXPECT_LE(std::stoi(m[2].str()), 12);
    EXPECT_LE(std::stoi(m[4].str()), 23);
  }
}

TEST_F(DiagLog, NarrowTextIsWrittenAsUtf8) {
#ifdef _WIN32
  GTEST_SKIP() << "the code page is the system's on Windows, not chosen by ZOLT_ANSI_CODEPAGE";
#endif
  // Set before ToNarrow, which then produces CP932 bytes that the log has to turn back into UTF-8.
  // The wide call passes through the same code page, which is why é is lost here but survives in
  // the layout test, where the variable is unset.
  setenv("ZOLT_ANSI_CODEPAGE", "CP932", 1);
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 2);
  LogInfo(ToNarrow(WIDE("日本語のログ")));
  LogErrorW(WIDE("エラー é"));  // é has no CP932 form and is dropped on the way
  FlushLog();
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(MessageOf(entries[0]), "日本語のログ");
  EXPECT_EQ(MessageOf(entries[1]), "エラー ");
}

TEST_F(DiagLog, LevelDecidesWhatIsWritten) {
  // The level is the lowest index written: 0 is trace, 2 info and 4 error. At 5 none of the five
  // functions used here is high enough.
  struct Case {
    int level;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"trace", "debug", "info", "warning", "error"}},
      {2, {"info", "warning", "error"}},
      {4, {"error"}},
      {5, {}},
      {6, {}},  // off: the logger exists, but nothing is ever written
  };
  for (const auto& c : cases) {
    const std::string name = "level" + std::to_string(c.level);
    CreateLogger(Base(name), QUEUE, BIG_FILE, 2, c.level);
    EXPECT_TRUE(IsLoggerPresent());
    LogTrace("trace");
    LogDebug("debug");
    LogInfo("info");
    LogWarn("warning");
    LogError("error");
    FlushLog();
    std::vector<std::string> levels;
    for (const auto& entry : Entries(File(name + ".txt"))) {
      // Starts at "[logger]" so that the time stamp's bracket is not taken. In "[logger] [info]
      // info" the "] [" is at 7, so open is 10; the next "]" is at 14, and the four characters
      // between are "info".
      const auto open = entry.find("] [", entry.find("[logger]")) + 3;
      levels.push_back(entry.substr(open, entry.find(']', open) - open));
    }
    EXPECT_EQ(levels, c.written) << "level " << c.level;
    // Needed before the next case, as CreateLogger refuses to make a second logger while one
    // exists.
    DropAllLoggers();
  }
  // The file is opened at creation, whatever the level, so it is there with no bytes in it.
  EXPECT_TRUE(fs::exists(File("level6.txt")));
  EXPECT_EQ(fs::file_size(File("level6.txt")), 0u);
}

TEST_F(DiagLog, SizeOneRotatesBeforeEveryEntry) {
  // A directory with a dot in its name, created on the way, and a base name
  // with a dot: the file number goes before the final "txt" only.
  const std::string base = "sub.d/diag.v1";
  // With a limit of one byte no two entries fit in one file. Five entries with three old files
  // kept leave entry 5 in the current file and 4, 3 and 2 in numbers 1 to 3; entry 1 has been
  // pushed out.
  CreateLogger(Base(base), QUEUE, 1, 3, 0);
  for (int i = 1; i <= 5; ++i) LogInfo("entry " + std::to_string(i));
  FlushLog();
  const std::pair<const char*, const char*> files[] = {
      {"sub.d/diag.v1.txt", "entry 5"},
      {"sub.d/diag.v1.1.txt", "entry 4"},
      {"sub.d/diag.v1.2.txt", "entry 3"},
      {"sub.d/diag.v1.3.txt", "entry 2"},
  };
  for (const auto& [name, message] : files) {
    const auto entries = Entries(File(name));
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(MessageOf(entries[0]), message) << name;
  }
  EXPECT_FALSE(fs::exists(File("sub.d/diag.v1.4.txt")));
  // Four is the current file plus three old ones; a rotated file under an unexpected name would
  // raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(File("sub.d")), fs::directory_iterator()), 4);
}

TEST_F(DiagLog, CountZeroKeepsNoOldFile) {
  // With no old file to move to, a full file is started over, so each entry replaces the one
  // before it and the directory holds a single file.
  CreateLogger(Base(), QUEUE, 1, 0, 0);
  LogInfo("first");
  LogInfo("second");
  LogInfo("third");
  FlushLog();
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(MessageOf(entries[0]), "third");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(DiagLog, ExistingFileIsAppendedTo) {
  { std::ofstream(File("diag.txt"), std::ios::binary) << "old\r\n"; }
  // Opening must keep what an earlier run wrote. "old" has no time stamp, so it is compared as a
  // whole entry and not through MessageOf.
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  LogInfo("new");
  FlushLog();
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "old");
  EXPECT_EQ(MessageOf(entries[1]), "new");
}

TEST_F(DiagLog, NothingHappensWithoutALogger) {
  ASSERT_FALSE(IsLoggerPresent());
  // A failed write prints to standard output and sets logFailed, so an empty capture and a clear
  // flag together show that the calls did nothing, not that they failed quietly.
  testing::internal::CaptureStdout();
  LogTrace("x");
  LogInfo("x");
  LogError("x");
  LogErrorW(WIDE("x"));
  FlushLog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(logFailed);
  EXPECT_FALSE(IsLoggerPresent());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DiagLog, CreateRaisesTheLibraryException) {
  { std::ofstream(File("plain-file")) << "x"; }
  // A regular file stands where the directory would have to be. The exception leaves CreateLogger,
  // so its caller must catch it, unlike RecreateLogger, which prints the error and sets logFailed.
  EXPECT_THROW(CreateLogger(Base("plain-file/diag"), QUEUE, BIG_FILE, 1, 0), spdlog::spdlog_ex);
  EXPECT_FALSE(IsLoggerPresent());

  // A second creation while the logger exists is refused and leaves the first working.
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  EXPECT_THROW(CreateLogger(Base("other"), QUEUE, BIG_FILE, 1, 0), spdlog::spdlog_ex);
  LogInfo("still here");
  FlushLog();
  ASSERT_EQ(Entries(File("diag.txt")).size(), 1u);
  // A refused creation is told by its exception alone; the flag stays clear because the first
  // logger still works.
  EXPECT_FALSE(logFailed);
}

TEST_F(DiagLog, WriteFailureIsReportedAndRecreateRecovers) {
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  LogInfo("before");
  FlushLog();
  // Injected failure: a new thread pool leaves the logger without the one it
  // was created on, so the library raises its exception on the next line.
  spdlog::init_thread_pool(16, 1);
  testing::internal::CaptureStdout();
  LogInfo("lost");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logFailed);
  EXPECT_TRUE(printed.starts_with("spdlog::spdlog_ex (")) << printed;
  EXPECT_TRUE(printed.ends_with(")")) << "no line end is added: " << printed;

  // A flush goes through the same lost pool and fails the same way. It is printed again, so a
  // logFailed already set does not silence later failures.
  testing::internal::CaptureStdout();
  FlushLog();
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("spdlog::spdlog_ex ("));

  // Replaces the broken logger, makes a new one on a working pool and clears the flag. The same
  // path is opened for appending, so "before" is still the first entry, while "lost" never reached
  // the file.
  RecreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  EXPECT_FALSE(logFailed);
  EXPECT_TRUE(IsLoggerPresent());
  LogInfo("after");
  FlushLog();
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(MessageOf(entries[0]), "before");
  EXPECT_EQ(MessageOf(entries[1]), "after");
}

TEST_F(DiagLog, FailedRecreateSetsTheFlag) {
  { std::ofstream(File("plain-file")) << "x"; }
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  testing::internal::CaptureStdout();
  // The working logger is given up before the new one is known to open, so a failure here leaves
  // no logger at all. A refused CreateLogger, by contrast, leaves the old one in place.
  RecreateLogger(Base("plain-file/diag"), QUEUE, BIG_FILE, 1, 0);
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("spdlog::spdlog_ex ("));
  EXPECT_TRUE(logFailed);
  EXPECT_FALSE(IsLoggerPresent());
  LogInfo("goes nowhere");  // and does not fail

  // Recovery also works from the state without a logger, and it clears the flag the failed attempt
  // set.
  RecreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  EXPECT_FALSE(logFailed);
}

TEST_F(DiagLog, FullQueueMakesWritersWaitInsteadOfDropping) {
  // A queue of two is full almost at once under four writers. An overwriting queue would lose some
  // of the 400 entries; a waiting one keeps them all. Only the number is checked, as the order
  // between threads is not fixed.
  CreateLogger(Base(), 2, BIG_FILE, 1, 0);
  constexpr int THREADS = 4, PER_THREAD = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) LogInfo("w" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  // Comes after the joins, so that the flush is queued behind the last line of all four writers.
  FlushLog();
  EXPECT_EQ(Entries(File("diag.txt")).size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  EXPECT_FALSE(logFailed);
}

// Lines reach the file within about a second with no flush and no line after
// them, as while a poll waits on a stalled controller: each case is written,
// then only waited for. A short line waits in a batch, a long one goes to the
// queue at once; both wait in the file's buffer.
TEST_F(DiagLog, LinesReachTheFileWithoutAFlushOrALaterLine) {
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 2);
  const std::string longLine(100 * 1024, 'x');
  const struct Case {
    const char* name;
    std::function<void()> write;
    std::string last;  // the end of the file once it is there
  } cases[] = {
      {"one short line", [] { LogInfo("stalled in readlog -a"); }, "stalled in readlog -a\r\n"},
      {"a line longer than a batch", [&] { LogInfoOwned(longLine + "end"); }, "end\r\n"},
      {"a short line after the quiet", [] { LogWarn("still waiting"); }, "still waiting\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return Read(File("diag.txt")).ends_with(c.last); }, std::chrono::seconds(20)))
        << Read(File("diag.txt")).size();
  }
}

TEST_F(DiagLog, ReleaseWritesWhatIsQueued) {
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 0);
  for (int i = 0; i < 50; ++i) LogInfo("queued " + std::to_string(i));
  // There is no FlushLog before this on purpose: releasing the logger has to write the lines still
  // in the queue by itself.
  DropAllLoggers();
  EXPECT_FALSE(IsLoggerPresent());
  EXPECT_EQ(Entries(File("diag.txt")).size(), 50u);
}

TEST_F(DiagLog, WideBasePathBecomesAUtf8FileName) {
  // Both the missing directory and the file have names outside ASCII, so the conversion from wide
  // text is tested for the directory maker as well as for the opening of the file.
  CreateLogger(Base("ログ/診断"), QUEUE, BIG_FILE, 1, 0);
  LogInfo("x");
  FlushLog();
  EXPECT_TRUE(fs::exists(File("ログ/診断.txt")));
}

TEST_F(DiagLog, ControlCharactersAreShownEscaped) {
#ifdef _WIN32
  if (!IsUtf8CodePage(CP_ACP)) GTEST_SKIP() << "its narrow texts are UTF-8, and the system's ANSI code page is not";
#endif
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"bell\a", "bell\\x07"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"title \x1b]0;owned\a", "title \\x1b]0;owned\\x07"},
      {"back\bspace", "back\\x08space"},
      {"lone\rcr", "lone\\x0dcr"},
      {"nul\0byte", "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"keeps\r\nits\nlines\tand tabs", "keeps\r\nits\nlines\tand tabs"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},
  };
  // The table's literal ends at its NUL when made into a string, so this entry is rebuilt with its
  // length of 8 bytes. The index has to follow if cases are added before it.
  cases[5].text = std::string("nul\0byte", 8);
  CreateLogger(Base(), QUEUE, BIG_FILE, 1, 2);
  for (const auto& c : cases) LogInfo(c.text);
  // No flush comes before the switch, so the test counts on narrow text being converted as it is
  // logged and not later by the writing thread.
  setenv("ZOLT_ANSI_CODEPAGE", "CP932", 1);
  LogInfo(ToNarrow(WIDE("日本\x1b[2J")));
  FlushLog();
  const std::string text = Read(File("diag.txt"));
  for (const auto& c : cases) {
    // Searching from the level to the CR LF ties both ends of the shown text, so extra characters
    // before or after it fail too.
    EXPECT_NE(text.find("] [info] " + c.shown + "\r\n"), std::string::npos) << c.shown;
  }
  EXPECT_NE(text.find("] [info] 日本\\x1b[2J\r\n"), std::string::npos);
}

// A process that logs and then dies of a fatal signal leaves every line in the
// file: the queued ones and those still in the file's buffer.
TEST_F(DiagLog, FatalSignalWritesWhatIsQueuedAndBuffered) {
#ifdef _WIN32
  GTEST_SKIP() << "fatal signals and fork are POSIX's";
#else
  struct Case {
    int signo;
    bool otherThread;  // the signal arrives on a thread other than the writer's
  } cases[] = {{SIGSEGV, false}, {SIGBUS, false}, {SIGILL, false}, {SIGFPE, false}, {SIGABRT, false}, {SIGSEGV, true}};
  constexpr int LINES = 3000;  // more than the file buffer holds, fewer than the queue
  for (const auto& c : cases) {
    const std::string name = "crash" + std::to_string(c.signo) + (c.otherThread ? "t" : "");
    // One child per case, as the signal ends it. The logger is made in the child because threads
    // do not survive a fork, and one made in the parent would have nobody to write its queue.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No core file is wanted from a crash that is made on purpose.
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      CreateLogger(Base(name), QUEUE, 100 * BIG_FILE, 1, 2);
      for (int i = 0; i < LINES; ++i) LogInfo("line " + std::to_string(i) + " of the log before the crash");
      if (c.otherThread) {
        // raise signals the calling thread, so the handler runs on a thread that has never logged
        // while the lines came from another one.
        std::thread([&] { std::raise(c.signo); }).join();
      } else if (c.signo == SIGABRT) {
        std::abort();
      } else {
        std::raise(c.signo);
      }
      // Reached only if the signal did not end the child. Status 0 then fails both ways the parent
      // accepts, and _exit keeps the child from going on with the tests of its parent.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The signal goes on to the handler installed before: by default the
    // process ends with it; under a sanitizer, its report ends the process.
    const bool bySignal = WIFSIGNALED(status) && WTERMSIG(status) == c.signo;
    EXPECT_TRUE(bySignal || (SANITIZED && WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << name << " status " << status;
    const auto entries = Entries(File(name + ".txt"));
    // All 3000 lines must be there, and Entries has also checked that the last is whole. The text
    // of the last line shows that the tail was not lost.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(LINES)) << name;
    EXPECT_EQ(MessageOf(entries.back()), "line " + std::to_string(LINES - 1) + " of the log before the crash");
  }
#endif
}

TEST_F(DiagLog, LinesOfAnyLengthKeepTheirOrderAndText) {
  // Short lines travel in batches; a line longer than a batch goes on its own
  // between them.
  const std::vector<std::string> lines = {"a", std::string(20000, 'b'),     "c", std::string(70000, 'd'),
                                          "e", std::string(16 * 1024, 'f'), "g"};
  // The 50 rounds come to about 5.3 million bytes, above BIG_FILE, and a rotation would move the
  // first entries to another file.
  CreateLogger(Base(), QUEUE, 100 * BIG_FILE, 1, 2);
  for (int round = 0; round < 50; ++round) {
    for (const auto& line : lines) LogInfo(line);
  }
  FlushLog();
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), 50 * lines.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Not MessageOf: std::regex recurses per character and overflows the stack on long lines.
    const std::size_t at = entries[i].find("] [info] ");
    ASSERT_NE(at, std::string::npos) << "entry " << i;
    // The mark "] [info] " has 9 characters, so the message begins at at + 9. Entries repeat the
    // seven lines in order: entry 8 must be lines[1], the one of 20000 letters.
    ASSERT_EQ(entries[i].substr(at + 9), lines[i % lines.size()]) << "entry " << i;
  }
}

TEST_F(DiagLog, LinesHandedOverWholeArriveWholeInTheirPlace) {
  // A text whose every piece differs, so that a piece lost, doubled or moved shows.
  auto counting = [](std::size_t length) {
    // Writes the numbers 0, 1, 2 and so on with a space after each, or an LF after 49, 99 and so
    // on, then cuts to the exact length; counting(10) is "0 1 2 3 4 ". The LFs do not split an
    // entry, since only CR LF does.
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) text += std::to_string(i) + (i % 50 == 49 ? "\n" : " ");
    text.resize(length);
    return text;
  };
  // The lengths below lie under this size, exactly on it, one byte over and several times over
  // with a rest, where splitting a text would most easily go wrong. The last text also needs
  // escaping, which makes it longer than what was handed over.
  const std::size_t piece = 64 * 1024;
  const std::vector<std::string> owned = {counting(10), counting(piece), counting(piece + 1), counting(3 * piece + 5),
                                          "ESC \x1b[2J " + counting(2 * piece)};
  CreateLogger(Base(), QUEUE, 100 * BIG_FILE, 1, 2);
  for (const auto& text : owned) {
    // A short ordinary line before each long one shows whether the two ways of logging keep their
    // common order.
    LogInfo("before");
    LogInfoOwned(text);
  }
  LogInfo("last");
  FlushLog();
  // Each line once, stamped once, in its place.
  std::vector<std::string> expected;
  for (const auto& text : owned) {
    expected.push_back("before");
    // The plain start "ESC \x1b[2J " is 9 characters long, the escape being one of them. It is
    // replaced by its escaped form and the rest is taken over as it was.
    expected.push_back(text.starts_with("ESC ") ? "ESC \\x1b[2J " + text.substr(9) : text);
  }
  expected.push_back("last");
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = entries[i].find("] [info] ");
    ASSERT_NE(at, std::string::npos) << "entry " << i;
    // Compared as a truth: the texts are too long to print.
    ASSERT_TRUE(entries[i].substr(at + 9) == expected[i]) << "entry " << i << " of " << expected[i].size() << " bytes";
    // A long text written in parts must carry the stamp on the first part only; the texts
    // themselves never contain this mark.
    EXPECT_EQ(entries[i].find("] [info] ", at + 1), std::string::npos) << "entry " << i << " stamped twice";
  }
}

TEST_F(DiagLog, AProcessThatExitsWithoutReleasingTheLoggerKeepsItsLines) {
#ifdef _WIN32
  GTEST_SKIP() << "the child process is made with fork, which is POSIX's";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CreateLogger(Base(), QUEUE, BIG_FILE, 1, 2);
    for (int i = 0; i < 10; ++i) LogInfo("exit line " + std::to_string(i));
    // std::exit runs the exit handlers and static destructors, and these have to write the queue,
    // as nothing here flushes or drops the logger. The _exit of the crash test would skip them.
    std::exit(0);
  }
  int status = 0;
  // The file is complete only once the child has ended, so the wait must come before the reading.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto entries = Entries(File("diag.txt"));
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(MessageOf(entries.back()), "exit line 9");
#endif
}

}  // namespace
