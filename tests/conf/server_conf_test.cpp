// server.yml: the key checks, parse and validation with their messages, the
// encryption of a clear password on load, and the write-back.
#include "conf/server_conf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "crypto/cipher.h"
#include "tests/conf/test_env.h"

namespace {

using conftest::ReadFile;
using conftest::W;
namespace fs = std::filesystem;

const std::string kBase =
    "server: 192.168.0.10\n"
    "port: 22\n"
    "user: admin\n"
    "passwordplain: secret\n"
    "intervalSec: 60\n";

// The base file with some keys replaced ("{}" as a value removes the key).
std::string With(std::map<std::string, std::string> changes, std::string base = kBase) {
  // Lines of the base keep their place: a key found in `changes` is rewritten where it stands, and
  // what is left over is appended at the end. With port set to "0" and maxOutputMB to "1", the
  // second line becomes "port: 0" and "maxOutputMB: 1" follows intervalSec.
  std::string out;
  std::istringstream lines(base);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string key = line.substr(0, line.find(':'));
    auto change = changes.find(key);
    if (change == changes.end()) {
      out += line + "\n";
    } else {
      // An empty value gives "key:" with nothing after it, which YAML reads as null. An empty
      // string has to be passed as two quote characters, and the tables below use both forms
      // because they lead to different errors.
      if (change->second != "{}") out += key + ":" + (change->second.empty() ? "" : " " + change->second) + "\n";
      // A used change is erased so that the second loop does not write the same key again.
      changes.erase(change);
    }
  }
  // Only keys the base lacks get here, in the map's alphabetical order. Removing a key that the
  // base never had does nothing.
  for (const auto& [key, value] : changes) {
    if (value != "{}") out += key + ":" + (value.empty() ? "" : " " + value) + "\n";
  }
  return out;
}

// These two texts are compared in full, final period included, so a change in the wording of the
// messages has to be repeated here.
std::string Invalid(const std::string& key) { return key + " Setting value is invalid."; }
std::string NotFound(const std::string& key) { return key + " not found."; }

// Each test starts with its own log, since several of them check through LogText() what a load or
// save reported, or that it reported nothing.
class ServerConf : public conftest::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    StartLog();
  }

  // Uses a cipher of its own, apart from the manager's. Tests compare a loaded password with a
  // second encryption of the same text, so they rely on equal input giving equal output.
  std::string Encrypt(const std::string& plain) {
    CPasswordCipher cipher;
    std::string text;
    EXPECT_TRUE(cipher.Encrypt(plain, text));
    return text;
  }
  // The settings a save writes in the save cases.
  conf::Server::CConf SavedRecord() {
    // Port and interval are left at the record's defaults, 22 and 60, which is why the expected
    // texts of the save tests contain those numbers.
    conf::Server::CConf record;
    record.server = "192.168.0.10";
    record.user = "admin";
    record.password = Encrypt("pw");
    return record;
  }
  std::string Decrypt(const std::string& text) {
    CPasswordCipher cipher;
    std::string plain;
    EXPECT_TRUE(cipher.Decrypt(text, plain));
    return plain;
  }
};

// One row of the table below. `checkPassword` is last and defaults to true, so only the rows that
// load with the checks off have to name it.
struct Case {
  const char* name;
  std::string yaml;
  // Expected error text; empty: the load succeeds. A text ending in "(" is a prefix.
  std::string error;
  bool checkPassword = true;
};

