// zolt-check, the built program, against the controller stand-in and a staged
// installation: the exact finding for each kind of broken setting, the dry
// run's decision on every record, its exit codes, --status, and that a run
// leaves the platform root and the installation exactly as they were.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "controller/record_output.h"
#include "crypto/cipher.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::ReadFile;
using e2e::RecordLine;
using e2e::WriteFile;

// Path -> mode and SHA-256 of the contents (directories: mode only), for the
// proof that nothing was written.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // The keys are paths, so a file added or removed makes two maps differ just as a changed one
  // does. A directory that does not exist gives an empty map, and creating it with something
  // inside shows as a difference.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lstat takes the mode of a link itself, whereas is_regular_file below follows it, so a link
    // to a file is recorded with its own mode and the file's contents.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // st_mode holds the file type beside the permission bits, so a file replaced by a directory of
    // the same name is noticed too.
    std::string value = std::to_string(st.st_mode);
    // The event log's shared-memory index is SQLite's bookkeeping of who
    // reads, which every reader of the log updates: its size and mode count,
    // its contents do not.
    const bool readersIndex = entry.path().string().ends_with(".db-shm");
    if (readersIndex && entry.is_regular_file()) {
      value += " " + std::to_string(fs::file_size(entry.path()));
    } else if (entry.is_regular_file()) {
      const std::string contents = ReadFile(entry.path());
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_Digest(contents.data(), contents.size(), digest, &length, EVP_sha256(), nullptr);
      for (unsigned int i = 0; i < length; ++i) value += "0123456789abcdef"[digest[i] >> 4];
      value += " " + std::to_string(contents.size());
    }
    out[entry.path().string()] = value;
  }
  return out;
}

// The value of a JSON text member of one line ("" when absent); enough of
// JSON for the program's own output.
std::string JsonText(const std::string& line, const std::string& name) {
  // The opening quote of the value is part of the key, so a member holding a number or an object
  // is passed over: "index":"9" matches, "index":0 does not.
  const std::string key = "\"" + name + "\":\"";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  // Ends at the first quote that no backslash precedes. An escape is taken together with the
  // character after it, so a\"b yields a"b instead of ending after the a.
  for (at += key.size(); at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\') {
      out.push_back(line[at]);
      continue;
    }
    const char e = line[++at];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'u') {
      out.push_back(static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16)));
      at += 4;
    } else {
      // A quote, a backslash or a slash after the backslash stands for itself.
      out.push_back(e);
    }
  }
  return out;
}

