// -install and -uninstall of zolt-eventlogger against the service database and
// registry of a temporary platform root: what is registered, what a second
// install leaves alone, and the console lines of removing a stopped, a running
// and a half-registered service.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/entry_fixture.h"

namespace e2e {
namespace {

class InstallTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // A prefix with blanks: the registered path must name exactly this file.
    inst_ = std::make_unique<Installation>(temp_->Path() / "Program Files" / "ZOLT Event Logger");
    inst_->WriteLogYml();
  }

  void Install() {
    const RunResult r = Entry({"-install"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(r.out, "ZOLTEventloggerV1 is installed.\n");
  }
};

TEST_F(InstallTest, InstallRegistersTheServiceItsSettingsAndTheEventSource) {
  Install();

  const auto config = ReadServiceConfig();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(Utf8(config->name), SERVICE_NAME);
  EXPECT_EQ(Utf8(config->displayName), SERVICE_NAME);
  EXPECT_EQ(Utf8(config->binaryPath), "\"" + inst_->Executable().string() + "\"");
  EXPECT_EQ(config->serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->startType, SERVICE_AUTO_START);
  EXPECT_EQ(config->errorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(Utf8(config->account), "LocalSystem");
  EXPECT_TRUE(config->dependencies.empty());
  EXPECT_TRUE(config->loadOrderGroup.empty());
  EXPECT_EQ(Utf8(config->description), "ZOLT Event Logger Service");
  EXPECT_EQ(config->failureResetPeriod, 0u);
  EXPECT_EQ(Utf8(config->failureRebootMessage), "");
  EXPECT_EQ(Utf8(config->failureCommand), "");
  ASSERT_EQ(config->failureActions.size(), 3u);
  EXPECT_EQ(config->failureActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(config->failureActions[0].Delay, 5000u);
  EXPECT_EQ(config->failureActions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(config->failureActions[1].Delay, 5000u);
  EXPECT_EQ(config->failureActions[2].Type, SC_ACTION_NONE);
  EXPECT_EQ(config->failureActions[2].Delay, 0u);
  EXPECT_EQ(QueryService().currentState, SERVICE_STOPPED);

  const auto source = ReadEventSource();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->messageFileType, REG_SZ);
  EXPECT_EQ(source->messageFile, inst_->Executable().string());
  EXPECT_EQ(source->typesSupportedType, REG_DWORD);
  EXPECT_EQ(source->typesSupported, 7u);
}

// The quoted path with blanks starts exactly the installed file.
TEST_F(InstallTest, TheRegisteredPathStartsTheInstalledFile) {
  StartController();
  Install();
  const RunResult start = ScStart();
  ASSERT_EQ(QueryService().currentState, SERVICE_RUNNING) << start.out << start.err << inst_->LogText();
  const pid_t pid = static_cast<pid_t>(QueryService().processId);
  ASSERT_GT(pid, 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), inst_->Executable());
  StopService();
}

// A program path with a double quote cannot be quoted on the service command
// line (the quote would end the word and the rest would name another
// program): -install refuses it with its own line and code and registers
// nothing, so no planted program can ever be started.
TEST_F(InstallTest, APathWithADoubleQuoteIsRefused) {
  // The prefix of the attack: "/x/q\"uo te/zolt" splits into "/x/quo" ...
  const fs::path planted = temp_->Path() / "x" / "quo";
  inst_ = std::make_unique<Installation>(temp_->Path() / "x" / "q\"uo te" / "zolt");
  inst_->WriteLogYml();
  fs::create_directories(planted.parent_path());
  WriteFile(planted, "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(planted, fs::perms::owner_all);

  const RunResult r = Entry({"-install"});
  EXPECT_EQ(r.exitCode, 161) << r.out << r.err;
  EXPECT_EQ(r.out, "ZOLTEventloggerV1 cannot be installed: the program's path " + inst_->Executable().string() +
                       " holds a double quote, which the service command line cannot quote. Install it under a "
                       "path without one.\n");
  EXPECT_FALSE(ReadServiceConfig().has_value());
  EXPECT_FALSE(ReadEventSource().has_value());
  const RunResult start = ScStart();
  EXPECT_EQ(start.exitCode, 1) << start.out;
  EXPECT_FALSE(fs::exists(planted.string() + ".ran"));
}

// A second install fails at CreateService and touches nothing else.
TEST_F(InstallTest, SecondInstallFailsAndLeavesTheRestAlone) {
  Install();
  ASSERT_TRUE(SetServiceDescription("changed by the administrator"));
  ASSERT_EQ(SetEventSourceTypes(3), ERROR_SUCCESS);

  const RunResult r = Entry({"-install"});
  EXPECT_EQ(r.out, FailedLine("CreateService", ERROR_SERVICE_EXISTS));
  EXPECT_EQ(r.exitCode, 49);  // 1073 (0x431): its low 8 bits
  const auto config = ReadServiceConfig();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(Utf8(config->description), "changed by the administrator");
  ASSERT_TRUE(ReadEventSource().has_value());
  EXPECT_EQ(ReadEventSource()->typesSupported, 3u);
}

// A half-done registration (key there, value missing) is written again by a
// later install once the service is gone.
TEST_F(InstallTest, InstallRewritesAnExistingEventSourceKey) {
  ASSERT_EQ(SetEventSourceTypes(1), ERROR_SUCCESS);
  Install();
  const auto source = ReadEventSource();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->typesSupported, 7u);
  EXPECT_EQ(source->messageFile, inst_->Executable().string());
}

TEST_F(InstallTest, UninstallOfAStoppedServicePrintsOnlyTheRemoval) {
  Install();
  const RunResult r = Entry({"-uninstall"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ZOLTEventloggerV1 is removed.\n");
  EXPECT_FALSE(ReadServiceConfig().has_value());
  EXPECT_FALSE(ReadEventSource().has_value());
}

// A running service is stopped first: "Stopping" with one dot per second of
// waiting, then the stop and the removal.
TEST_F(InstallTest, UninstallOfARunningServiceStopsItFirst) {
  StartController();
  Install();
  const RunResult start = ScStart();
  ASSERT_EQ(QueryService().currentState, SERVICE_RUNNING) << start.out << start.err << inst_->LogText();
  const pid_t pid = static_cast<pid_t>(QueryService().processId);

  const RunResult r = Entry({"-uninstall"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Stopping ZOLTEventloggerV1\\.\\.*\n"
                                                 "ZOLTEventloggerV1 is stopped\\.\n"
                                                 "ZOLTEventloggerV1 is removed\\.\n")))
      << r.out;
  EXPECT_FALSE(ReadServiceConfig().has_value());
  EXPECT_FALSE(ReadEventSource().has_value());
  EXPECT_TRUE(WaitUntil([pid] { return ::kill(pid, 0) != 0; }, 10s)) << "the service process still runs";
  // The stop was the service's own: it announced it.
  EXPECT_EQ(EventsWithId(QueryEvents(), 0xC0000BC2u).size(), 1u);
}

// A stop in the middle of a poll (a slow table) ends the poll at its next wait.
TEST_F(InstallTest, UninstallPrintsADotPerSecondOfWaiting) {
  // The controller sends its table in pieces, a pause between them: a poll
  // takes about 4 seconds.
  SimOptions slow;
  slow.extraArgs = {"--chunk-size", "64", "--chunk-pause", "400"};
  StartController(slow);
  std::vector<std::string> records;
  for (int i = 1; i <= 6; ++i) {
    records.push_back(RecordLine(i, "Info", "2024-01-0" + std::to_string(i) + " 10:00:00", 100 - i, "record"));
  }
  sim_->WriteTable(records);
  Install();
  const RunResult start = ScStart();
  ASSERT_EQ(QueryService().currentState, SERVICE_RUNNING) << start.out << start.err << inst_->LogText();
  ASSERT_TRUE(WaitUntil([this] { return sim_->CountInRecord("readlog -a") >= 1; }, 30s)) << sim_->Record();

  // The stop ends the poll at its next wait, so there is often no second of
  // waiting to print a dot for after the one that ends "Stopping ...".
  const RunResult r = Entry({"-uninstall"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Stopping ZOLTEventloggerV1\\.+\n"
                                                 "ZOLTEventloggerV1 is stopped\\.\n"
                                                 "ZOLTEventloggerV1 is removed\\.\n")))
      << r.out << "\nstand-in:\n"
      << sim_->Record();
}

// Uninstall always tries the event source; its failure is printed but the
// exit status is that of the service removal.
TEST_F(InstallTest, UninstallReportsAMissingEventSourceButExitsWithTheServiceResult) {
  Install();
  ASSERT_EQ(DeleteEventSource(), ERROR_SUCCESS);
  RunResult r = Entry({"-uninstall"});
  EXPECT_EQ(r.out, "ZOLTEventloggerV1 is removed.\n" + FailedLine("RegDeleteKey", ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r.exitCode, 0);

  // Service gone, event source still there: the source is removed anyway.
  ASSERT_EQ(SetEventSourceTypes(7), ERROR_SUCCESS);
  r = Entry({"-uninstall"});
  EXPECT_EQ(r.out, FailedLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(r.exitCode, 36);  // 1060 (0x424): its low 8 bits
  EXPECT_FALSE(ReadEventSource().has_value());
}

// Run without the rights the action needs, each says so after its own
// failure lines; a failure of what was given (no password) does not.
TEST_F(InstallTest, ActionsWithoutTheRightsSayTheyNeedRootOrAnAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  // The other user reaches the installation and the platform root, but may
  // write neither.
  fs::create_directories(temp_->Path() / "platform");
  for (const fs::path& start : {inst_->ConfDir(), inst_->Executable().parent_path(), temp_->Path() / "platform"}) {
    for (fs::path p = start; p != temp_->Path().parent_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
  }
  for (const auto& f : fs::directory_iterator(inst_->ConfDir())) {
    fs::permissions(f.path(), fs::perms::others_read, fs::perm_options::add);
  }
  auto hint = [](const std::string& action) {
    return "zolt-eventlogger " + action +
           " needs the rights of root or an Administrator: run it again as root (sudo) or from a console opened "
           "with \"Run as administrator\".\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // the failure's own, kept
    bool hinted;
  };
  const Case cases[] = {
      {{"-install"}, FailedLine("OpenSCManager", ERROR_ACCESS_DENIED), true},
      {{"-uninstall"}, FailedLine("OpenSCManager", ERROR_ACCESS_DENIED), true},
      // The log folder cannot be made.
      {{"-password", "secret"}, inst_->LogYml().string() + " config file read error.", true},
      {{"-password"}, inst_->LogYml().string() + " config file read error.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     inst_->Executable().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.rfind(c.firstLine, 0), 0u) << r.out;
    EXPECT_EQ(r.out.ends_with(hint(c.args[0])), c.hinted) << r.out;
  }
  // With the log folder there, a missing password is the user's to give.
  fs::create_directories(inst_->LogBase().parent_path());
  fs::permissions(inst_->LogBase().parent_path(), fs::perms::all);
  const RunResult none = RunProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", inst_->Executable().string(), "-password"});
  EXPECT_NE(none.exitCode, 0) << none.out;
  EXPECT_EQ(none.out.find("needs the rights"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace e2e