// The rows also fix the order of the checks. All required keys must be present before any is
// tested for null: with a null server and no intervalSec, the error is that intervalSec was not
// found.
TEST_F(ServerConf, ChecksOfKeysParseAndValidateTable) {
  // A stored text that the load can decrypt. The password rows show that passwordplain takes
  // precedence over it: an empty passwordplain beside this valid password is still an error and
  // names passwordplain, while an empty passwordplain alone is reported as an invalid password.
  const std::string enc = Encrypt("pw");
  // Stands for values that YAML cannot convert to the wanted type, as opposed to converted values
  // that are out of range. Port 65536 fits an int and gives the invalid-value message, but
  // 2147483648 is 2^31, one more than a signed 32-bit int holds, so it ends in this error.
  const std::string yamlError = "YAML::Exception (";
  // Limits are tested on both sides: port 0 to 65535, interval 5 to 31536000 seconds (365 *
  // 86400), output bound 1 to 4096. For hosts, four labels of 63 and three dots make 255
  // characters, which pass. The refused one has labels of 63, 63, 63, 62 and 1 with four dots, 256
  // in total, so no label is too long and only the whole length can be the cause.
  const Case cases[] = {
      {"valid", kBase, ""},
      {"empty file", "", NotFound("server")},
      {"missing server", With({{"server", "{}"}}), NotFound("server")},
      {"missing port", With({{"port", "{}"}}), NotFound("port")},
      {"missing user", With({{"user", "{}"}}), NotFound("user")},
      {"missing intervalSec", With({{"intervalSec", "{}"}}), NotFound("intervalSec")},
      {"presence before null", With({{"server", ""}, {"intervalSec", "{}"}}), NotFound("intervalSec")},
      {"null server", With({{"server", ""}}), Invalid("server")},
      {"null port", With({{"port", "~"}}), Invalid("port")},
      {"null user", With({{"user", ""}}), Invalid("user")},
      {"null intervalSec", With({{"intervalSec", ""}}), Invalid("intervalSec")},
      {"no password keys", With({{"passwordplain", "{}"}}), Invalid("password")},
      {"no password keys, checks off", With({{"passwordplain", "{}"}}), "", false},
      {"null passwordplain", With({{"passwordplain", ""}}), Invalid("passwordplain")},
      {"null password alone", With({{"passwordplain", "{}"}, {"password", ""}}), Invalid("password")},
      {"null password beside passwordplain", With({{"password", ""}}), yamlError},
      {"empty passwordplain alone", With({{"passwordplain", "\"\""}}), Invalid("password")},
      {"empty passwordplain beside password", With({{"passwordplain", "\"\""}, {"password", enc}}),
       Invalid("passwordplain")},
      {"passwordplain of 255", With({{"passwordplain", std::string(255, 'p')}}), ""},
      {"passwordplain of 256", With({{"passwordplain", std::string(256, 'p')}}), Invalid("passwordplain")},
      {"stored password", With({{"passwordplain", "{}"}, {"password", enc}}), ""},
      {"undecryptable password", With({{"passwordplain", "{}"}, {"password", "AAAA"}}), Invalid("password")},
      {"not Base64", With({{"passwordplain", "{}"}, {"password", "\"not base64!\""}}), Invalid("password")},
      {"undecryptable, checks off", With({{"passwordplain", "{}"}, {"password", "AAAA"}}), "", false},
      {"port 0", With({{"port", "0"}}), ""},
      {"port 65535", With({{"port", "65535"}}), ""},
      {"port 65536", With({{"port", "65536"}}), Invalid("port")},
      {"port -1", With({{"port", "-1"}}), Invalid("port")},
      {"port not a number", With({{"port", "ssh"}}), yamlError},
      {"port beyond 32 bits", With({{"port", "2147483648"}}), yamlError},
      {"port as a list", With({{"port", "[22]"}}), yamlError},
      {"interval 4", With({{"intervalSec", "4"}}), Invalid("intervalSec")},
      {"interval 5", With({{"intervalSec", "5"}}), ""},
      {"interval one year", With({{"intervalSec", "31536000"}}), ""},
      {"interval one year and a second", With({{"intervalSec", "31536001"}}), Invalid("intervalSec")},
      {"interval negative", With({{"intervalSec", "-5"}}), Invalid("intervalSec")},
      {"interval minus zero", With({{"intervalSec", "-0"}}), Invalid("intervalSec")},
      {"interval negative text", With({{"intervalSec", "-x"}}), yamlError},
      {"interval fraction", With({{"intervalSec", "1.5"}}), yamlError},
      {"output bound 0", With({{"maxOutputMB", "0"}}), Invalid("maxOutputMB")},
      {"output bound 1", With({{"maxOutputMB", "1"}}), ""},
      {"output bound 4096", With({{"maxOutputMB", "4096"}}), ""},
      {"output bound 4097", With({{"maxOutputMB", "4097"}}), Invalid("maxOutputMB")},
      {"output bound negative", With({{"maxOutputMB", "-64"}}), Invalid("maxOutputMB")},
      {"output bound null", With({{"maxOutputMB", ""}}), Invalid("maxOutputMB")},
      {"output bound fraction", With({{"maxOutputMB", "1.5"}}), yamlError},
      {"user of 32", With({{"user", std::string(32, 'u')}}), ""},
      {"user of 33", With({{"user", std::string(33, 'u')}}), Invalid("user")},
      {"user of 32 kanji (96 bytes)",
       With({{"user",
              [] {
                std::string s;
                // Each round adds one character of three bytes, so the name has 32 characters in
                // 96 bytes. That it is accepted while 33 ASCII letters are refused shows that the
                // limit counts characters and not bytes.
                for (int i = 0; i < 32; ++i) s += "\xe6\x97\xa5";
                return s;
              }()}}),
       ""},
      {"empty user", With({{"user", "\"\""}}), Invalid("user")},
      {"user as a map", With({{"user", "{a: b}"}}), yamlError},
      {"host [::1]", With({{"server", "\"[::1]\""}}), ""},
      {"host ::1", With({{"server", "\"::1\""}}), ""},
      {"host IPv4 in IPv6", With({{"server", "\"::ffff:10.0.0.1\""}}), ""},
      {"host name", With({{"server", "ctl-01.Example.com"}}), ""},
      {"host my_host", With({{"server", "my_host"}}), Invalid("server")},
      {"host a..b", With({{"server", "a..b"}}), Invalid("server")},
      {"host .a", With({{"server", ".a"}}), Invalid("server")},
      {"host a.", With({{"server", "a."}}), Invalid("server")},
      {"host a-", With({{"server", "a-"}}), Invalid("server")},
      {"host -a", With({{"server", "-a"}}), Invalid("server")},
      {"host a-.b", With({{"server", "a-.b"}}), Invalid("server")},
      {"host label of 63", With({{"server", std::string(63, 'h') + ".com"}}), ""},
      {"host label of 64", With({{"server", std::string(64, 'h') + ".com"}}), Invalid("server")},
      {"host of 255",
       With({{"server", std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
                            std::string(63, 'h')}}),
       ""},
      {"host of 256",
       With({{"server", std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
                            std::string(62, 'h') + ".a"}}),
       Invalid("server")},
      {"host [1.2.3.4]", With({{"server", "\"[1.2.3.4]\""}}), Invalid("server")},
      {"host with zone", With({{"server", "\"fe80::1%eth0\""}}), Invalid("server")},
      {"host empty", With({{"server", "\"\""}}), Invalid("server")},
      {"host as a list", With({{"server", "[a, b]"}}), yamlError},
      {"root is a text", "hello", yamlError},
      {"other keys ignored", kBase + "comment: anything\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Write("conf/server.yml", c.yaml);
    // A new manager for each row keeps the error text of one row from showing up in the next. The
    // flag has to be set before Load, which reads it.
    conf::Server::CManager manager;
    manager.checkPassword = c.checkPassword;
    conf::Server::CConf record;
    // A marker that a failed load must leave alone: the record may only be filled once the whole
    // file has been accepted.
    record.server = "untouched";
    const bool ok = manager.Load(path.string(), record);
    // The empty text has to be tested first, because back() on an empty string is undefined.
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << manager.GetErrorText();
      EXPECT_EQ(manager.GetErrorText(), "");
    } else if (c.error.back() == '(') {
      EXPECT_FALSE(ok);
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the message is the parser's own wording and is not fixed here.
      EXPECT_EQ(manager.GetErrorText().rfind(c.error, 0), 0u) << manager.GetErrorText();
      EXPECT_EQ(record.server, "untouched");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(manager.GetErrorText(), c.error);
      EXPECT_EQ(record.server, "untouched");
    }
  }
}

