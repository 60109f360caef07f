// A fixture for the tests that register and start services: a fresh platform
// root (DIR/root, root_) with the service manager opened on it, services
// registered through it closed afterwards and any process they left killed.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/scm/service_control.h"
#include "tests/support/files.h"
#include "tests/support/platform_root.h"

class ServiceManagerTest : public TempPlatformRootTest {
 protected:
  void SetUp() override {
    TempPlatformRootTest::SetUp();
    root_ = dir_ / "root";
    // Not hosted by zolt-sc or systemd, whatever the test runner was.
    ::unsetenv("ZOLT_SCM_SERVICE");
    ::unsetenv("NOTIFY_SOCKET");
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // No test leaves a service process behind, nor a host that would restart one.
    for (SC_HANDLE h : opened_) {
      scm::ServiceConfig config;
      if (scm::QueryConfig(h, config) == ERROR_SUCCESS) {
        if (const DWORD host = scm::HostProcessId(config.name.c_str()); host != 0) {
          ::kill(static_cast<pid_t>(host), SIGKILL);
          testsupport::WaitUntil([&] { return scm::HostProcessId(config.name.c_str()) == 0; },
                                 std::chrono::seconds(10));
        }
      }
      SERVICE_STATUS_PROCESS s{};
      DWORD needed = 0;
      if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) &&
          s.dwProcessId != 0) {
        ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
      }
      CloseServiceHandle(h);
    }
    opened_.clear();
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    manager_ = nullptr;
    TempPlatformRootTest::TearDown();
  }

  // Registers binaryPath (a command line) under name, demand start.
  SC_HANDLE Register(const WString& binaryPath, const WCHAR* name) {
    SC_HANDLE h =
        CreateServiceW(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(h, nullptr) << GetLastError();
    if (h != nullptr) opened_.push_back(h);
    return h;
  }
  // This test program, quoted, as the service's binary.
  SC_HANDLE RegisterSelf(const WCHAR* name) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    WString path = WIDE("\"");
    for (char c : self.string()) path += static_cast<WCHAR>(static_cast<unsigned char>(c));
    return Register(path + WIDE("\""), name);
  }

  std::filesystem::path root_;
  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> opened_;
};
