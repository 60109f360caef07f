// The diagnostic log on a file system that fills up: its folder on a small
// tmpfs, in a private mount namespace of the test program (so it needs root;
// skipped, saying why, where the namespace cannot be made). A failure to
// write is said once as an event, and so is the first write that works again.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"
#include "tests/support/platform_root.h"

namespace {

namespace fs = std::filesystem;

class DiagLogFolderFull : public TempPlatformRootTest {
 protected:
  void SetUp() override {
    TempPlatformRootTest::SetUp();
    DropAllLoggers();
    folder_ = dir_ / "log";
    fs::create_directories(folder_);
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "no tmpfs of our own: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    DropAllLoggers();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    TempPlatformRootTest::TearDown();
  }

  // Fills the tmpfs but for the few bytes it keeps for itself.
  void Fill() {
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  void MakeRoom() { fs::remove(folder_ / "filler"); }

  // The service's generic events (1 information, 2 warning) so far.
  static std::vector<eventlog::EventRecord> Events() {
    eventlog::EventQuery query;
    query.eventIds = {MSG_INFO_GENERIC, MSG_WARN_GENERIC};
    std::vector<eventlog::EventRecord> events;
    std::string error;
    EXPECT_NE(eventlog::ReadEvents(query, events, error), eventlog::ReadStatus::Failed) << error;
    return events;
  }

  static void LogLines(const std::string& what, int count) {
    for (int i = 0; i < count; ++i) LogInfo(what + " " + std::to_string(i) + " " + std::string(200, 'x'));
    FlushLog();
  }

  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(DiagLogFolderFull, TheFailureAndTheRecoveryAreEachOneEvent) {
  const fs::path file = folder_ / "diag.txt";
  CreateLogger(Utf8ToWide((folder_ / "diag").string()), 8192, 1024 * 1024, 1, 0);
  LogLines("before", 1);
  Fill();

  // Polls on the full disk: lines are lost, and it is said once.
  for (int poll = 0; poll < 4; ++poll) LogLines("lost", 200);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, MSG_WARN_GENERIC);
  EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
  ASSERT_EQ(events[0].strings.size(), 1u);
  const std::string& failure = events[0].strings[0];
  EXPECT_NE(failure.find("The diagnostic log " + file.string() + " cannot be written"), std::string::npos) << failure;
  EXPECT_NE(failure.find(std::strerror(ENOSPC)), std::string::npos) << failure;
  EXPECT_EQ(failure.find("[zolt-"), std::string::npos) << "the library's place of the line: " << failure;

  // Room again: the next poll's lines reach the file, and that is said once.
  MakeRoom();
  LogLines("after", 3);
  LogLines("later", 3);
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].eventId, MSG_INFO_GENERIC);
  ASSERT_EQ(events[1].strings.size(), 1u);
  EXPECT_NE(events[1].strings[0].find("The diagnostic log " + file.string() + " can be written again"),
            std::string::npos)
      << events[1].strings[0];
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] after 2 "), std::string::npos);
  EXPECT_NE(text.find("] later 2 "), std::string::npos);

  // A second run of failures is told again.
  Fill();
  LogLines("lost again", 200);
  LogLines("lost again", 200);
  events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].eventId, MSG_WARN_GENERIC);
}

}  // namespace