TEST_F(ServerConf, LoadedValuesAndTheEncryptedPlainPassword) {
  // The numbers are hexadecimal on purpose: 0x16 is 1 * 16 + 6 = 22 and 0x10 is 16. The password
  // key holds text that is no valid stored password, so the load succeeds only if passwordplain is
  // preferred.
  const fs::path path = Write("conf/server.yml", With({{"server", "\"[::1]\""},
                                                       {"port", "0x16"},
                                                       {"password", "ignored-when-plain-is-given"},
                                                       {"intervalSec", "0x10"}}));
  conf::Server::CManager manager;
  conf::Server::CConf record;
  ASSERT_TRUE(manager.Load(W(path.string()), record)) << manager.GetErrorText();
  EXPECT_EQ(record.server, "[::1]");  // brackets kept
  EXPECT_EQ(record.port, 22);
  EXPECT_EQ(record.user, "admin");
  EXPECT_EQ(record.intervalSec, 16u);
  EXPECT_EQ(record.password, Encrypt("secret"));
  EXPECT_EQ(Decrypt(record.password), "secret");

  // With the checks off (the password-reset command) the clear password is
  // still encrypted, never kept.
  conf::Server::CManager reset;
  reset.checkPassword = false;
  conf::Server::CConf again;
  ASSERT_TRUE(reset.Load(path.string(), again));
  EXPECT_EQ(again.password, record.password);
}