// Splits the text at line ends and keeps the lines that contain the given text, in their order. An
// empty line in the middle is a line of its own, but a line end at the very end adds none:
// "a\n\nb\n" has the three lines "a", "" and "b".
std::vector<std::string> Lines(const std::string& text, const std::string& containing = "") {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end runs to the end of the text; start then lies past it and the
    // loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(containing) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Keeps the order and number of the findings, so that comparing the result with a list also
// catches a finding too many or one out of place.
std::vector<std::string> FindingMessages(const std::string& json) {
  std::vector<std::string> out;
  for (const auto& line : Lines(json, "\"type\":\"finding\"")) out.push_back(JsonText(line, "message"));
  return out;
}

// What is wrong with a regular expression is worded by the library, so the expected text is taken
// from the same compile step instead of being written out. If a filter thought to be bad compiled
// after all, "(compiles)" would make the comparison fail and show why.
std::string FilterMessage(const std::string& filter) {
  try {
    conf::Command::CompileFilter(filter);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(compiles)";
}

// Gives each test an installation with working settings, a platform root and a running simulated
// controller, side by side in one temporary directory. A test then breaks or adds just what it is
// about and calls Check, which runs the program and compares the files before and after. Tests
// that call RunProgram directly go without that comparison.
class CheckTest : public ::testing::Test {
 protected:
  // The platform root is set before Encrypt is called, so that the key container lands in it. The
  // language is fixed because findings are compared as English text; LC_ALL and LC_MESSAGES would
  // take precedence over LANG and are removed.
  void SetUp() override {
    temp_ = std::make_unique<e2e::TempDir>("zolt-check");
    root_ = temp_->Path() / "platform";
    fs::create_directories(root_);
    ::setenv("ZOLT_PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    inst_ = std::make_unique<e2e::Installation>(temp_->Path() / "inst");
    sim_ = std::make_unique<e2e::ControllerSim>(temp_->Path() / "sim");
    inst_->WriteLogYml();
    inst_->UseController(*sim_);
    inst_->WriteReadLogCommand("E,W,I");
    // The key container of an installation that stored its password once.
    CPasswordCipher cipher;
    // The encrypted text is not used: the call is made for the container it leaves behind.
    std::string text;
    ASSERT_TRUE(cipher.Encrypt("x", text));
    // Where a run may keep a temporary file, to see that it leaves none.
    fs::create_directories(Scratch());
    ::setenv("TMPDIR", Scratch().c_str(), 1);
  }

  // Both variables belong to the test process and would otherwise still name directories that are
  // removed with temp_.
  void TearDown() override {
    ::unsetenv("ZOLT_PLATFORM_ROOT");
    ::unsetenv("TMPDIR");
  }

  // Lies beside the platform root and the installation, so the snapshots do not cover it and Check
  // looks at it separately.
  fs::path Scratch() const { return temp_->Path() / "tmp"; }
  fs::path ForwardYml() const { return inst_->ConfDir() / "forward.yml"; }

  // Runs zolt-check on the installation and checks that it wrote nothing.
  e2e::RunResult Check(std::vector<std::string> args,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // Both snapshots are taken right before the run, so a test is free to change files between two
    // calls. Anything else that writes there during the run, such as a service still stopping,
    // would count as a change.
    const auto rootBefore = Snapshot(root_);
    const auto instBefore = Snapshot(inst_->Prefix());
    std::vector<std::string> argv = {e2e::ProgramPath("zolt-check").string(), "--prefix", inst_->Prefix().string()};
    // The caller's arguments go last, so that a case can end the command line with an option that
    // lacks its value.
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::RunResult r = e2e::RunProgram(argv, 60s, env);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return.
    EXPECT_EQ(Snapshot(root_), rootBefore) << "the platform root changed";
    EXPECT_EQ(Snapshot(inst_->Prefix()), instBefore) << "the installation changed";
    // This looks at the present state, not at a difference: a test that lets the service write its
    // logs has to remove the directory before the next Check.
    EXPECT_FALSE(fs::exists(inst_->LogBase().parent_path())) << "a log directory was made";
    EXPECT_TRUE(fs::is_empty(Scratch())) << "a temporary file was left";
    e2e::ExpectNoSanitizerReport(r.err);
    return r;
  }

  // Members are destroyed in reverse order, so the simulated controller and the installation go
  // before the directory that holds their files.
  std::unique_ptr<e2e::TempDir> temp_;
  fs::path root_;
  std::unique_ptr<e2e::Installation> inst_;
  std::unique_ptr<e2e::ControllerSim> sim_;
};

TEST_F(CheckTest, EachBrokenSettingGivesItsExactFinding) {
  const std::string goodServer = ReadFile(inst_->ServerYml());
  const std::string goodCommand = ReadFile(inst_->CommandYml());
  const std::string goodLog = ReadFile(inst_->LogYml());
  const std::string serverHead = "server: 127.0.0.1\nport: " + std::to_string(sim_->Port()) + "\nuser: USERID\n";
  std::string manyFilters = "- command: readlog -a\n  white_filters:\n";
  for (int i = 0; i < 257; ++i) manyFilters += "    - f" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    fs::path file;
    std::string contents;  // "": the file removed
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"interval below",
       inst_->ServerYml(),
       serverHead + "passwordplain: p\nintervalSec: 2\n",
       {"intervalSec: 2 is out of range 5-31536000"}},
      {"interval negative",
       inst_->ServerYml(),
       serverHead + "passwordplain: p\nintervalSec: -1\n",
       {"intervalSec: -1 is out of range 5-31536000"}},
      {"interval not a number",
       inst_->ServerYml(),
       serverHead + "passwordplain: p\nintervalSec: often\n",
       {"intervalSec: 'often' is not a whole number"}},
      {"every problem at once",
       inst_->ServerYml(),
       "server: 'bad host!'\nport: 70000\nuser: ''\npasswordplain: p\nintervalSec: 99999999999\n",
       {"server: 'bad host!' is not a host name, IPv4 or IPv6 address", "port: 70000 is out of range 0-65535",
        "user: '' has 0 characters; allowed 1-32", "intervalSec: 99999999999 is out of range 5-31536000"}},
      {"port not a number",
       inst_->ServerYml(),
       "server: h\nport: abc\nuser: u\npasswordplain: p\nintervalSec: 60\n",
       {"port: 'abc' is not a whole number"}},
      {"user missing",
       inst_->ServerYml(),
       "server: h\nport: 22\npasswordplain: p\nintervalSec: 60\n",
       {"user: missing (required)"}},
      {"user without value",
       inst_->ServerYml(),
       "server: h\nport: 22\nuser:\npasswordplain: p\nintervalSec: 60\n",
       {"user: has no value"}},
      {"no password", inst_->ServerYml(), serverHead + "intervalSec: 60\n", {"password: missing (required)"}},
      // Found only at the end of the file: said so, not put on a line the file lacks.
      {"not YAML",
       inst_->ServerYml(),
       "server: [\n",
       {"not valid YAML: at the end of the file (after line 1): end of sequence flow not found"}},
      {"not YAML within the file",
       inst_->ServerYml(),
       "server: a\nport: 2: 2\nuser: b\n",
       {"not valid YAML: line 2, column 8: illegal map value"}},
      {"server.yml missing", inst_->ServerYml(), "", {inst_->ServerYml().string() + ": the file does not exist"}},
      {"bad filter",
       inst_->CommandYml(),
       "- command: readlog -a\n  black_filters: ['ok', 'a(b']\n",
       {"black_filters[1] 'a(b': " + FilterMessage("a(b")}},
      {"two bad filters",
       inst_->CommandYml(),
       "- command: readlog -a\n  white_filters: ['[x', 'y', 'z)']\n",
       {"white_filters[0] '[x': " + FilterMessage("[x"), "white_filters[2] 'z)': " + FilterMessage("z)")}},
      {"too many filters", inst_->CommandYml(), manyFilters, {"white_filters: 257 entries; at most 256"}},
      {"entry without command",
       inst_->CommandYml(),
       "- command: readlog -a\n- options: {a: b}\n",
       {"command: missing (required)"}},
      {"filters not a list",
       inst_->CommandYml(),
       "- command: version\n  white_filters: {a: b}\n",
       {"white_filters: is not a list of texts"}},
      {"log level",
       inst_->LogYml(),
       "queueSiz: 1024\nfile: x\nsiz: 10\nnum: 2\nlevel: loud\n",
       {"level: 'loud' is not one of trace, debug, info, warning, error, critical, off"}},
      {"log queue and count",
       inst_->LogYml(),
       "queueSiz: 100\nfile: x\nsiz: 0\nnum: 100\nlevel: info\n",
       {"num: 100 is out of range 0-99", "queueSiz: 100 is not a power of two in the range 2-32768",
        "siz: 0 is out of range 1-18446744073709551615"}},
      {"log key missing",
       inst_->LogYml(),
       "queueSiz: 1024\nfile: x\nsiz: 10\nlevel: info\n",
       {"num: missing (required)"}},
      {"forward value", ForwardYml(), "journal: maybe\n", {"journal: 'maybe' is not one of auto, on, off"}},
      {"forward key", ForwardYml(), "jurnal: on\n", {"'jurnal' is not a key of this file (the keys: journal, syslog)"}},
      {"forward list", ForwardYml(), "journal: on\nsyslog: [on]\n", {"syslog: is not a text"}},
      {"forward empty value", ForwardYml(), "syslog:\n", {"syslog: has no value"}},
      {"forward not YAML",
       ForwardYml(),
       "# auto\njournal: [on",
       {"not valid YAML: at the end of the file (after line 2): end of sequence flow not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(inst_->ServerYml(), goodServer);
    WriteFile(inst_->CommandYml(), goodCommand);
    WriteFile(inst_->LogYml(), goodLog);
    fs::remove(ForwardYml());
    if (c.contents.empty()) {
      fs::remove(c.file);
    } else {
      WriteFile(c.file, c.contents);
    }
    const e2e::RunResult json = Check({"--json", "--no-connect"});
    EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
    const auto findings = FindingMessages(json.out);
    if (c.findings.empty()) {
      ASSERT_EQ(findings.size(), 1u) << json.out;
      EXPECT_EQ(findings[0].rfind("not valid YAML: ", 0), 0u) << findings[0];
    } else {
      EXPECT_EQ(findings, c.findings) << json.out;
    }
    for (const auto& line : Lines(json.out, "\"type\":\"finding\"")) {
      EXPECT_EQ(JsonText(line, "file"), c.file.string()) << line;
    }
    // The text form shows the same lines under the file's name.
    const e2e::RunResult text = Check({"--no-connect"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_NE(text.out.find(c.file.string() + ": "), std::string::npos) << text.out;
    for (const auto& f : c.findings) EXPECT_NE(text.out.find("  " + f + "\n"), std::string::npos) << text.out;
  }
}

// The runs build on one another: first a stored password whose container is gone, then a password
// in clear, then a known_hosts file without this controller, and last none at all. A step moved
// elsewhere would meet other files than it expects.
TEST_F(CheckTest, KeyContainerAndKnownHostsProblemsAreReportedNotRepaired) {
  // A stored password without its key container cannot be decrypted: the
  // finding says what to do.
  CPasswordCipher cipher;
  // The text has to be encrypted while a container exists; the container is removed below, once
  // server.yml holds the result.
  std::string encrypted;
  ASSERT_TRUE(cipher.Encrypt("PASSW0RD", encrypted));
  const std::string container = root_.string() + "/keys/ZOLTEventLogger";
  WriteFile(inst_->ServerYml(), "server: 127.0.0.1\nport: " + std::to_string(sim_->Port()) +
                                    "\nuser: USERID\npassword: " + encrypted + "\nintervalSec: 60\n");
  fs::remove_all(root_ / "keys");
  e2e::RunResult r = Check({"--json"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(FindingMessages(r.out),
            (std::vector<std::string>{"password: the key container ZOLTEventLogger (" + container +
                                      ") does not exist, so the stored password cannot be decrypted: restore the "
                                      "container from a backup, or store the password again with zolt-eventlogger "
                                      "-password -"}));
  EXPECT_FALSE(fs::exists(root_ / "keys")) << "no container is created";
  // LANG is replaced for this one run and the test's own environment stays English. Just the
  // beginning of the Japanese message is compared, up to the reason.
  r = Check({"--json", "--no-connect"}, {{"LANG", "ja_JP.UTF-8"}});
  ASSERT_EQ(FindingMessages(r.out).size(), 1u) << r.out;
  EXPECT_EQ(FindingMessages(r.out)[0].rfind("password: 鍵コンテナー ZOLTEventLogger (" + container + ") がないため", 0),
            0u)
      << r.out;
  // The first run above had no --no-connect, so the count of 0 shows that the finding itself kept
  // the program from connecting.
  EXPECT_EQ(sim_->CountInRecord("connection from"), 0) << "no login without the settings";

  // A password in clear needs no container yet: the service makes one at its
  // first start. The dry run logs in with it, and no container is made here
  // either (the temporary one is gone with the run).
  inst_->UseController(*sim_);
  sim_->WriteTable({RecordLine(1, "Error", "2026-12-20 10:00:01", 1, "one")});
  r = Check({});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(inst_->ServerYml().string() + ": ok\n  the key container ZOLTEventLogger (" + container +
                       ") does not exist yet: the service makes it at its first start (the password is given in "
                       "clear)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("host key and login USERID@127.0.0.1: ok\n"), std::string::npos) << r.out;
  // Counts one login because the runs before made none. The check stands before the next run,
  // which logs in again.
  EXPECT_EQ(sim_->CountInRecord("auth password user=USERID accepted"), 1) << sim_->Record();
  EXPECT_FALSE(fs::exists(root_ / "keys")) << "no container is created";
  r = Check({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // With the password in clear a missing container is a remark, not a finding, which is why the
  // exit status is 0 as well.
  EXPECT_TRUE(FindingMessages(r.out).empty()) << r.out;
  EXPECT_EQ(
      Lines(r.out, "\"type\":\"key_container\",\"file\":\"" + inst_->ServerYml().string() + "\",\"present\":0,").size(),
      1u)
      << r.out;

  ASSERT_TRUE(cipher.Encrypt("x", encrypted));
  // known_hosts writes a host on a port other than 22 as [host]:port.
  const std::string name = "[" + sim_->Host() + "]:" + std::to_string(sim_->Port());
  const std::string scan =
      "ssh-keyscan -p " + std::to_string(sim_->Port()) + " 127.0.0.1 >> " + inst_->KnownHosts().string();
  // Cuts off the name and the blank after it and puts another host in front. The key stays a real
  // one, so what is missing is the entry for this controller and not a readable line.
  WriteFile(inst_->KnownHosts(), "[otherhost]:22 " + ReadFile(sim_->KnownHostsFile()).substr(name.size() + 1));
  r = Check({"--json", "--no-connect"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(FindingMessages(r.out), (std::vector<std::string>{"no entry for " + name}));
  // at(0) throws when there is no finding, so a missing line fails the test instead of reading
  // past the end.
  EXPECT_EQ(JsonText(Lines(r.out, "\"type\":\"finding\"").at(0), "hint"), scan) << r.out;
  // How to trust it, as event 2100 tells it.
  r = Check({"--no-connect"});
  EXPECT_NE(r.out.find(inst_->KnownHosts().string() + ": no entry for " + name + "\n  to record its key: " + scan +
                       " (then compare the fingerprint, ssh-keygen -l -f " + inst_->KnownHosts().string() +
                       ", with the one the controller shows)\n"),
            std::string::npos)
      << r.out;
  fs::remove(inst_->KnownHosts());
  r = Check({"--no-connect"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(inst_->KnownHosts().string() +
                       ": the file does not exist: no controller is trusted\n  to "
                       "record its key: " +
                       scan),
            std::string::npos)
      << r.out;
}

// forward.yml is read with the service's own rules: what zolt-check finds
// wrong, the service refuses to start with, and what it passes, the
// service starts with.
TEST_F(CheckTest, ForwardYmlIsCheckedAsTheServiceReadsIt) {
  // The service has to be registered before ScStart can start it in the loop below.
  inst_->RegisterService();
  // The texts cover a bad value, values in other letter case, an unknown key, an empty file, a
  // list where a text belongs and a file holding just a comment.
  const std::string cases[] = {"journal: maybe\n", "journal: OFF\nsyslog: Auto\n", "jurnal: on\n", "",
                               "syslog: [on]\n",   "# nothing but a comment\n"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    WriteFile(ForwardYml(), text);
    // The check comes before the start, while no service is running that could write into the
    // directories being compared.
    const e2e::RunResult check = Check({"--no-connect"});
    EXPECT_NE(check.out.find(ForwardYml().string() + ": "), std::string::npos) << check.out;
    const e2e::RunResult start = e2e::ScStart();
    // Stopped only after a start that succeeded, since a service that refused its settings has
    // nothing to stop.
    if (start.exitCode == 0) {
      ASSERT_EQ(e2e::ScStop().exitCode, 0);
    }
    // The service's host still writes its log and status after the stop is
    // reported; the next check's snapshot must not see that.
    ASSERT_TRUE(e2e::WaitForHostExit(30s));
    fs::remove_all(inst_->LogBase().parent_path());  // the service's, not the check's
    // What is compared is whether the two agree, so a case does not say which way it should go. If
    // the service's rules change and the program's do not, this line fails.
    EXPECT_EQ(check.exitCode == 0, start.exitCode == 0) << check.out << start.out;
  }
  fs::remove(ForwardYml());
  // Without the file the settings are good: it is reported with no problems and present 0, and the
  // exit status is 0.
  const e2e::RunResult absent = Check({"--no-connect", "--json"});
  EXPECT_EQ(absent.exitCode, 0);
  EXPECT_EQ(
      Lines(absent.out, "{\"type\":\"file\",\"file\":\"" + ForwardYml().string() + "\",\"problems\":0,\"present\":0}")
          .size(),
      1u)
      << absent.out;
}

// A file this user may not read is said to be so, with its path, not
// "not valid YAML" or "does not exist".
TEST_F(CheckTest, AFileThatCannotBeReadIsNamedWithTheReason) {
  // Root reads files whatever their mode says, so the refusal can be seen only by a process under
  // another user, and only root can start one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run zolt-check as another user";
  // The other user reaches the installation (the directories above the
  // test's own are the machine's).
  for (fs::path p = inst_->ConfDir(); p != temp_->Path().parent_path(); p = p.parent_path()) {
    // Opens each directory from the configuration up to and including the test's own. The loop
    // relies on the configuration lying below that directory, for that is how it meets its end.
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  for (const auto& f : fs::directory_iterator(inst_->ConfDir())) {
    fs::permissions(f.path(), fs::perms::others_read, fs::perm_options::add);
  }
  // Without perm_options::add the mode is replaced, which takes back the read permission the loop
  // above gave to this file. It must therefore come after the loop.
  fs::permissions(inst_->ServerYml(), fs::perms::owner_read | fs::perms::owner_write);
  // Runs the program as user and group 65534. --clear-groups drops root's further groups, which
  // might otherwise still give access. This goes past Check, which has no way to change the user.
  auto asOther = [&] {
    return e2e::RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            e2e::ProgramPath("zolt-check").string(), "--prefix", inst_->Prefix().string(), "--json",
                            "--no-connect"});
  };
  // The reason is taken from the C library for the same error number, so the test does not depend
  // on its wording.
  const std::string denied = std::strerror(EACCES);
  e2e::RunResult r = asOther();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(FindingMessages(r.out),
            (std::vector<std::string>{inst_->ServerYml().string() + ": cannot be read: " + denied}));
  // A directory it may not enter: each file in it.
  fs::permissions(inst_->ConfDir(), fs::perms::owner_all);
  r = asOther();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> expected;
  // With the directory closed to others, none of the names in it can be looked up. forward.yml is
  // expected too although this test does not write it, for its absence cannot be seen from
  // outside. The order is that of the program's findings.
  for (const fs::path& f : {inst_->LogYml(), ForwardYml(), inst_->ServerYml(), inst_->CommandYml()}) {
    expected.push_back(f.string() + ": cannot be read: " + denied);
  }
  EXPECT_EQ(FindingMessages(r.out), expected) << r.out;
}

// The table holds one record for each way a decision can go, newest first, and the state file
// marks record 2 as the last one copied. The JSON form is checked record by record, then the text
// form for the same table.
TEST_F(CheckTest, DryRunShowsTheDecisionOnEveryRecord) {
  // The filters are regular expressions and are numbered from 0 within their list: 'Temp|Disk' is
  // white filter 1 and matches either word, 'test' is black filter 1. The severities E and W leave
  // the Info record out.
  inst_->WriteCommandYml(
      "- command: readlog -a\n"
      "  white_filters: ['Fan', 'Temp|Disk', 'Po(w)er']\n"
      "  black_filters: ['noise', 'test']\n"
      "  options:\n"
      "    severity: 'E,W'\n");
  // The literal of record 3 is split after \x9B because a hex escape takes in all hex digits that
  // follow, and the 3 of "31m" would become part of it. The bytes C2 9B are the UTF-8 form of the
  // control character U+009B.
  sim_->WriteTable({
      RecordLine(9, "Error", "2026-12-20 10:00:09", 9, "Fan 2 failed"),  // white 0: kept
      RecordLine(8, "Warning", "2026-12-20 10:00:08", 8, "Temp high"),   // white 1: kept
      RecordLine(7, "Info", "2026-12-20 10:00:07", 7, "Fan ok"),         // no severity
      RecordLine(6, "Error", "2026-12-20 10:00:06", 6, "Disk noise"),    // black 0
      RecordLine(5, "Error", "2026-12-20 10:00:05", 5, "Power test"),    // white 2, black 1
      RecordLine(4, "Warning", "2026-12-20 10:00:04", 4, "Memory"),      // no white filter
      RecordLine(3, "Error", "2026-12-20 10:00:03", 3,
                 "Fan \x1b[2J\xC2\x9B"
                 "31m"),                                                    // kept, escaped
      RecordLine(2, "Error", "2026-12-20 10:00:02", 2, "Fan last copied"),  // the last record
      RecordLine(1, "Error", "2026-12-20 10:00:01", 1, "Fan older"),        // below it
  });
  // A remembered record is the table line without its first two characters, so this cut suits an
  // index of one digit.
  const std::string last = RecordLine(2, "Error", "2026-12-20 10:00:02", 2, "Fan last copied").substr(2);
  // Record 2 is the last one copied, so it and record 1 below it are old and the seven above are
  // new.
  WriteFile(inst_->StateFile(), "readlog -a:\n  options:\n    lastrecord: \"" + last + "\"\n");

  const e2e::RunResult r = Check({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Every line is an object, the title's match among them.
  for (const std::string& line : Lines(r.out, "")) {
    EXPECT_TRUE(!line.empty() && line.front() == '{' && line.back() == '}') << line;
  }
  EXPECT_EQ(Lines(r.out, "\"type\":\"title\"").size(), 1u) << r.out;
  // white and black hold the number and the text of the matching filter, as in "0 Fan", and are
  // empty where the program names none.
  struct Expected {
    std::string index, status, severity, decision, white, black;
  };
  // Record 6 matches white filter 1 through "Disk" and black filter 0 through "noise": the black
  // match wins and both are shown. Record 7 would match 'Fan' but fails on its severity, so no
  // filter is named. Record 4 has a wanted severity and no white match. The two copied records
  // carry no decision at all.
  const Expected expected[] = {
      {"9", "new", "E", "kept", "0 Fan", ""},
      {"8", "new", "W", "kept", "1 Temp|Disk", ""},
      {"7", "new", "", "dropped", "", ""},
      {"6", "new", "E", "dropped", "1 Temp|Disk", "0 noise"},
      {"5", "new", "E", "dropped", "2 Po(w)er", "1 test"},
      {"4", "new", "W", "dropped", "", ""},
      {"3", "new", "E", "kept", "0 Fan", ""},
      {"2", "copied", "", "", "", ""},
      {"1", "copied", "", "", "", ""},
  };
  const auto records = Lines(r.out, "\"type\":\"record\"");
  // Makes sure that both lists have the same length before one index is used for both.
  ASSERT_EQ(records.size(), std::size(expected)) << r.out;
  // Captures which list it is, the filter's number and its text. The raw string needs the
  // delimiter rx because the pattern itself contains a bracket followed by a quote, which would
  // end a plain one.
  static const std::regex filter(R"rx("(white|black)":\{"index":(\d+),"filter":"([^"]*)"\})rx");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& line = records[i];
    SCOPED_TRACE(line);
    // The record's index is a text and the index of a filter a number, so JsonText finds the
    // record's own wherever it stands in the line.
    EXPECT_EQ(JsonText(line, "index"), expected[i].index);
    EXPECT_EQ(JsonText(line, "status"), expected[i].status);
    EXPECT_EQ(JsonText(line, "severity"), expected[i].severity);
    EXPECT_EQ(JsonText(line, "decision"), expected[i].decision);
    std::map<std::string, std::string> found;
    for (std::sregex_iterator m(line.begin(), line.end(), filter), end; m != end; ++m) {
      found[(*m)[1]] = (*m)[2].str() + " " + (*m)[3].str();
    }
    // If the line names no white filter, the map makes an empty entry here, which equals the empty
    // expectation.
    EXPECT_EQ(found["white"], expected[i].white);
    EXPECT_EQ(found["black"], expected[i].black);
  }
  // records[6] is the record with index 3. The raw line is searched because JsonText would turn
  // the escapes back into control characters.
  EXPECT_NE(records[6].find("Fan \\u001b[2J\\u009b31m"), std::string::npos) << records[6];
  const auto totals = Lines(r.out, "\"type\":\"totals\"");
  ASSERT_EQ(totals.size(), 1u);
  // The nine records are 7 new and 2 copied. Of the new ones 3 are kept, the errors 9 and 3 and
  // the warning 8, and 4 are dropped, namely 7, 6, 5 and 4.
  EXPECT_NE(totals[0].find("\"records\":9,\"new\":7,\"kept\":3,\"kept_error\":2,\"kept_warning\":1,"
                           "\"kept_information\":0,\"kept_other\":0,\"dropped\":4,\"copied\":2"),
            std::string::npos)
      << totals[0];
  // Counted before the text run below, which sends the command once more.
  EXPECT_EQ(sim_->CountInRecord("exec command=readlog -a"), 1);

  // The text form: one line per record, control characters escaped.
  const e2e::RunResult text = Check({});
  ASSERT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("  severity=E  white=0:'Fan'  black=none  Error,Active,System,2026-12-20 10:00:03,3,"
                          "0x00001003,Fan \\x1b[2J\\u009b31m,False\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("readlog -a: 9 records: 7 new (3 kept: 2 error, 1 warning, 0 information, 0 other; "
                          "4 dropped), 2 already copied\n"),
            std::string::npos)
      << text.out;
  for (char c : text.out) {
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there and fail
    // the comparison.
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << "control byte " << int(c);
  }
  // The loop above lets the bytes C2 and 9B pass, both being above 0x20, so the control character
  // they form is looked for on its own.
  EXPECT_EQ(text.out.find("\xC2\x9B"), std::string::npos);
  const e2e::RunResult ja = Check({}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_NE(ja.out.find("readlog -a: 見出しが一致します\n"), std::string::npos) << ja.out;
  EXPECT_NE(ja.out.find("コピー済"), std::string::npos) << ja.out;
}

// Every filter is timed on the table: one that backtracks is named, as slow
// (some milliseconds a record, where a sound one takes microseconds) or as
// unable to judge records within the matching limits; the others are not.
TEST_F(CheckTest, DryRunWarnsOfASlowFilter) {
  inst_->WriteCommandYml(
      "- command: readlog -a\n"
      "  white_filters: ['Fan', '(a|a){1,13}$', 'E.*failed$']\n"
      "  black_filters: ['(a|a){1,19}$']\n");
  std::vector<std::string> records;
  for (int i = 6; i >= 2; --i)
    records.push_back(RecordLine(i, "E", "2026-12-20 10:00:00", i, std::string(100, 'a') + "!"));
  records.push_back(RecordLine(1, "E", "2026-12-20 10:00:00", 1, "Fan 2 failed"));
  sim_->WriteTable(records);

  const e2e::RunResult r = Check({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto warnings = Lines(r.out, "\"type\":\"filter\"");
  ASSERT_EQ(warnings.size(), 2u) << r.out;
  EXPECT_NE(warnings[0].find("\"list\":\"white_filters\",\"index\":1,\"filter\":\"(a|a){1,13}$\",\"timed\":6,"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("\"not_judged\":0"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("\"list\":\"black_filters\",\"index\":0,\"filter\":\"(a|a){1,19}$\",\"timed\":6,"),
            std::string::npos)
      << warnings[1];
  EXPECT_NE(warnings[1].find("\"not_judged\":5"), std::string::npos) << warnings[1];

  const e2e::RunResult text = Check({});
  ASSERT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("readlog -a: warning: the white_filters filter 1:'(a|a){1,13}$' is slow: "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("it could not judge 5 of them within the matching limits"), std::string::npos) << text.out;
}

// Each "readlog -a" entry is shown against its own last record, under the
// service's state keys ("readlog -a", "readlog -a#2", ...); one without a
// state of its own has copied nothing yet. The records remembered below the
// last one count as they do for the service: with the newest of them gone
// from the table, the read stops where the rest is found.
TEST_F(CheckTest, DryRunShowsEachReadLogEntryAgainstItsOwnLastRecord) {
  inst_->WriteCommandYml(
      "- command: readlog -a\n  options:\n    severity: 'E'\n"
      "- command: readlog -a\n  options:\n    severity: 'I'\n"
      "- command: readlog -a\n  options:\n    severity: 'W'\n"
      "- command: readlog -a\n  options:\n    severity: 'E,W'\n");
  // Newest first, as a table is read: table[1] is record 2 and table[2] is record 1.
  const std::vector<std::string> table = {RecordLine(3, "Info", "2026-12-20 10:00:03", 3, "three"),
                                          RecordLine(2, "Error", "2026-12-20 10:00:02", 2, "two"),
                                          RecordLine(1, "Info", "2026-12-20 10:00:01", 1, "one")};
  sim_->WriteTable(table);
  // The third entry gets no state. The fourth remembers a last record that is not in the table and
  // two older ones; the doubled backslash writes \n into the file, which YAML turns into the line
  // end between them.
  WriteFile(inst_->StateFile(),
            "\"readlog -a\":\n  options:\n    lastrecord: \"" + table[1].substr(2) +
                "\"\n\"readlog -a#2\":\n  options:\n    lastrecord: \"" + table[2].substr(2) +
                "\"\n\"readlog -a#4\":\n  options:\n    lastrecord: \"E,gone\"\n    olderrecords: \"" +
                table[1].substr(2) + "\\n" + table[2].substr(2) + "\"\n");
  const e2e::RunResult r = Check({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto totals = Lines(r.out, "\"type\":\"totals\"");
  ASSERT_EQ(totals.size(), 4u) << r.out;
  // The first entry stops at record 2 and has 1 new, the second stops at record 1 and has 2 new,
  // and the third has no mark and takes all 3. The fourth finds record 2 among its older ones and
  // has 1 new. Severity plays no part in this count: the first entry asks for E, and the Info
  // record 3 is still its new one.
  const char* expected[] = {"\"records\":3,\"new\":1,", "\"records\":3,\"new\":2,", "\"records\":3,\"new\":3,",
                            "\"records\":3,\"new\":1,"};
  const char* copied[] = {"\"copied\":2}", "\"copied\":1}", "\"copied\":0}", "\"copied\":2}"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(totals[i].find(expected[i]), std::string::npos) << i << ": " << totals[i];
    EXPECT_NE(totals[i].find(copied[i]), std::string::npos) << i << ": " << totals[i];
  }
}

// Without a state file the service goes on after the newest record event of
// the entry in the event log, and so does the dry run; with a state file
// behind the log (the service ended between the two writes), the log's mark
// is the newer one.
TEST_F(CheckTest, DryRunStopsAtTheEventLogsMarkAsTheServiceDoes) {
  // The id becomes part of the state key, here "readlog -a#main", which the event and the state
  // file below have to use as well.
  inst_->WriteCommandYml("- command: readlog -a\n  options:\n    severity: 'E,W,I'\n    id: main\n");
  const std::vector<std::string> table = {
      RecordLine(4, "Info", "2026-12-20 10:00:04", 4, "four"), RecordLine(3, "Info", "2026-12-20 10:00:03", 3, "three"),
      RecordLine(2, "Error", "2026-12-20 10:00:02", 2, "two"), RecordLine(1, "Info", "2026-12-20 10:00:01", 1, "one")};
  sim_->WriteTable(table);
  std::int64_t last = 0;
  // Puts record 3 into the event log as the newest one copied for this entry. It is written once
  // and serves all three cases.
  ASSERT_EQ(zolt2::WriteRecordEvents({table[1].substr(2)}, "readlog -a#main", {}, last), 0u);
  struct Case {
    const char* name;
    std::string state;  // "": no state file
    const char* totals;
  };
  // The log's mark is record 3, so without a state file just record 4 is new. A state at record 1
  // would leave three new, but the log is further on and the answer stays 1. A state at record 4
  // is ahead of the log and leaves none.
  const Case cases[] = {
      {"no state file", "", "\"records\":4,\"new\":1,"},
      {"a state file behind the log",
       "\"readlog -a#main\":\n  options:\n    lastrecord: \"" + table[3].substr(2) + "\"\n",
       "\"records\":4,\"new\":1,"},
      {"a state file ahead of the log",
       "\"readlog -a#main\":\n  options:\n    lastrecord: \"" + table[0].substr(2) + "\"\n",
       "\"records\":4,\"new\":0,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state.empty()) {
      fs::remove(inst_->StateFile());
    } else {
      WriteFile(inst_->StateFile(), c.state);
    }
    const e2e::RunResult r = Check({"--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto totals = Lines(r.out, "\"type\":\"totals\"");
    ASSERT_EQ(totals.size(), 1u) << r.out;
    EXPECT_NE(totals[0].find(c.totals), std::string::npos) << totals[0];
  }
}

// A run the service rejects (its event 2200, nothing of the output used) is a
// failed command in the dry run too, with the service's reason, and none of
// its records is judged; also when the controller printed the whole table.
// The dry run takes a run as the service does: a signal is a failed command
// with nothing judged; a non-zero exit status is a warning and the table is
// judged all the same, a failed command only when the output holds no table
// (or, for another command, no line).
TEST_F(CheckTest, DryRunTakesEachRunAsTheServiceDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::string command;  // in command.yml
    std::string says;
    bool judged = false;  // the output is judged (a table's records shown), the check passes
  };
  // A lone "-" after the colon stands for a command that gave no error text. Where there is one,
  // it appears without its line end, "readlog: busy\r\n" being shown as "readlog: busy".
  const Case cases[] = {
      {"exit status with a table",
       {"--command-exit-status", "3", "--stderr", "readlog: busy\r\n"},
       "readlog -a",
       "readlog -a: warning: The command ended with exit status 3: readlog: busy",
       true},
      {"exit status without output",
       {"--refuse", "readlog -a=3:readlog: busy"},
       "readlog -a",
       "readlog -a: failed: The command ended with exit status 3: readlog: busy"},
      {"signal",
       {"--exit-signal", "KILL"},
       "readlog -a",
       "readlog -a: failed: The command was ended by the signal KILL: -"},
      {"another command with output",
       {},
       "no-such-command",
       "no-such-command: warning: The command ended with exit status 1: -",
       true},
      {"another command without output",
       {"--refuse", "no-such-command=1:unknown"},
       "no-such-command",
       "no-such-command: failed: The command ended with exit status 1: unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output of another command is taken as well, but it is no table and gives no record
    // lines. Those are expected for readlog -a alone.
    const bool table = c.judged && c.command == "readlog -a";
    e2e::SimOptions options;
    options.extraArgs = c.simArgs;
    // Behaviour is set by arguments at the start, so each case needs a controller of its own. The
    // new one is made before the assignment destroys the old, so both exist for a moment, and the
    // case name keeps their directories apart.
    sim_ = std::make_unique<e2e::ControllerSim>(temp_->Path() / ("sim " + std::string(c.name)), options);
    sim_->WriteTable({RecordLine(1, "Error", "2026-12-20 10:00:01", 1, "one")});
    // The settings still name the controller just replaced and have to be pointed at the new one.
    inst_->UseController(*sim_);
    inst_->WriteCommandYml("- command: " + c.command + "\n  options:\n    severity: 'E,W,I'\n");
    const e2e::RunResult r = Check({});
    // An exit status that is merely warned about leaves the program's own at 0; a failed command
    // makes it 4.
    EXPECT_EQ(r.exitCode, c.judged ? 0 : 4) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  new ") != std::string::npos, table) << r.out;
    const e2e::RunResult json = Check({"--json"});
    EXPECT_EQ(json.exitCode, c.judged ? 0 : 4);
    EXPECT_EQ(Lines(json.out, "\"type\":\"record\"").empty(), !table) << json.out;
    // The rest concerns failed commands: the single command object must say "ok":0 and carry the
    // same words as the text form.
    if (c.judged) continue;
    const auto commands = Lines(json.out, "\"type\":\"command\"");
    ASSERT_EQ(commands.size(), 1u) << json.out;
    EXPECT_NE(commands[0].find("\"ok\":0"), std::string::npos) << commands[0];
    EXPECT_EQ(JsonText(commands[0], "message"), c.says);
  }
}

// The cases share one scale: 0 for success, 1 for bad settings, 2 for wrong usage, 3 for a failed
// connection, host key or login, and 4 for a command that failed.
TEST_F(CheckTest, ExitCodes) {
  sim_->WriteTable({RecordLine(1, "Error", "2026-12-20 10:00:01", 1, "one")});
  const std::string goodServer = ReadFile(inst_->ServerYml());
  const std::string goodHosts = ReadFile(inst_->KnownHosts());
  // Another controller's key under this controller's name.
  e2e::ControllerSim other(temp_->Path() / "other");
  const std::string name = "[" + sim_->Host() + "]:" + std::to_string(sim_->Port());
  const std::string otherHosts = ReadFile(other.KnownHostsFile());
  // Takes the other controller's line from its first blank on and puts this controller's name
  // before it. The name is thus known and the key is wrong, which is another failure than a
  // missing entry.
  const std::string wrongKey = name + otherHosts.substr(otherHosts.find(' '));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> setup;
    int code;
    std::string says;
  };
  // The setups are run later, inside the loop, after the good files are back. In the last case the
  // interval 2 is below the least allowed and the port is unused as well; the settings come first,
  // so the status is 1 and no connection is tried.
  const Case cases[] = {
      {"all well", {}, [] {}, 0, "1 records: 1 new"},
      {"settings only", {"--no-connect"}, [] {}, 0, "is listed (ssh-ed25519)"},
      {"bad usage", {"--bogus"}, [] {}, 2, "Usage: zolt-check"},
      {"timeout without seconds", {"--timeout", "soon"}, [] {}, 2, "--timeout needs a number of seconds"},
      {"timeout at the end", {"--timeout"}, [] {}, 2, "--timeout needs a number of seconds"},
      {"no time limit", {"--timeout=0"}, [] {}, 0, "1 records: 1 new"},
      {"prefix without value", {"--prefix="}, [] {}, 2, "Usage: zolt-check"},
      {"help", {"--help"}, [] {}, 0, "Usage: zolt-check"},
      {"version", {"--version"}, [] {}, 0, "zolt-check "},
      {"no controller",
       {},
       [&] {
         const std::uint16_t port = e2e::UnusedPort();
         inst_->WriteServerYml("127.0.0.1", port, "USERID", "PASSW0RD", 60);
         // The unused port gets an entry in known_hosts too. Without it the run would end with a
         // settings problem and not reach the connection.
         WriteFile(inst_->KnownHosts(), "[127.0.0.1]:" + std::to_string(port) + goodHosts.substr(goodHosts.find(' ')));
       },
       3,
       "connect 127.0.0.1:"},
      {"host key", {}, [&] { WriteFile(inst_->KnownHosts(), wrongKey); }, 3, "host key USERID@127.0.0.1: "},
      {"login", {}, [&] { inst_->UseController(*sim_, "USERID", "wrong"); }, 3, "login USERID@127.0.0.1: "},
      {"title", {}, [&] { inst_->WriteReadLogCommand("E", "Other title"); }, 4, "readlog -a: "},
      {"settings and connection",
       {},
       [&] { inst_->WriteServerYml("127.0.0.1", e2e::UnusedPort(), "USERID", "PASSW0RD", 2); },
       1,
       "not connecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(inst_->ServerYml(), goodServer);
    WriteFile(inst_->KnownHosts(), goodHosts);
    inst_->WriteReadLogCommand("E,W,I");
    c.setup();
    // The controller's record grows over all cases, so the count before the run is what the one
    // after it is compared with.
    const int connections = sim_->CountInRecord("connection from");
    const e2e::RunResult r = Check(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
    // The text may stand on either stream, so both are searched together.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.args == std::vector<std::string>{"--no-connect"}) {
      EXPECT_EQ(sim_->CountInRecord("connection from"), connections) << "no connection";
    }
  }
}

// Every line of the output is an object in JSON mode, also those that only
// say what was not done.
TEST_F(CheckTest, JsonHasAnObjectForWhatIsNotDone) {
  // An interval of 2 is out of range, and this one bad setting is enough to make the program skip
  // the steps that follow.
  inst_->WriteServerYml("127.0.0.1", sim_->Port(), "USERID", "PASSW0RD", 2);
  const e2e::RunResult r = Check({"--json"});
  EXPECT_EQ(r.exitCode, 1);
  for (const auto& line : Lines(r.out)) EXPECT_EQ(line.front(), '{') << line;
  EXPECT_EQ(Lines(r.out, "{\"type\":\"known_host\",\"file\":\"" + inst_->KnownHosts().string() +
                             "\",\"checked\":0,\"message\":")
                .size(),
            1u)
      << r.out;
  // "tried":0 tells a connection that was not begun from one that was tried and failed.
  EXPECT_EQ(Lines(r.out, "{\"type\":\"connect\",\"ok\":0,\"tried\":0,\"message\":\"not connecting: ").size(), 1u)
      << r.out;
}

// A controller that never answers costs the time asked for: the step under
// way is named, the exit status is the connection's, and nothing is left
// behind (here the temporary key container of a password in clear).
TEST_F(CheckTest, TimeoutNamesTheStepUnderWay) {
  e2e::SimOptions options;
  // The controller accepts the connection and then keeps silent, so the connect step ends well and
  // the time runs out while logging in.
  options.extraArgs = {"--handshake-delay", "never"};
  e2e::ControllerSim silent(temp_->Path() / "silent", options);
  inst_->UseController(silent);
  // With the container gone the run has to make a temporary one, which must be cleared away even
  // though the run is cut short.
  fs::remove_all(root_ / "keys");
  const e2e::RunResult text = Check({"--timeout", "1"});
  EXPECT_EQ(text.exitCode, 3) << text.out << text.err;
  // ends_with also shows that nothing is printed after the line about the time limit.
  EXPECT_TRUE(text.out.ends_with("connect 127.0.0.1:" + std::to_string(silent.Port()) +
                                 ": ok\nlogging in as USERID: given up after 1 s (--timeout)\n"))
      << text.out;
  // Uses the other spelling of the option, with an equals sign, which has to give the same limit.
  const e2e::RunResult json = Check({"--json", "--timeout=1"});
  EXPECT_EQ(json.exitCode, 3);
  EXPECT_TRUE(
      json.out.ends_with("{\"type\":\"timeout\",\"ok\":0,\"seconds\":1,\"step\":\"login\",\"message\":"
                         "\"logging in as USERID: given up after 1 s (--timeout)\"}\n"))
      << json.out;
  EXPECT_FALSE(fs::exists(root_ / "keys"));
}

// At a terminal each step of the dry run is told as it begins, on standard
// error; a script's output stays as it was.
TEST_F(CheckTest, ProgressAtATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  sim_->WriteTable({RecordLine(1, "Error", "2026-12-20 10:00:01", 1, "one")});
  // Two entries with the same command show that the exit for the prompt comes before the first one
  // alone.
  inst_->WriteCommandYml("- command: readlog -a\n  options: {severity: E}\n- command: readlog -a\n");
  const std::string where = "127.0.0.1:" + std::to_string(sim_->Port());
  const std::string command = e2e::ProgramPath("zolt-check").string() + " --prefix " + inst_->Prefix().string();
  // Standard output to a file: what the terminal shows is the progress alone.
  const fs::path out = temp_->Path() / "check.out";
  // script runs the command line on a terminal of its own and, with -e, returns the command's exit
  // status. The line goes through a shell, which is what makes the redirection work.
  const e2e::RunResult r =
      e2e::RunProgram({"/usr/bin/script", "-qec", command + " >" + out.string(), "/dev/null"}, 60s);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string shown = r.out;
  // A terminal turns each line end into a carriage return and a line feed, so the carriage returns
  // are taken out before comparing.
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  EXPECT_EQ(shown, "zolt-check: connecting to " + where +
                       " ...\n"
                       "zolt-check: logging in as USERID (host key checked against known_hosts) ...\n"
                       "zolt-check: running exit (for the prompt), then 'readlog -a' ...\n"
                       "zolt-check: running 'readlog -a' ...\n");
  EXPECT_NE(ReadFile(out).find("readlog -a: 1 records: 1 new"), std::string::npos) << ReadFile(out);
  const e2e::RunResult plain = Check({});
  EXPECT_EQ(plain.err, "") << "no progress without a terminal";
}

TEST_F(CheckTest, StatusInWords) {
  e2e::RunResult r = e2e::RunProgram({e2e::ProgramPath("zolt-check").string(), "--status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("service: not installed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("last poll: none recorded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("last failure: none\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(root_ / "services")) << "the service database is not created";

  fs::create_directories(root_ / "metrics");
  WriteFile(root_ / "metrics" / "zolt_eventlogger.prom",
            "# TYPE zolt_eventlogger_last_poll_start_time_seconds gauge\n"
            "zolt_eventlogger_last_poll_start_time_seconds 1797760800.5\n"
            "zolt_eventlogger_last_poll_end_time_seconds 1797760802.75\n"
            "zolt_eventlogger_next_poll_time_seconds 1797760862.75\n"
            "zolt_eventlogger_last_poll_result{result=\"login\"} 1\n");
  {
    HANDLE source = RegisterEventSourceW(nullptr, EVENT_SOURCE_NAME);
    ASSERT_NE(source, nullptr);
    const WCHAR* strings[] = {WIDE("127.0.0.1"), WIDE("USERID"), WIDE("refused \x1b[2J")};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, MSG_LOGIN_ERROR, nullptr, 3, 0, strings, nullptr));
    DeregisterEventSource(source);
  }
  inst_->RegisterService();
  r = e2e::RunProgram({e2e::ProgramPath("zolt-check").string(), "--status"}, 30s, {{"TZ", "UTC"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("last poll: started 2026-12-20 10:00:00, took 2.2 s, ended: the login failed\n"),
            std::string::npos)
      << r.out;
  // Stopped: the poll its figures name will not come.
  EXPECT_NE(r.out.find("next poll: none, the service is not running\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("next poll due"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", Event ID 2100 (record 1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused \\x1b[2J"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("service: STOPPED"), std::string::npos) << r.out;

  // Running: when it polls next.
  ASSERT_EQ(e2e::ScStart().exitCode, 0);
  const bool due = e2e::WaitUntil(
      [&] {
        r = e2e::RunProgram({e2e::ProgramPath("zolt-check").string(), "--status"}, 30s, {{"TZ", "UTC"}});
        return r.out.find("service: running (pid ") != std::string::npos &&
               r.out.find("next poll due: ") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(due) << r.out;
  EXPECT_EQ(r.out.find("next poll: none"), std::string::npos) << r.out;
  ASSERT_EQ(e2e::ScStop().exitCode, 0);
}

}  // namespace

namespace {

// The SSH algorithm settings: the dry run offers what server.yml holds and
// shows what the handshake agreed; an unknown name is a finding.
TEST_F(CheckTest, DryRunOffersTheSettingsAlgorithmsAndShowsTheAgreedOnes) {
  const std::string base = ReadFile(inst_->ServerYml());
  WriteFile(inst_->ServerYml(),
            base + "kexAlgorithms: [curve25519-sha256]\nciphers: aes128-ctr\nmacs: [hmac-sha2-512]\n");
  e2e::RunResult r = Check({});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SSH methods: key exchange curve25519-sha256, host key "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", cipher aes128-ctr, MAC hmac-sha2-512\n"), std::string::npos) << r.out;

  // A list the controller shares nothing of is named, with both sides' lists.
  WriteFile(inst_->ServerYml(), base + "kexAlgorithms: diffie-hellman-group1-sha1\n");
  r = Check({});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const std::size_t why = r.out.find(
      ": Unable to exchange encryption keys: no key exchange algorithm in common: the "
      "controller offers ");
  EXPECT_NE(why, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; this program speaks diffie-hellman-group1-sha1\n", why), std::string::npos) << r.out;

  WriteFile(inst_->ServerYml(), base + "ciphers: [aes128-ctr, aes999-ctr]\n");
  r = Check({});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("ciphers: 'aes999-ctr' is not one of aes256-gcm@openssh.com, aes128-gcm@openssh.com, "
                       "aes256-ctr, aes192-ctr, aes128-ctr, aes256-cbc, aes192-cbc, aes128-cbc"),
            std::string::npos)
      << r.out;
}

}  // namespace
