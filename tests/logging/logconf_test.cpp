// log.yml: presence and null checks, every range, the path limit, the
// resolution of a relative path, the creation of the log directory and the
// logger that a successful load starts.
#include "logging/logconf.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "conf/path.h"
#include "tests/conf/test_env.h"

namespace {

namespace fs = std::filesystem;
using conftest::ReadFile;
using conftest::W;

// Writes variants of log.yml into a temporary root, runs logger::CManager::Load on them and checks
// the verdict, the error text, what was printed and the logger left behind. Yaml builds the file
// text from valid defaults plus changes, and the fixture's Load runs it and gathers an Outcome. A
// failed check only returns its text, while a caught exception is printed as well, so tests look
// at both. A successful load leaves the process-wide logger running, so it has to be dropped
// before another load can succeed.
std::string Invalid(const std::string& key) { return key + " Setting value is invalid."; }

// A relative log path is resolved from the directory of the module path set here, Root()/bin, so
// "../log/eventlog" leads to Root()/log/eventlog and not to the working directory of the test.
class LogConf : public conftest::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The executable of the temporary layout: ROOT/bin/zolt-eventlogger.
    conf::CPath::GetInstance().SetModulePathForTesting(W((Root() / "bin" / "zolt-eventlogger").string()));
  }

  // log.yml with the given values; "{}" leaves a key out, "" writes it without
  // a value.
  std::string Yaml(std::map<std::string, std::string> changes) {
    // A complete and valid file, so that a case names only what it changes. The map writes its
    // keys in sorted order, whatever order they are listed in, so no case can depend on their
    // order in the file.
    std::map<std::string, std::string> values = {{"queueSiz", "1024"},
                                                 {"file", (Root() / "log" / "eventlog").string()},
                                                 {"siz", "1048576"},
                                                 {"num", "3"},
                                                 {"level", "info"}};
    for (const auto& [key, value] : changes) values[key] = value;
    std::string out;
    for (const auto& [key, value] : values) {
      // {"num", "99"} gives "num: 99", {"file", ""} gives "file:", which YAML reads as null, and
      // "{}" writes no line, which is a missing key. A value that is empty but not null has to be
      // given as a quoted pair, as "level empty" does.
      if (value != "{}") out += key + ":" + (value.empty() ? "" : " " + value) + "\n";
    }
    return out;
  }

  // Copies of what the manager held after the load, since the manager and the record end with the
  // helper. The logger is process-wide and outlives both.
  struct Outcome {
    bool ok;
    std::string error;
    std::string printed;
    WString fullPath;
    int levelIndex;
  };

  Outcome Load(const std::string& yaml) {
    const fs::path path = Write("conf/log.yml", yaml);
    logger::CManager manager;
    logger::CConf record;
    // Captures standard output around the load alone, so that printed holds what Load itself
    // wrote.
    testing::internal::CaptureStdout();
    const bool ok = manager.Load(path.string(), record);
    const std::string printed = testing::internal::GetCapturedStdout();
    return {ok, manager.GetErrorText(), printed, manager.GetLogFullPath(), manager.levelIndex};
  }
};