TEST_F(ServerConf, ThePasswordStaysOutOfTheLog) {
  const fs::path path = Write("conf/server.yml", kBase);
  conf::Server::CManager manager;
  conf::Server::CConf record;
  ASSERT_TRUE(manager.Load(path.string(), record));
  const std::string log = LogText();
  // The load logs its settings as one block with plain line feeds between them, and the password
  // as eight asterisks. Neither the clear nor the encrypted text may appear anywhere in the log.
  EXPECT_NE(log.find("server: 192.168.0.10\nport: 22\nuser: admin\npassword: ********\nintervalSec: 60"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find(record.password), std::string::npos);

  // ToString contains the stored password, so log output has to use ToMaskedString.
  EXPECT_EQ(record.ToString(),
            "server: 192.168.0.10\nport: 22\nuser: admin\npassword: " + record.password + "\nintervalSec: 60");
  conf::Server::CConf empty;
  // An empty password stays empty instead of becoming asterisks, so the log still shows that none
  // is set. The numbers are the defaults of a new record.
  EXPECT_EQ(empty.ToMaskedString(), "server: \nport: 22\nuser: \npassword: \nintervalSec: 60");
}

TEST_F(ServerConf, AMissingFileOrADirectoryIsReportedToTheLog) {
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "missing");
    // The two rounds use different paths, so the log line of the first cannot satisfy the check of
    // the second. In the directory round, server.yml itself is a directory, and it is reported
    // just like a missing file.
    const fs::path path = Root() / (directory ? "dir" : "none") / "server.yml";
    if (directory) fs::create_directories(path);
    conf::Server::CManager manager;
    conf::Server::CConf record;
    EXPECT_FALSE(manager.Load(path.string(), record));
    EXPECT_EQ(manager.GetErrorText(), path.string() + " File Not Exist.");
    EXPECT_EQ(manager.GetErrorTextW(), W(path.string() + " File Not Exist."));
    EXPECT_NE(LogText().find("[error] " + path.string() + " File Not Exist.\r\n"), std::string::npos);
  }
}

TEST_F(ServerConf, ASyntaxErrorNamesLineAndColumn) {
  // The bracket is never closed, so parsing fails before any key is looked for. Otherwise the
  // missing user would be reported.
  const fs::path path = Write("conf/server.yml", "server: a\nport: [22\n");
  conf::Server::CManager manager;
  conf::Server::CConf record;
  EXPECT_FALSE(manager.Load(path.string(), record));
  // The dot does not match a line break in this regex syntax, so the position has to be on the
  // first line of the message.
  EXPECT_TRUE(std::regex_search(manager.GetErrorText(), std::regex(R"(^YAML::Exception \(.*line \d+, column \d+)")))
      << manager.GetErrorText();
  EXPECT_NE(LogText().find("[error] YAML::Exception ("), std::string::npos);
}

