// Installation and removal: what is registered, the console lines and the
// result codes, removal of a stopped and of a running service, the event
// source's registry values, and a program path with blanks.
#include "service/install.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "messages/catalog.h"
#include "platform/registry/registry.h"
#include "service_fixture.h"

namespace fs = std::filesystem;
using namespace svctest;

namespace {

// Builds the expected console line for a failed call. The system text is looked up at run time, so
// the tests hold in whatever language it comes. Code 124 ends the line with (0x0000007c). The cast
// is there because %lx takes an unsigned long, which can be wider than a DWORD.
std::string FailureLine(const char* call, DWORD code) {
  char line[512];
  std::snprintf(line, sizeof line, "%s failed w/err %s(0x%08lx)\n", call, GetSystemErrorTextA(code).c_str(),
                static_cast<unsigned long>(code));
  return line;
}

// What one call gave: its result code and what it wrote to standard output.
struct Captured {
  DWORD rc;
  std::string out;
};

// Runs f with standard output redirected and returns both results. gtest allows one such capture
// at a time, so f must not itself call Capture.
template <class F>
Captured Capture(F&& f) {
  ::testing::internal::CaptureStdout();
  // The call has to finish before the captured text is fetched, since fetching it also ends the
  // redirection.
  DWORD rc = f();
  return {rc, ::testing::internal::GetCapturedStdout()};
}

// Adds two ways to reach the installed service: Config() for a snapshot of its registration,
// Open() for a handle the test goes on using.
class Install : public ServiceTest {
 protected:
  // Closes its handle before returning, so that reading the configuration does not keep the
  // service open. EXPECT is used because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  scm::ServiceConfig Config() {
    SC_HANDLE h = OpenServiceW(manager_, SERVICE_NAME, SERVICE_QUERY_CONFIG);
    EXPECT_NE(h, nullptr);
    scm::ServiceConfig c;
    EXPECT_EQ(scm::QueryConfig(h, c), ERROR_SUCCESS);
    CloseServiceHandle(h);
    return c;
  }
  // Returns null after a recorded failure, so callers need their own ASSERT before using the
  // handle. A valid handle is also stored in opened_, and the tests do not close it themselves.
  SC_HANDLE Open() {
    SC_HANDLE h = OpenServiceW(manager_, SERVICE_NAME, SERVICE_ALL_ACCESS);
    EXPECT_NE(h, nullptr);
    if (h != nullptr) opened_.push_back(h);
    return h;
  }
};

