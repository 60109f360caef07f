// command.yml: entries, filters (count, length, compilation), options, and
// the entry dump written to the log.
#include "conf/command_conf.h"

#include <gtest/gtest.h>

#include "platform/text/codepage.h"
#include "tests/conf/test_env.h"

namespace {

namespace fs = std::filesystem;

// The whole message expected for a refused value; the table compares it in full, so the key named
// in it counts too.
std::string Invalid(const std::string& key) { return key + " Setting value is invalid."; }

// A YAML block sequence of n filters "f0", "f1", ... under the key.
std::string Filters(const char* key, std::size_t n) {
  // The two blanks put the key inside the entry that a preceding "- command: x" line opened.
  // Filters("white_filters", 2) gives that key with the items f0 and f1 below it.
  std::string out = std::string("  ") + key + ":\n";
  for (std::size_t i = 0; i < n; ++i) out += "    - f" + std::to_string(i) + "\n";
  return out;
}

// Runs each load on a real file below a temporary root, with the log started, so that tests can
// check the returned entries, the error text and the log together.
class CommandConf : public conftest::TempRootTest {
 protected:
  // The base is set up before the log starts, and the log runs before a test body loads anything,
  // as some tests read the entry dumps back from it.
  void SetUp() override {
    TempRootTest::SetUp();
    StartLog();
  }