TEST_F(LogConf, ChecksAndRangesTable) {
  const std::string yamlError = "YAML::Exception (";
  // An absolute path of exactly n units below the temporary directory.
  auto pathOf = [&](std::size_t n) {
    // Adds parts of at most 100 letters, as file systems limit the length of a single name, then
    // cuts to n. From a base of 20 and n of 250 the size goes 121, 222, 251 and is cut to 250. If
    // the cut ends on a separator, as from a base of 48, the last character becomes a letter so
    // that the path still names a file. n must be larger than the base.
    const char separator = static_cast<char>(fs::path::preferred_separator);
    std::string base = (Root() / "p").string() + separator;
    std::string path = base;
    while (path.size() < n) path += std::string(std::min<std::size_t>(100, n - path.size()), 'x') + separator;
    path.resize(n);
    if (path.back() == separator) path.back() = 'y';
    return path;
  };
  // Cases with two faults pin the order of the checks: missing keys before null values, then num
  // before queueSiz before level. The queue sizes accepted are powers of two from 2 to 32768. "-2"
  // fails in the YAML conversion to an unsigned number, while "0" converts and fails the range
  // check, so the two give different kinds of error.
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string error;  // empty: success; ending in "(": a prefix
    // 2 is info, the level Yaml writes unless changed; the value is compared only where the load
    // succeeds.
    int level = 2;
  } cases[] = {
      {"valid", {}, ""},
      {"level Warning", {{"level", "Warning"}}, "", 3},
      {"level WARNING", {{"level", "WARNING"}}, "", 3},
      {"level trace", {{"level", "trace"}}, "", 0},
      {"level off", {{"level", "Off"}}, "", 6},
      {"level warn", {{"level", "warn"}}, Invalid("level")},
      {"level empty", {{"level", "\"\""}}, Invalid("level")},
      {"queue 1", {{"queueSiz", "1"}}, Invalid("queueSiz")},
      {"queue 2", {{"queueSiz", "2"}}, ""},
      {"queue 3", {{"queueSiz", "3"}}, Invalid("queueSiz")},
      {"queue 32768", {{"queueSiz", "32768"}}, ""},
      {"queue 65536", {{"queueSiz", "65536"}}, Invalid("queueSiz")},
      {"queue 0", {{"queueSiz", "0"}}, Invalid("queueSiz")},
      {"queue hexadecimal", {{"queueSiz", "0x400"}}, ""},
      {"queue negative", {{"queueSiz", "-2"}}, yamlError},
      {"num 0", {{"num", "0"}}, ""},
      {"num 99", {{"num", "99"}}, ""},
      {"num 100", {{"num", "100"}}, Invalid("num")},
      {"siz 0", {{"siz", "0"}}, Invalid("siz")},
      {"siz 1", {{"siz", "1"}}, ""},
      {"siz text", {{"siz", "big"}}, yamlError},
      {"num checked before queue", {{"num", "100"}, {"queueSiz", "3"}}, Invalid("num")},
      {"queue checked before level", {{"queueSiz", "3"}, {"level", "warn"}}, Invalid("queueSiz")},
      {"path of 250", {{"file", pathOf(250)}}, ""},
      {"path of 251", {{"file", pathOf(251)}}, Invalid("file")},
      {"absolute path of 259", {{"file", pathOf(259)}}, Invalid("file")},
      {"file as a list", {{"file", "[a]"}}, yamlError},
      {"missing level", {{"level", "{}"}}, "level not found."},
      {"missing level beside bad values", {{"level", "{}"}, {"queueSiz", "3"}, {"num", "100"}}, "level not found."},
      {"missing queueSiz", {{"queueSiz", "{}"}, {"file", "{}"}}, "queueSiz not found."},
      {"null file", {{"file", ""}}, Invalid("file")},
      {"presence before null", {{"file", ""}, {"siz", "{}"}}, "siz not found."},
      {"null level", {{"level", "~"}}, Invalid("level")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Load(Yaml(c.changes));
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      EXPECT_EQ(outcome.levelIndex, c.level);
      EXPECT_TRUE(IsLoggerPresent());
      EXPECT_EQ(outcome.printed, "");
    } else {
      EXPECT_FALSE(outcome.ok);
      if (c.error.back() == '(') {
        // rfind from position 0 can match only at the start, so this is a test for the prefix; the
        // rest of the text is the library's own.
        EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
        EXPECT_EQ(outcome.printed, outcome.error + "\n");  // exceptions are printed
      } else {
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.printed, "");  // the caller reports a failed check
      }
      // A refused file leaves neither a logger nor a resolved path, so a caller cannot go on with
      // half of the settings.
      EXPECT_FALSE(IsLoggerPresent());
      EXPECT_EQ(outcome.fullPath, WIDE(""));
    }
    FlushLog();
    // A logger left from one case would make the next valid one fail, and would hide a failed load
    // that starts one. After a failed case there is no logger, and both calls do nothing.
    DropAllLoggers();
  }
}