// The program that runs is the test binary, so the registered path is the test's own, in quotes.
// The second call finds the name taken: it must return that code, and its line must name
// CreateService as the call that failed.
TEST_F(Install, RegistersTheRunningProgramQuotedAndRefusesASecondInstall) {
  Captured first = Capture([] { return InstallService(); });
  EXPECT_EQ(first.rc, ERROR_SUCCESS);
  EXPECT_EQ(first.out, "ZOLTEventloggerV1 is installed.\n");
  scm::ServiceConfig c = Config();
  EXPECT_EQ(c.name, WIDE("ZOLTEventloggerV1"));
  EXPECT_EQ(c.displayName, WIDE("ZOLTEventloggerV1"));
  EXPECT_EQ(c.binaryPath, WIDE("\"") + Wide(SelfPath().string()) + WIDE("\""));
  EXPECT_EQ(c.serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.startType, SERVICE_AUTO_START);
  EXPECT_EQ(c.errorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(c.account, WIDE("LocalSystem"));
  EXPECT_TRUE(c.dependencies.empty());

  Captured second = Capture([] { return InstallService(); });
  EXPECT_EQ(second.rc, ERROR_SERVICE_EXISTS);
  EXPECT_EQ(second.out, FailureLine("CreateService", ERROR_SERVICE_EXISTS));
}

// Sets both kinds of configuration through SetServiceConfig and reads them back through Config().
// Success prints nothing.
TEST_F(Install, SetsDescriptionAndFailureActions) {
  ASSERT_EQ(Capture([] { return InstallService(); }).rc, ERROR_SUCCESS);
  // The Windows structures have non-const string pointers, hence the casts on the literals.
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(WIDE("ZOLT Event Logger Service"))};
  Captured d = Capture([&] { return SetServiceConfig(SERVICE_CONFIG_DESCRIPTION, &description); });
  EXPECT_EQ(d.rc, ERROR_SUCCESS);
  EXPECT_EQ(d.out, "");
  // One entry per successive failure: restart after 5000 ms, the same again, then nothing.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{0, const_cast<LPWSTR>(WIDE("")), const_cast<LPWSTR>(WIDE("")), 3, actions};
  EXPECT_EQ(Capture([&] { return SetServiceConfig(SERVICE_CONFIG_FAILURE_ACTIONS, &failure); }).rc, ERROR_SUCCESS);
  scm::ServiceConfig c = Config();
  EXPECT_EQ(c.description, WIDE("ZOLT Event Logger Service"));
  ASSERT_EQ(c.failureActions.size(), 3u);
  EXPECT_EQ(c.failureActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(c.failureActions[0].Delay, 5000u);
  EXPECT_EQ(c.failureActions[2].Type, SC_ACTION_NONE);

  // The service exists here, so it is the level 77 that is refused: the line must name
  // ChangeServiceConfig2 and not OpenService.
  Captured level = Capture([&] { return SetServiceConfig(77, &failure); });
  EXPECT_EQ(level.rc, 124u);
  EXPECT_EQ(level.out, FailureLine("ChangeServiceConfig2", 124));
}

TEST_F(Install, OperationsOnAMissingServiceOrStoreGiveTheirLines) {
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(WIDE("x"))};
  // got is filled while the table is being initialised, so the calls run there, in the order of
  // the rows; the loops afterwards only compare.
  struct Case {
    const char* what;
    Captured got;
    DWORD rc;
    std::string out;
  };
  // Nothing has been installed in this test, so the service calls stop at OpenService and the
  // event source has no key to delete.
  const Case cases[] = {
      {"uninstall", Capture([] { return UninstallService(); }), ERROR_SERVICE_DOES_NOT_EXIST,
       FailureLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST)},
      {"configure", Capture([&] { return SetServiceConfig(SERVICE_CONFIG_DESCRIPTION, &description); }),
       ERROR_SERVICE_DOES_NOT_EXIST, FailureLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST)},
      {"remove a missing event source", Capture([] { return UninstallEventSource(WIDE("ZOLTEventloggerV1")); }),
       ERROR_FILE_NOT_FOUND, FailureLine("RegDeleteKey", ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.rc, c.rc) << c.what;
    EXPECT_EQ(c.got.out, c.out) << c.what;
  }

  // A platform root that cannot be created: the first call that needs it fails.
  std::ofstream(dir_ / "file") << "x";
  // dir_/file is an ordinary file, so no directory can be made beneath it. This has to come before
  // the second table, whose initialiser makes the calls, and after the first, which needs a
  // working root.
  ScopedEnv broken("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").string());
  // The failing call differs: installing the service stops at the service manager, installing the
  // event source at the creation of its registry key.
  const Case store[] = {
      {"install", Capture([] { return InstallService(); }), ERROR_PATH_NOT_FOUND,
       FailureLine("OpenSCManager", ERROR_PATH_NOT_FOUND)},
      {"install the event source", Capture([] { return InstallEventSource(WIDE("ZOLTEventloggerV1")); }),
       ERROR_PATH_NOT_FOUND, FailureLine("RegCreateKeyEx", ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& c : store) {
    EXPECT_EQ(c.got.rc, c.rc) << c.what;
    EXPECT_EQ(c.got.out, c.out) << c.what;
  }
}

// Follows the registry key through its life: the path, two installs, the stored values, the
// removal.
TEST_F(Install, EventSourceNamesTheProgramAsItsMessageFile) {
  EXPECT_EQ(EventSourceKeyPath(WIDE("ZOLTEventloggerV1")),
            WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZOLTEventloggerV1"));
  // The fixed part of the path, up to and including its last backslash, is 7 + 18 + 9 + 9 + 12 =
  // 55 characters.
  EXPECT_EQ(EventSourceKeyPath(WIDE("")).size(), 55u);
  // Twice: a later install writes the values into the existing key.
  for (int i = 0; i < 2; ++i) {
    Captured got = Capture([] { return InstallEventSource(WIDE("ZOLTEventloggerV1")); });
    EXPECT_EQ(got.rc, ERROR_SUCCESS);
    EXPECT_EQ(got.out, "");
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventSourceKeyPath(WIDE("ZOLTEventloggerV1")).c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  const WString self = Wide(SelfPath().string());
  DWORD type = 0;
  std::vector<BYTE> data(4096);
  // Carries the buffer's size in bytes into the query and the size of the stored value out of it.
  DWORD size = static_cast<DWORD>(data.size());
  ASSERT_EQ(RegQueryValueExW(key, WIDE("EventMessageFile"), nullptr, &type, data.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The stored size is in bytes and includes the terminating null: with two-byte units, a path of
  // 20 units takes 42. The next check relies on that null, as it reads the string up to it.
  EXPECT_EQ(size, (self.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(WString(reinterpret_cast<const WCHAR*>(data.data())), self);
  DWORD types = 0;
  // Set again because the previous query left the path's length in it, which would overstate the
  // room in this DWORD.
  size = sizeof types;
  ASSERT_EQ(RegQueryValueExW(key, WIDE("TypesSupported"), nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);

  Captured removed = Capture([] { return UninstallEventSource(WIDE("ZOLTEventloggerV1")); });
  EXPECT_EQ(removed.rc, ERROR_SUCCESS);
  EXPECT_EQ(removed.out, "");
  // Opening the key must now fail with "file not found", which shows that the key itself is gone
  // and not just its values.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventSourceKeyPath(WIDE("ZOLTEventloggerV1")).c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// The output is compared whole, so a "Stopping" line for a service that is not running would fail.
TEST_F(Install, UninstallOfAStoppedServiceOnlyRemovesIt) {
  ASSERT_EQ(Capture([] { return InstallService(); }).rc, ERROR_SUCCESS);
  Captured got = Capture([] { return UninstallService(); });
  EXPECT_EQ(got.rc, ERROR_SUCCESS);
  EXPECT_EQ(got.out, "ZOLTEventloggerV1 is removed.\n");
  EXPECT_EQ(OpenServiceW(manager_, SERVICE_NAME, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// h stays open across the removal, so the final state can still be queried through it, while
// opening the service by name already fails.
TEST_F(Install, UninstallOfARunningServiceStopsItFirst) {
  ASSERT_EQ(Capture([] { return InstallService(); }).rc, ERROR_SUCCESS);
  SC_HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  // Its stop takes 1.5 s, so at least one dot follows the first.
  ASSERT_TRUE(StartSelf(h, "slowstop"));
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  Captured got = Capture([] { return UninstallService(); });
  EXPECT_EQ(got.rc, ERROR_SUCCESS);
  // The number of dots depends on timing, so a pattern is used: one dot, then at least one more.
  // "Stopping ZOLTEventloggerV1." with a single dot does not match.
  EXPECT_TRUE(std::regex_match(got.out, std::regex("Stopping ZOLTEventloggerV1\\.\\.+\n"
                                                   "ZOLTEventloggerV1 is stopped\\.\n"
                                                   "ZOLTEventloggerV1 is removed\\.\n")))
      << got.out;
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED);
  EXPECT_NE(ReadFile(LogPath()).find("dispatcher returned 1 0"), std::string::npos);
  EXPECT_EQ(OpenServiceW(manager_, SERVICE_NAME, SERVICE_QUERY_STATUS), nullptr);
}

// A failed stop is reported on the console but does not end the uninstall: the delete still goes
// ahead, and its success is the result code.
TEST_F(Install, UninstallOfAServiceThatFailsToStopStillDeletesIt) {
  ASSERT_EQ(Capture([] { return InstallService(); }).rc, ERROR_SUCCESS);
  SC_HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(StartSelf(h, "stopcode"));
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  Captured got = Capture([] { return UninstallService(); });
  EXPECT_EQ(got.rc, ERROR_SUCCESS);
  EXPECT_EQ(got.out,
            "Stopping ZOLTEventloggerV1.\n"
            "ZOLTEventloggerV1 failed to stop.\n"
            "ZOLTEventloggerV1 is removed.\n");
  // Marked for delete: it goes once it has stopped.
  SERVICE_STATUS st{};
  // The service is still running after the uninstall, so the test sends another stop through the
  // handle it opened earlier.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The entry disappears some time after the stop, so it is waited for. Its directory carries the
  // service name in lower case.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(root_ / "services" / "zolteventloggerv1"); }));
}

// Checks the quoting from end to end: a copy registers itself, the stored path is compared, and
// the process started from it must be that same copy.
TEST_F(Install, AProgramPathWithBlanksNamesExactlyThatFile) {
  // A copy of this program in a directory with blanks installs itself.
  const fs::path dir = dir_ / "zolt event logger" / "bin";
  fs::create_directories(dir);
  const fs::path copy = dir / "zolt eventlogger";
  // A real copy and not a link, because /proc/<pid>/exe shows the file a link leads to, which
  // would be the original program.
  fs::copy_file(SelfPath(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  // The filter selects the one helper test at the end of the file, and the second variable is
  // needed because that test is disabled. Its ASSERT makes the exit code non-zero if the install
  // fails.
  ProgramResult installed =
      RunProgram({copy.string()}, {"GTEST_FILTER=SvcInstallHelper.DISABLED_Install", "GTEST_ALSO_RUN_DISABLED_TESTS=1"},
                 dir_ / "install.out");
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_NE(installed.output.find("ZOLTEventloggerV1 is installed.\n"), std::string::npos);
  // Without the quotes the command line could be split at the first blank and name a program
  // ending in "zolt".
  EXPECT_EQ(Config().binaryPath, WIDE("\"") + Wide(copy.string()) + WIDE("\""));

  SC_HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(StartSelf(h, "normal"));
  ASSERT_TRUE(ReachesState(h, SERVICE_RUNNING));
  // Read while the service runs: the /proc entry used next exists only as long as the process
  // does.
  const DWORD pid = Query(h).dwProcessId;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), copy);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(ReachesState(h, SERVICE_STOPPED));
}

}  // namespace

// Not a test in its own right but the entry point for the copied program above. The DISABLED_
// prefix keeps it out of ordinary runs, where it would install a service without the Install
// fixture around it. Its name is repeated in the GTEST_FILTER string, so the two must change
// together.
TEST(SvcInstallHelper, DISABLED_Install) { ASSERT_EQ(InstallService(), ERROR_SUCCESS); }
