// -password of zolt-eventlogger: its nine exit codes with their console
// lines, the password from standard input ("-password -"), the rewritten server.yml, the same text for the same
// password, the code page's part in what is encrypted, and that the service logs in with what it stored.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/entry_fixture.h"

namespace e2e {
namespace {

constexpr const char* FOUR_KEYS = "server: 127.0.0.1\nport: 22\nuser: USERID\nintervalSec: 60\n";

class PasswordTest : public AdminTest {
 protected:
  std::string ServerYmlPath() const { return inst_->ServerYml().string(); }
  std::string LogYmlPath() const { return inst_->LogYml().string(); }

  // The "config file read error" text of a setting file, as the command prints it.
  static std::string ReadErrorLine(const std::string& path, const std::string& why) {
    return path + " config file read error.\r\n" + why + "\n";
  }

  // The value of one top-level key of server.yml; "" when missing.
  std::map<std::string, std::string> ServerYmlKeys(std::vector<std::string>* order = nullptr) const {
    std::map<std::string, std::string> keys;
    const std::string text = ReadFile(inst_->ServerYml());
    std::smatch m;
    const std::regex line("([A-Za-z]+): ?(.*)");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string one = text.substr(start, end - start);
      if (std::regex_match(one, m, line)) {
        keys[m[1]] = m[2];
        if (order) order->push_back(m[1]);
      }
      start = end + 1;
    }
    return keys;
  }