  // A new manager for each call keeps one load's error text out of the next. The list is handed on
  // as it came, not cleared, so a caller can see whether the load replaced it.
  bool Load(const std::string& yaml, std::vector<conf::Command::CConf>& list, std::string& error) {
    const fs::path path = Write("conf/command.yml", yaml);
    conf::Command::CManager manager;
    const bool ok = manager.Load(path.string(), list);
    error = manager.GetErrorText();
    return ok;
  }
};

// Each row is one load. Limits are tested on both sides: 4096 bytes pass and 4097 fail, 256
// filters pass and 257 fail. The severity length and a repeated id are refused for the exact
// command "readlog -a"; with a trailing blank the same long severity loads. The row "white checked
// before black" writes the oversized black list first in the file and still expects the white
// error, so the order of checks does not follow the file.
TEST_F(CommandConf, EntriesAndFiltersTable) {
  // Ends in "(", which selects the prefix comparison below; the text after the bracket is left
  // unchecked.
  const std::string yamlError = "YAML::Exception (";
  const std::string limit = " setting is greater than the number of upper limit of the filter (256).";
  // Rows that expect an error may leave out entries, as it is compared only after a successful
  // load.
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: success; ending in "(": a prefix
    std::size_t entries = 0;
  } cases[] = {
      {"empty file", "", "", 0},
      {"a single text", "hello", "", 0},
      {"a mapping", "command: x\n", yamlError},
      {"two entries", "- command: exit\n- command: readlog -a\n", "", 2},
      {"no command", "- white_filters: [a]\n", "command not found."},
      {"null element", "- \n", "command not found."},
      {"sequence element", "- [a, b]\n", "command not found."},
      {"text element", "- exit\n", yamlError},
      {"null command", "- command:\n", Invalid("command")},
      {"empty command", "- command: \"\"\n", Invalid("command")},
      {"command as a list", "- command: [a]\n", yamlError},
      {"command of 4096", "- command: " + std::string(4096, 'c') + "\n", "", 1},
      {"command of 4097", "- command: " + std::string(4097, 'c') + "\n", Invalid("command")},
      {"null filter list", "- command: x\n  white_filters:\n", "", 1},
      {"text filter list", "- command: x\n  black_filters: abc\n", "", 1},
      {"256 white filters", "- command: x\n" + Filters("white_filters", 256), "", 1},
      {"257 white filters", "- command: x\n" + Filters("white_filters", 257), "white_filters" + limit},
      {"257 black filters", "- command: x\n" + Filters("black_filters", 257), "black_filters" + limit},
      {"white checked before black", "- command: x\n" + Filters("black_filters", 257) + "  white_filters: [\"(\"]\n",
       Invalid("white_filters")},
      {"empty filter", "- command: x\n  white_filters: [\"\"]\n", "", 1},
      {"filter of 4096", "- command: x\n  white_filters: [" + std::string(4096, 'f') + "]\n", "", 1},
      {"filter of 4097", "- command: x\n  white_filters: [" + std::string(4097, 'f') + "]\n", Invalid("white_filters")},
      {"filter that is a mapping", "- command: x\n  white_filters: [{a: b}]\n", yamlError},
      {"null filter", "- command: x\n  white_filters: [~]\n", yamlError},
      {"unclosed bracket", "- command: x\n  black_filters: [\"[abc\"]\n", Invalid("black_filters")},
      {"options as a list", "- command: x\n  options: [a]\n", yamlError},
      {"options null", "- command: x\n  options:\n", "", 1},
      {"null option value", "- command: x\n  options: {severity: ~}\n", yamlError},
      {"long severity of readlog -a",
       "- command: readlog -a\n  options:\n    severity: " + std::string(4097, 's') + "\n", Invalid("severity")},
      {"severity of 4096", "- command: readlog -a\n  options:\n    severity: " + std::string(4096, 's') + "\n", "", 1},
      {"long severity of another command",
       "- command: readlog -b\n  options:\n    severity: " + std::string(4097, 's') + "\n", "", 1},
      {"long severity, command with a blank",
       "- command: \"readlog -a \"\n  options:\n    severity: " + std::string(4097, 's') + "\n", "", 1},
      {"an id", "- command: readlog -a\n  options: {id: fans}\n- command: readlog -a\n  options: {id: power}\n", "", 2},
      {"the same id for two commands", "- command: readlog -a\n  options: {id: a}\n- command: x\n  options: {id: a}\n",
       "", 2},
      {"an id taken", "- command: readlog -a\n  options: {id: a}\n- command: readlog -a\n  options: {id: a}\n",
       Invalid("id")},
      {"an empty id", "- command: readlog -a\n  options: {id: \"\"}\n", Invalid("id")},
      {"an id with a line break", "- command: readlog -a\n  options: {id: \"a\\nb\"}\n", Invalid("id")},
      {"an id of 129", "- command: readlog -a\n  options: {id: " + std::string(129, 'i') + "}\n", Invalid("id")},
      {"first bad entry ends the load", "- command: exit\n- command:\n- command: readlog -a\n", Invalid("command")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One marker entry shows both outcomes: a successful load must replace it, so an empty file
    // gives size 0 and not 1, and a failed load must leave it alone.
    std::vector<conf::Command::CConf> list(1);
    list[0].command = "untouched";
    std::string error;
    const bool ok = Load(c.yaml, list, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(list.size(), c.entries);
    } else {
      EXPECT_FALSE(ok);
      // back() needs a text that is not empty, which the branch above has ensured.
      if (c.error.back() == '(') {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      // Fatal, as the next line reads element 0. In the row "first bad entry ends the load" this
      // also shows that the valid entry before the bad one is not handed out.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].command, "untouched");
    }
  }
}

// Follows one full entry from the YAML text through the parsed fields to its dump, with a bare
// second entry to show that nothing carries over from the first.
TEST_F(CommandConf, ValuesInFileOrderWithFiltersKeptAsWritten) {
#ifdef _WIN32
  if (!IsUtf8CodePage(CP_ACP)) GTEST_SKIP() << "its narrow texts are UTF-8, and the system's ANSI code page is not";
#endif
  std::vector<conf::Command::CConf> list;
  std::string error;
  // Fatal on failure, since the checks below index into the list.
  ASSERT_TRUE(
      Load("- command: readlog -a\n"
           "  white_filters: [\"^E\", \"\xe6\x97\xa5\xe6\x9c\xac\"]\n"
           "  black_filters:\n"
           "    - Test\n"
           "  options:\n"
           "    title: Index,Sev,Date\n"
           "    severity: E,W\n"
           "    severity: E\n"
           "    extra: 1\n"
           "- command: exit\n",
           list, error))
      << error;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].command, "readlog -a");
  EXPECT_EQ(list[0].white_filters, (std::vector<std::string>{"^E", "\xe6\x97\xa5\xe6\x9c\xac"}));
  EXPECT_EQ(list[0].black_filters, std::vector<std::string>{"Test"});
  // A repeated key keeps the last value; keys in byte order.
  EXPECT_EQ(list[0].options, (conf::OptionMap{{"extra", "1"}, {"severity", "E"}, {"title", "Index,Sev,Date"}}));
  EXPECT_EQ(list[1].command, "exit");
  EXPECT_TRUE(list[1].white_filters.empty());
  EXPECT_TRUE(list[1].options.empty());