// When the key container cannot be made, the clear password cannot be
// encrypted: the load fails instead of going on with an empty password.
TEST_F(ServerConf, AFailedEncryptionEndsTheLoad) {
#ifdef _WIN32
  GTEST_SKIP() << "the key container is under $ZOLT_PLATFORM_ROOT on the Linux stand-in only";
#endif
  // A regular file stands where a directory is needed, so nothing can be created below it,
  // whatever rights the test runs with.
  const fs::path blocker = Write("platform-file", "not a directory");
  setenv("ZOLT_PLATFORM_ROOT", blocker.string().c_str(), 1);
  const fs::path path = Write("conf/server.yml", kBase);
  conf::Server::CManager manager;
  conf::Server::CConf record;
  EXPECT_FALSE(manager.Load(path.string(), record));
  // The message has two parts: the invalid setting on the first line, then the reason from the
  // cipher. The next check only makes sure that the second part is not empty, since its wording is
  // not fixed here.
  EXPECT_EQ(manager.GetErrorText().rfind(Invalid("passwordplain") + "\n", 0), 0u) << manager.GetErrorText();
  EXPECT_GT(manager.GetErrorText().size(), Invalid("passwordplain").size() + 1);

  // The password-reset command loads with the checks off and replaces the
  // password anyway; its own encryption reports the cipher's failure.
  conf::Server::CManager reset;
  reset.checkPassword = false;
  ASSERT_TRUE(reset.Load(path.string(), record)) << reset.GetErrorText();
  // With the checks off, the failed encryption leaves an empty password and the load still
  // succeeds. A caller that loads this way has to set a password before saving.
  EXPECT_EQ(record.password, "");
}

TEST_F(ServerConf, SaveWritesFiveKeysInOrderAndReplacesTheFileWhole) {
  const fs::path path = Write("conf/server.yml", kBase);
  const conf::Server::CConf record = SavedRecord();
  conf::Server::CManager manager;
  ASSERT_TRUE(manager.Save(path.string(), record)) << manager.GetErrorText();
  // The file on disk had passwordplain; after the save only the encrypted password key is there.
  // Comparing the whole text also shows that nothing of the old file is left at the end.
  EXPECT_EQ(ReadFile(path),
            "server: 192.168.0.10\nport: 22\nuser: admin\npassword: " + record.password + "\nintervalSec: 60\n");
  // The single entry is server.yml itself, so the save left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // The saved file loads again, with the same values.
  conf::Server::CConf loaded;
  ASSERT_TRUE(manager.Load(path.string(), loaded)) << manager.GetErrorText();
  EXPECT_EQ(loaded.ToString(), record.ToString());
}