  std::string StoredPassword() const {
    auto keys = ServerYmlKeys();
    return keys.count("password") ? keys["password"] : std::string("<none>");
  }
};

// Every outcome: its exit code, its console lines, and whether server.yml changed.
TEST_F(PasswordTest, ExitCodesAndConsoleLines) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int exitCode;
    std::function<std::string()> out;
    bool serverYmlChanges;
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  const std::string start = "password reset start.\n";
  const std::vector<Case> cases = {
      {"stored", [] {}, {"-password", "PASSW0RD"}, 0, [&] { return start + "password reset OK.\n"; }, true},
      {"no log.yml",
       [this] { fs::remove(inst_->LogYml()); },
       {"-password", "PASSW0RD"},
       1,
       [this] {
         // The manager's own report, on a line of its own, stands in front.
         const std::string missing = LogYmlPath() + " File Not Exist.";
         return missing + "\n" + ReadErrorLine(LogYmlPath(), missing);
       },
       false},
      {"log file cannot be opened",
       // Good settings, but where the log's file should be there is a folder.
       [this] { fs::create_directories(inst_->LogBase().string() + ".txt"); },
       {"-password", "PASSW0RD"},
       1,
       [this] {
         const std::string why =
             "Failed opening file " + inst_->LogBase().string() + ".txt for writing: Is a directory";
         return "std::exception (" + why + ")\nThe diagnostic log cannot be opened: " + why + "\n";
       },
       false},
      {"no server.yml",
       [this] { fs::remove(inst_->ServerYml()); },
       {"-password", "PASSW0RD"},
       2,
       [&] { return start + ReadErrorLine(ServerYmlPath(), ServerYmlPath() + " File Not Exist."); },
       false},
      {"invalid port",
       [this] { WriteFile(inst_->ServerYml(), "server: 127.0.0.1\nport: 70000\nuser: USERID\nintervalSec: 60\n"); },
       {"-password", "PASSW0RD"},
       2,
       [&] { return start + ReadErrorLine(ServerYmlPath(), "port Setting value is invalid."); },
       false},
      {"damaged key container",
       [] { WriteFile(fs::path(std::getenv("ZOLT_PLATFORM_ROOT")) / "keys" / "ZOLTEventLogger", "not a key set\n"); },
       {"-password", "PASSW0RD"},
       3,
       [&] { return start + "It has failed to encrypt the password.(" + SystemText(0x8009001Au) + ")\n"; },
       false},
      {"empty password",
       [] {},
       {"-password", ""},
       4,
       [&] { return start + "It has failed to encrypt the password.(Password is empty after encryption)\n"; },
       false},
      {"nothing left in the code page",
       [] {},
       {"-password", "日本語"},
       4,
       [&] { return start + "It has failed to encrypt the password.(Password is empty after encryption)\n"; },
       false,
       {{"ZOLT_ANSI_CODEPAGE", "ISO-8859-1"}}},
      {"no password argument",
       [] {},
       {"-password"},
       6,
       [&] { return start + "A password is not specified.\n"; },
       false},
      // Bytes that are no UTF-8 are not stored with characters replaced.
      {"not valid in the console's character set",
       [] {},
       {"-password", "pass\xff\xfeword"},
       7,
       [&] { return start + "The password is not valid text in the console's character set; nothing is stored.\n"; },
       false},
      {"longer than 255 characters",
       [] {},
       {"-password", std::string(256, 'p')},
       8,
       [&] { return start + "The password is longer than 255 characters; nothing is stored.\n"; },
       false},
      {"255 characters are stored",
       [] {},
       {"-password", std::string(255, 'p')},
       0,
       [&] { return start + "password reset OK.\n"; },
       true},
      // Valid in the ANSI code page, though no UTF-8: あ in CP932.
      {"valid in the ANSI code page",
       [] {},
       {"-password", "\x82\xa0"},
       0,
       [&] { return start + "password reset OK.\n"; },
       true,
       {{"ZOLT_ANSI_CODEPAGE", "CP932"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst_->WriteLogYml();
    WriteFile(inst_->ServerYml(), FOUR_KEYS);
    fs::remove_all(fs::path(std::getenv("ZOLT_PLATFORM_ROOT")) / "keys");
    fs::remove_all(inst_->LogBase().string() + ".txt");  // a file, or the folder a case put there
    c.prepare();
    const std::string before = ReadFile(inst_->ServerYml());
    const RunResult r = Entry(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out, c.out());
    if (c.serverYmlChanges) {
      EXPECT_NE(ReadFile(inst_->ServerYml()), before);
    } else {
      EXPECT_EQ(ReadFile(inst_->ServerYml()), before);
    }
  }
}

// "-password -" reads one line from standard input (not the command line):
// the same text as the argument gives; an empty input is no password; a line
// of any length ends in a refusal, not a stored password that cannot log in.
TEST_F(PasswordTest, PasswordFromStandardInput) {
  WriteFile(inst_->ServerYml(), FOUR_KEYS);
  ASSERT_EQ(Entry({"-password", "PASSW0RD"}).exitCode, 0);
  const std::string fromArgument = StoredPassword();
  struct Case {
    const char* name;
    std::string input;
    int exitCode;
    std::string lastLine;
  };
  const std::vector<Case> cases = {
      {"a line", "PASSW0RD\n", 0, "password reset OK."},
      {"a line with CR LF", "PASSW0RD\r\n", 0, "password reset OK."},
      {"no line end", "PASSW0RD", 0, "password reset OK."},
      {"only the first line", "PASSW0RD\nsecond\n", 0, "password reset OK."},
      {"nothing", "", 6, "A password is not specified."},
      {"128 KB", std::string(128 * 1024, 'p') + "\n", 8,
       "The password is longer than 255 characters; nothing is stored."},
      {"invalid bytes", "\xc3\x28\n", 7,
       "The password is not valid text in the console's character set; nothing is stored."},
  };
  const fs::path input = temp_->Path() / "password.in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(input, c.input);
    const RunResult r =
        RunProgram({"/bin/sh", "-c", "exec \"$0\" -password - <\"$1\"", inst_->Executable().string(), input.string()});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out, "password reset start.\n" + c.lastLine + "\n");
    EXPECT_EQ(r.err, "") << "no prompt when the input is no terminal";
    if (c.exitCode == 0) {
      EXPECT_EQ(StoredPassword(), fromArgument);
    }
  }
}

// The sample server.yml's advice, followed as written, keeps the password off
// the command line and leaves a text file that ends with its line end.
TEST_F(PasswordTest, TheSampleServerYmlsAdviceWorks) {
  const std::string sample = ReadFile(fs::path(ZOLT_SOURCE_DIR) / "examples" / "conf" / "server.yml");
  std::smatch advice;
  ASSERT_TRUE(std::regex_search(sample, advice, std::regex("\n#\\s+zolt-eventlogger (-password[^\n]*)\n"))) << sample;
  EXPECT_EQ(advice[1].str(), "-password -") << "a password on the command line is visible to other users";
  WriteFile(inst_->ServerYml(), sample);
  const fs::path input = temp_->Path() / "password.in";
  WriteFile(input, "PASSW0RD\n");
  const RunResult r = RunProgram(
      {"/bin/sh", "-c", "exec \"$0\" " + advice[1].str() + " <\"$1\"", inst_->Executable().string(), input.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string text = ReadFile(inst_->ServerYml());
  std::vector<std::string> order;
  ServerYmlKeys(&order);
  EXPECT_EQ(order, (std::vector<std::string>{"server", "port", "user", "password", "intervalSec"})) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
}

// Each step is in the diagnostic log too once log.yml is loaded; the
// password never is.
TEST_F(PasswordTest, StepsAreLoggedWithoutThePassword) {
  WriteFile(inst_->ServerYml(), FOUR_KEYS);
  ASSERT_EQ(Entry({"-password", "Zq7-unusual-secret"}).exitCode, 0);
  ASSERT_EQ(Entry({"-password"}).exitCode, 6);
  const std::string log = inst_->LogText();
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[info\\] password reset start\\.\r\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[info\\] password reset OK\\.\r\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[error\\] A password is not specified\\.\r\n"))) << log;
  EXPECT_EQ(log.find("Zq7-unusual-secret"), std::string::npos);
}

// The failed save: server.yml cannot be replaced (a file size limit of 0
// makes every write fail), so the command ends with 5 and the old file stays.
TEST_F(PasswordTest, AFailedSaveKeepsTheOldFile) {
  WriteFile(inst_->ServerYml(), FOUR_KEYS);
  // The key container is made by a first run, before the limit applies.
  ASSERT_EQ(Entry({"-password", "first"}).exitCode, 0);
  const std::string before = ReadFile(inst_->ServerYml());
  // The limit holds for the program only; its output goes through a pipe.
  const std::string script = "trap '' XFSZ; (ulimit -f 0; exec \"$0\" -password second) | cat";
  const RunResult r = RunProgram({"/bin/bash", "-c", script, inst_->Executable().string()});
  EXPECT_EQ(r.exitCode, 0) << "bash itself: " << r.err;  // cat's status
  EXPECT_EQ(r.out, "password reset start.\npassword reset NG." + ServerYmlPath() + " open file failed.\n");
  EXPECT_EQ(ReadFile(inst_->ServerYml()), before);
  const RunResult status =
      RunProgram({"/bin/bash", "-c", "trap '' XFSZ; (ulimit -f 0; exec \"$0\" -password second >/dev/null); echo $?",
                  inst_->Executable().string()});
  EXPECT_EQ(status.out, "5\n");
}

// The file is rewritten with exactly the five keys, in order, whatever it held.
TEST_F(PasswordTest, ServerYmlIsRewrittenWithFiveKeys) {
  const std::vector<std::string> files = {
      FOUR_KEYS,
      // a plain password is dropped from the file; unknown keys too
      "server: controller.example\nport: 0x16\nuser: admin\npasswordplain: \"old\"\nintervalSec: 300\nextra: 1\n",
      // an old encrypted password that does not even decrypt is replaced
      "server: \"[::1]\"\nport: 2222\nuser: \"a user\"\npassword: bm90IGEgcGFzc3dvcmQ=\nintervalSec: 5\n",
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    WriteFile(inst_->ServerYml(), file);
    const RunResult r = Entry({"-password", "PASSW0RD"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::vector<std::string> order;
    const auto keys = ServerYmlKeys(&order);
    EXPECT_EQ(order, (std::vector<std::string>{"server", "port", "user", "password", "intervalSec"}))
        << ReadFile(inst_->ServerYml());
    EXPECT_TRUE(std::regex_match(keys.at("password"), std::regex("[A-Za-z0-9+/]{22}==")));
    EXPECT_EQ(ReadFile(inst_->ServerYml()).find("passwordplain"), std::string::npos);
  }
  const auto keys = ServerYmlKeys();
  EXPECT_TRUE(keys.at("server") == "'[::1]'" || keys.at("server") == "\"[::1]\"") << keys.at("server");
  EXPECT_EQ(keys.at("port"), "2222");
  EXPECT_EQ(keys.at("user"), "a user");
  EXPECT_EQ(keys.at("intervalSec"), "5");
}

// The same password gives the same text (fixed key and IV); another password
// another text; a long one a longer text.
TEST_F(PasswordTest, SamePasswordSameText) {
  WriteFile(inst_->ServerYml(), FOUR_KEYS);
  ASSERT_EQ(Entry({"-password", "PASSW0RD"}).exitCode, 0);
  const std::string first = StoredPassword();
  ASSERT_EQ(Entry({"-password", "PASSW0RD"}).exitCode, 0);
  EXPECT_EQ(StoredPassword(), first);
  ASSERT_EQ(Entry({"-password", "PASSW0RE"}).exitCode, 0);
  EXPECT_NE(StoredPassword(), first);
  ASSERT_EQ(Entry({"-password", "a password of 16"}).exitCode, 0);
  EXPECT_TRUE(std::regex_match(StoredPassword(), std::regex("[A-Za-z0-9+/]{43}="))) << StoredPassword();
}

// Characters the ANSI code page lacks are dropped before encrypting: under
// ISO-8859-1, "pässwörd" with Japanese characters added gives the text of
// "pässwörd" itself, whose umlauts are kept as single bytes.
TEST_F(PasswordTest, CharactersOutsideTheCodePageAreDropped) {
  const std::vector<std::pair<std::string, std::string>> latin1 = {{"ZOLT_ANSI_CODEPAGE", "ISO-8859-1"}};
  WriteFile(inst_->ServerYml(), FOUR_KEYS);
  ASSERT_EQ(Entry({"-password", "pässwörd"}, latin1).exitCode, 0);
  const std::string plain = StoredPassword();
  ASSERT_EQ(Entry({"-password", "päss日本wörd語"}, latin1).exitCode, 0);
  EXPECT_EQ(StoredPassword(), plain);
  ASSERT_EQ(Entry({"-password", "psswrd"}, latin1).exitCode, 0);
  EXPECT_NE(StoredPassword(), plain) << "the umlauts were dropped, not kept";
  // In UTF-8 the umlauts are two bytes each: another text.
  ASSERT_EQ(Entry({"-password", "pässwörd"}).exitCode, 0);
  EXPECT_NE(StoredPassword(), plain);
}

// What -password stores is what the service logs in with.
TEST_F(PasswordTest, TheServiceLogsInWithTheStoredPassword) {
  StartController();
  // Settings without a clear password; the stand-in's password stored by the command.
  WriteFile(inst_->ServerYml(),
            "server: " + sim_->Host() + "\nport: " + std::to_string(sim_->Port()) + "\nuser: USERID\nintervalSec: 5\n");
  const RunResult r = Entry({"-password", "PASSW0RD"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  sim_->WriteTable({RecordLine(1, "Warning", "2024-05-01 12:00:00", 7, "stored password works")});
  StartService();
  const auto events = WaitForEvents(0x800000C8u, 1, 30s);
  ASSERT_EQ(events.size(), 1u) << sim_->Record() << inst_->LogText();
  ASSERT_FALSE(events[0].strings.empty());
  EXPECT_NE(events[0].strings[0].find("stored password works"), std::string::npos);
  EXPECT_TRUE(EventsWithId(QueryEvents(), 0xC0000834u).empty()) << "a login failed";
  StopService();
}

}  // namespace
}  // namespace e2e