  // The dump lists options in key order, not file order: title is written first in the file and
  // comes last here. Filters keep their file order, numbered from 0.
  EXPECT_EQ(list[0].ToString(),
            "command: readlog -a\n"
            "white_filters(2) \n"
            "  [0] ^E\n"
            "  [1] \xe6\x97\xa5\xe6\x9c\xac\n"
            "black_filters(1) \n"
            "  [0] Test\n"
            "options(3) \n"
            "  key=extra, value=1\n"
            "  key=severity, value=E\n"
            "  key=title, value=Index,Sev,Date\n");
  // An entry without filters or options still prints its headings with a count of 0. The dump ends
  // in its own line feed, and the log adds CR LF after it.
  EXPECT_NE(LogText().find("[info] command: exit\nwhite_filters(0) \nblack_filters(0) \noptions(0) \n\r\n"),
            std::string::npos);
}

// A filter that does not compile leaves message 112 with the engine's
// description and the filter in the log; the entries up to the failing one
// were logged already.
TEST_F(CommandConf, ABadRegularExpressionIsLogged) {
  std::vector<conf::Command::CConf> list;
  std::string error;
  // In the second entry "ok" compiles and "a[bc" does not. The offset 4 in the logged message is
  // the end of that four-byte expression, where the closing bracket was still awaited.
  EXPECT_FALSE(
      Load("- command: first\n- command: second\n  white_filters: [ok, \"a[bc\"]\n- command: third\n", list, error));
  // The caller learns only which key was refused; the engine's reason is found in the log alone.
  EXPECT_EQ(error, Invalid("white_filters"));
  const std::string log = LogText();
  EXPECT_NE(log.find("[error] Regular expression error. [missing terminating ] for character class at 4]\na[bc\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("command: first\n"), std::string::npos);
  // The failing entry is in the log too, so it has to be dumped before its filters are compiled.
  EXPECT_NE(log.find("command: second\n"), std::string::npos);
  // Loading stops at the bad filter, so the valid third entry is never dumped.
  EXPECT_EQ(log.find("command: third\n"), std::string::npos);
}

// The filters compile with the engine and grammar the commands match with.
TEST(CommandFilter, EcmaScriptGrammar) {
  using Result = conf::CFilterRegex::Result;
  // A search, not a match of the whole text: "disk 3" is found after "Error: ".
  EXPECT_EQ(conf::Command::CompileFilter(R"(disk\s\d)").Search("Error: disk 3"), Result::Match);
  EXPECT_EQ(conf::Command::CompileFilter("(?=a)").Search("ab"), Result::Match);  // lookahead: ECMAScript only
  EXPECT_EQ(conf::Command::CompileFilter("x$").Search("x\n"), Result::NoMatch);  // "$" only at the very end
  // Called directly, the compile step throws; in a load the same kind of failure comes back as
  // false and an error text.
  EXPECT_THROW(conf::Command::CompileFilter("(unclosed"), conf::CFilterRegexError);
}

}  // namespace