// A file with CR LF line ends (made in Notepad, or the Windows sample) keeps
// them; one with LF, or a new one, gets LF.
TEST_F(ServerConf, SaveKeepsTheLineEndsOfTheFileItReplaces) {
  const conf::Server::CConf record = SavedRecord();
  const std::string lf =
      "server: 192.168.0.10\nport: 22\nuser: admin\npassword: " + record.password + "\nintervalSec: 60\n";
  std::string crlf;
  // Derives the second expectation from the first by turning each line feed into CR LF, so the two
  // differ in nothing but their line ends.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // The second row is mixed: its first line ends in LF and its second in CR LF, and the result is
  // LF throughout. Without any line end to go by, LF is used as well.
  const Case cases[] = {
      {"CR LF", "# comment\r\nserver: a\r\nport: 22\r\nuser: u\r\npasswordplain: p\r\nintervalSec: 60\r\n", crlf},
      {"LF", "server: a\nport: 22\r\n", lf},
      {"one line without an end", "server: a", lf},
      {"a new file", std::nullopt, lf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Root() / "conf" / "lineends.yml";
    // All rows share one path. Without the removal, the last row would find the file of the row
    // before and would not test a new file.
    fs::remove(path);
    if (c.before) Write("conf/lineends.yml", *c.before);
    conf::Server::CManager manager;
    ASSERT_TRUE(manager.Save(path.string(), record)) << manager.GetErrorText();
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

TEST_F(ServerConf, SaveKeepsTheModeOfAFileAndMakesANewOneForItsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX's; on Windows a new file takes its folder's permissions";
#endif
  const fs::path path = Write("conf/server.yml", kBase);
  // Mode 0640 differs from the 0600 that a new file gets below, so the check can tell a kept mode
  // from a newly made one.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const conf::Server::CConf record = SavedRecord();
  conf::Server::CManager manager;
  ASSERT_TRUE(manager.Save(path.string(), record)) << manager.GetErrorText();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A new file is for its owner only: it holds the stored password.
  const fs::path fresh = Root() / "conf" / "new.yml";
  ASSERT_TRUE(manager.Save(fresh.string(), record));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServerConf, OutputBoundDefaultsTo64AndSurvivesASaveOnlyWhenSet) {
  conf::Server::CManager manager;
  conf::Server::CConf record;
  ASSERT_TRUE(manager.Load(Write("conf/server.yml", kBase).string(), record)) << manager.GetErrorText();
  EXPECT_EQ(record.maxOutputMB, 64u);
  // The default is left out of the text, so a file that never set the bound does not gain the key
  // when it is saved.
  EXPECT_EQ(record.ToString().find("maxOutputMB"), std::string::npos);

  ASSERT_TRUE(manager.Load(Write("conf/server.yml", With({{"maxOutputMB", "200"}})).string(), record));
  EXPECT_EQ(record.maxOutputMB, 200u);
  const fs::path path = Root() / "conf" / "saved.yml";
  ASSERT_TRUE(manager.Save(path.string(), record)) << manager.GetErrorText();
  // The leading line feed and the neighbouring key fix the place as well: the bound comes directly
  // after intervalSec, as the last key.
  EXPECT_NE(ReadFile(path).find("\nintervalSec: 60\nmaxOutputMB: 200"), std::string::npos) << ReadFile(path);
  conf::Server::CConf loaded;
  ASSERT_TRUE(manager.Load(path.string(), loaded)) << manager.GetErrorText();
  EXPECT_EQ(loaded.maxOutputMB, 200u);
}

TEST_F(ServerConf, SaveOfAnUnopenableFileGivesMessage117) {
  const fs::path blocker = Write("conf/plain-file", "x");
  const std::string path = (blocker / "server.yml").string();
  conf::Server::CManager manager;
  // The record is empty and would not pass the checks of a load, yet the error is about opening
  // the file: Save does not report invalid settings first.
  EXPECT_FALSE(manager.Save(path, conf::Server::CConf()));
  EXPECT_EQ(manager.GetErrorText(), path + " open file failed.");
  EXPECT_EQ(ReadFile(blocker), "x");
  // Not reported by the manager: the caller prints it.
  EXPECT_EQ(LogText().find("open file failed"), std::string::npos);
}

TEST(ServerHost, AddressFormsAndHostNames) {
  // An IPv6 address has eight groups, and an IPv4 tail counts as two. Six groups and a tail make
  // eight and pass; seven and a tail make nine and fail. "::" has to stand for at least one group,
  // so it may follow seven groups but not join eight. Text that is no address can still pass as a
  // host name, as "1.2.3" does.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"255.255.255.255", true},
      {"1.2.3", true /* a host name */},
      {"::", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"1::2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"01.2.3.4", true /* a host name */},
      {"::1:", false},
      {"1::2::3", false},
      {":1::2", false},
      {"1:", false},
      {"12345::", false},
      {"[::1]", true},
      {"[::1", false},
      {"[]", false},
      {"g::1", false},
      {"::1.2.3.4", true},
#ifndef _WIN32
      // The address forms are the system's own InetPtonA's; Wine's takes a
      // leading zero in the IPv4 part of an IPv6 address.
      {"::1.2.3.04", false},
#endif
      {"[host]", false},
      {"xn--bcher-kva.example", true},
      {"a.b-c.d", true},
      {"a b", false},
      {"", true /* refused by the length check */},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(conf::Server::IsValidHost(host), valid) << host;
}

}  // namespace

namespace {

// How many times the text occurs in the process's writable anonymous memory
// (heap, thread arenas, stacks): where freed buffers of a parse would linger.
#ifdef _WIN32
// The committed private read-write pages, read in place (a copy would count).
int CountInWritableMemory(const std::string& needle) {
  int found = 0;
  MEMORY_BASIC_INFORMATION info{};
  // Walks the address space region by region, each step starting where the last region ended,
  // until VirtualQuery no longer fills the structure.
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    // The protection is compared as a whole, so pages with an extra flag such as PAGE_GUARD are
    // left out too; reading one of those would raise an exception.
    if (info.State != MEM_COMMIT || info.Type != MEM_PRIVATE || info.Protect != PAGE_READWRITE) continue;
    const char* begin = static_cast<const char*>(info.BaseAddress);
    const char* end = begin + info.RegionSize;
    for (const char* it = std::search(begin, end, needle.begin(), needle.end()); it != end;
         it = std::search(it + 1, end, needle.begin(), needle.end())) {
      ++found;
    }
  }
  return found;
}
#else
int CountInWritableMemory(const std::string& needle) {
  std::ifstream maps("/proc/self/maps");
  std::ifstream mem("/proc/self/mem", std::ios::binary);
  int found = 0;
  std::string line;
  std::vector<char> chunk;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    unsigned long offset = 0;
    char dev[16] = {};
    unsigned long inode = 1;
    // A line of maps holds the address range, permissions, offset, device and inode, and all six
    // values have to be read. Inode 0 means that no file backs the mapping, which leaves out the
    // program's and libraries' own data.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, dev, &inode) != 6) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || inode != 0) continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    chunk.resize(end - start);
    // A failed read leaves the stream in an error state, in which seekg and every later read would
    // fail too, so one unreadable region would hide all that follow.
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(start));
    if (!mem.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) continue;
    for (auto it = std::search(chunk.begin(), chunk.end(), needle.begin(), needle.end()); it != chunk.end();
         it = std::search(it + 1, chunk.end(), needle.begin(), needle.end())) {
      ++found;
    }
  }
  return found;
}
#endif  // _WIN32

}  // namespace

