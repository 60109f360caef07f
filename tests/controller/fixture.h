// A temporary platform root (for the event store) and a diagnostic log in it,
// for the tests of the controller commands.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/eventlog/eventlog.h"
#include "tests/support/platform_root.h"

class ControllerFixture : public TempPlatformRootTest {
 protected:
  // The base runs first because the log is placed in dir_. LC_ALL and LC_MESSAGES are removed
  // since either would override LANG, and the tests would then depend on the caller's locale.
  void SetUp() override {
    TempPlatformRootTest::SetUp();
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("ZOLT_ANSI_CODEPAGE");
    logBase_ = (dir_ / "diag").string();
    CreateLogger(Utf8ToWide(logBase_), 8192, 10 * 1024 * 1024, 1, 0);
  }
  // Loggers go before the base tears down the directory that holds their file.
  void TearDown() override {
    DropAllLoggers();
    TempPlatformRootTest::TearDown();
  }

  static std::vector<eventlog::EventRecord> Events() {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    eventlog::ReadEvents({}, out, error);
    return out;
  }

  // The diagnostic log so far.
  std::string Log() const {
    // Without the flush, messages still buffered would be missing from the text read back.
    FlushLog();
    std::ifstream in(logBase_ + ".txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string logBase_;
};