// The relative path is taken from the executable's directory, the missing
// directories are made, and the first two entries are the dump and the
// resolved path.
TEST_F(LogConf, RelativePathResolvedAndDirectoriesCreated) {
  const Outcome outcome = Load(Yaml({{"file", "../log/sub/eventlog"}, {"level", "Debug"}}));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const fs::path base = Root() / "log" / "sub" / "eventlog";
  EXPECT_EQ(outcome.fullPath, W(base.string()));
  EXPECT_EQ(outcome.levelIndex, 1);
  EXPECT_TRUE(fs::is_directory(base.parent_path()));
  FlushLog();
  const std::string log = ReadFile(base.string() + ".txt");
  // The stamp is used twice in an expression that has to match the whole file, so a third entry or
  // a missing line end fails. The dump shows file and level as written, "../log/sub/eventlog" and
  // "Debug"; the resolved path stands in the second entry and the index 1 only in the manager.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[logger\] \[info\] )";
  // The path as a literal text of the expression (a Windows path has backslashes).
  const std::string path = std::regex_replace(base.string(), std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
  EXPECT_TRUE(std::regex_match(log, std::regex("^" + stamp +
                                               "file: \\.\\./log/sub/eventlog\nnum: 3\nqueueSiz: 1024\n"
                                               "siz: 1048576\nlevel: Debug\r\n" +
                                               stamp + "logFullPath: " + path + "\r\n$")))
      << log;
}

// "/" between the levels of an absolute path, as in a log.yml written on
// either system; on Windows the directory maker splits only at "\".
TEST_F(LogConf, AnAbsolutePathWithSlashesGetsItsMissingDirectories) {
  // None of the three levels exists yet, so all of them have to be made. generic_string gives "/"
  // on both systems, and without backslashes the double quotes around the value hold nothing that
  // YAML would read as an escape.
  const fs::path dir = Root() / "abs" / "deep" / "sub";
  const Outcome outcome = Load(Yaml({{"file", "\"" + dir.generic_string() + "/eventlog\""}}));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(LogConf, RecordDump) {
  logger::CConf record;
  record.file = WIDE("../log/eventlog");
  record.num = 5;
  record.queueSiz = 8192;
  record.siz = 10;
  record.level = "info";
  // The order is that of the dump, with level last, not the sorted order of Yaml, and no line end
  // follows the last value.
  EXPECT_EQ(record.ToString(), "file: ../log/eventlog\nnum: 5\nqueueSiz: 8192\nsiz: 10\nlevel: info");
  // No load has looked at level here, so 2 is what a record holds before one.
  EXPECT_EQ(record.levelIndex, 2);
}

TEST_F(LogConf, ADirectoryThatCannotBeMadeNamesTheSystemReason) {
  // A regular file in the middle of the path makes the directory impossible to create even for
  // root, whom a lack of permissions would not stop.
  const fs::path blocker = Write("blocker", "a regular file");
  const Outcome outcome = Load(Yaml({{"file", (blocker / "log" / "eventlog").string()}}));
  EXPECT_FALSE(outcome.ok);
  // The usual text for the file key comes first and the system's reason on a second line. The
  // check below makes sure that this reason is not empty, or the comparison would prove little.
  // Nothing is printed, so this counts as a failed check and not as an exception.
  EXPECT_EQ(outcome.error, Invalid("file") + "\n" + GetSystemErrorTextA(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(GetSystemErrorTextA(ERROR_PATH_NOT_FOUND).empty());
  EXPECT_EQ(outcome.printed, "");
  EXPECT_FALSE(IsLoggerPresent());
}

// The library cannot open the log file (its name is taken by a directory).
TEST_F(LogConf, ALogFileThatCannotBeOpenedIsAStandardException) {
  // The default file value is Root()/log/eventlog and the log adds ".txt", so this directory takes
  // the name. The settings pass their checks and the failure comes from opening the file, which is
  // why it is reported as an exception and printed.
  fs::create_directories(Root() / "log" / "eventlog.txt");
  const Outcome outcome = Load(Yaml({}));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error.rfind("std::exception (", 0), 0u) << outcome.error;
  EXPECT_EQ(outcome.printed, outcome.error + "\n");
  EXPECT_FALSE(IsLoggerPresent());
}

TEST_F(LogConf, AMissingOrBrokenFileIsPrinted) {
  const fs::path missing = Root() / "conf" / "log.yml";
  // Calls the manager directly, because the fixture's Load would first write the file that has to
  // be missing.
  logger::CManager manager;
  logger::CConf record;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(manager.Load(W(missing.string()), record));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), missing.string() + " File Not Exist.\n");

  // The bracket is never closed, so the parser fails before any key can be looked up, and the
  // error is YAML's and not a "not found" text.
  const Outcome broken = Load("queueSiz: [1\n");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error.rfind("YAML::Exception (", 0), 0u);
  EXPECT_EQ(broken.printed, broken.error + "\n");
  EXPECT_FALSE(IsLoggerPresent());
}

// The installed sample writes beside the installation: PREFIX/log/eventlog.
TEST_F(LogConf, TheSampleLoads) {
  // Read from the source tree but loaded as Root()/conf/log.yml, so the path in it is resolved
  // from the temporary bin directory as it would be in an installation. The check for empty text
  // keeps a sample that could not be read from showing up as a missing key.
  const std::string sample = ReadFile(std::string(ZOLT_SOURCE_DIR) + "/examples/conf/log.yml");
  ASSERT_FALSE(sample.empty());
  const Outcome outcome = Load(sample);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.fullPath, W((Root() / "log" / "eventlog").string()));
}

}  // namespace