// The clear password of passwordplain does not stay in memory after a load:
// not in the file's text, not in the parser's buffers, not in the parsed
// tree. (The sanitizer's allocator keeps freed blocks aside instead of
// reusing them, so only the normal build can tell.)
TEST_F(ServerConf, TheFileTextIsWipedOnceParsed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "freed blocks are quarantined, not reused, under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "freed blocks are quarantined, not reused, under AddressSanitizer";
#endif
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory is terabytes of mappings that cannot be searched";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory is terabytes of mappings that cannot be searched";
#endif
#endif
  // The marker is assembled in one buffer and written with a plain write, so
  // that no freed temporary of the test holds it: only the file does.
  const fs::path path = Write("conf/server.yml", "");
  std::string needle;
  // The marker has 9 + 11 = 20 characters. With the space reserved, the second append does not
  // move the text and leave a freed copy of the first part.
  needle.reserve(64);
  needle += "Zq9-heap-";
  needle += "marker-7431";
  {
    std::string yaml;
    // The finished text is 91 characters, well within the reserve, so appending the marker never
    // reallocates the buffer.
    yaml.reserve(256);
    yaml += "server: 127.0.0.1\nport: 22\nuser: admin\nintervalSec: 60\npasswordplain: ";
    yaml += needle;
    yaml += "\n";
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
#endif
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, yaml.data(), yaml.size()), static_cast<ssize_t>(yaml.size()));
    ::close(fd);
    // Has to come before the block ends: the buffer is freed there, and an unwiped copy would be
    // counted as a leftover of the load.
    WipeSecret(yaml);
  }
  // The needle itself is one occurrence; every other one is a leftover.
  {
    // Manager and record live only in this block, so the count below also covers the memory they
    // have given back.
    conf::Server::CManager manager;
    conf::Server::CConf record;
    ASSERT_TRUE(manager.Load(path.string(), record)) << manager.GetErrorText();
  }
  // The needle is passed by reference, so the call adds no copy of its own. It may be wiped only
  // after the count, which searches for its text.
  EXPECT_EQ(CountInWritableMemory(needle), 1);
  WipeSecret(needle);
}
