// Events and work items: waits with and without a time limit, manual and
// automatic reset, handles that are not (or no longer) events.
#include "platform/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct EventCloser {
  HANDLE h;
  ~EventCloser() {
    if (h != nullptr) CloseHandle(h);
  }
};

TEST(Events, ManualResetStaysSignalledUntilReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EventCloser closer{e};
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  // Every wait sees it, not just the first.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWait) {
  HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  EventCloser closer{e};
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, WaitTimesOutAfterTheLimit) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EventCloser closer{e};
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Events, WorkItemRunsOnItsOwnThreadAndWakesAnInfiniteWait) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EventCloser closer{e};
  struct Context {
    HANDLE event;
    std::thread::id ranOn;
  } context{e, {}};
  auto work = [](LPVOID p) -> DWORD {
    auto* c = static_cast<Context*>(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the caller is waiting by now
    c->ranOn = std::this_thread::get_id();
    SetEvent(c->event);
    return 0;
  };
  ASSERT_TRUE(QueueUserWorkItem(work, &context, WT_EXECUTELONGFUNCTION));
  ASSERT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(context.ranOn, std::this_thread::get_id());
}

TEST(Events, HandlesThatAreNotOpenEventsAreRefused) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);

  // Named events would be shared between processes, which is not offered.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, WIDE("Global\\x")), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(QueueUserWorkItem(nullptr, nullptr, WT_EXECUTELONGFUNCTION));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Events, CloseDuringAWaitLeavesTheWaiterSafe) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(e, 200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(CloseHandle(e));
  waiter.join();
  // Usually the close came during the wait (which then runs out); a waiter that
  // started late finds the handle closed. Either way nothing was freed under it.
  EXPECT_TRUE(result.load() == WAIT_TIMEOUT || result.load() == WAIT_FAILED) << result.load();
}

}  // namespace
