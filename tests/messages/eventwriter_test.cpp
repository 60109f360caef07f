// The event writers: what each one writes, that none leaves a source
// registered, and that a failed registration goes unnoticed by the caller.
#include "messages/eventwriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/platform_root.h"

#include "messages/ids.h"

namespace fs = std::filesystem;

namespace {

class EventWriters : public TempPlatformRootTest {
 protected:
  static std::vector<eventlog::EventRecord> Stored() {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    eventlog::ReadEvents({}, out, error);
    return out;
  }
};

TEST_F(EventWriters, EachWriterWritesOneEventAndReleasesItsSource) {
  struct Case {
    std::function<void()> write;
    WORD type;
    DWORD id;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {[] { ReportErrorEvent(MSG_CONNECT_ERROR, u"host:22"); }, EVENTLOG_ERROR_TYPE, MSG_CONNECT_ERROR, {"host:22"}},
      {[] { ReportErrorEvent(MSG_COMMAND_ERROR, u"readlog -a", u""); },
       EVENTLOG_ERROR_TYPE,
       MSG_COMMAND_ERROR,
       {"readlog -a", ""}},
      {[] { ReportInfoEvent(MSG_SERVICE_STARTED, u"ZOLTEventloggerV1"); },
       EVENTLOG_INFORMATION_TYPE,
       MSG_SERVICE_STARTED,
       {"ZOLTEventloggerV1"}},
      {[] {
         CEventSourceHandle source;
         EXPECT_TRUE(ReportEventOnSource(source.Get(), EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, u"\u65e5"));
       },
       EVENTLOG_WARNING_TYPE,
       MSG_RECORD_WARNING,
       {"\xE6\x97\xA5"}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    c.write();
    EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
    auto events = Stored();
    ASSERT_EQ(events.size(), ++n);
    const auto& e = events.back();
    EXPECT_EQ(e.source, "ZOLTEventloggerV1");
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.eventId, c.id);
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.strings, c.strings);
    EXPECT_TRUE(e.userSid.empty());
    EXPECT_TRUE(e.data.empty());
  }
}

TEST_F(EventWriters, AFailedRegistrationIsNotReported) {
  std::ofstream(dir_ / "file") << "x";
  ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").c_str(), 1);
  EXPECT_NO_THROW(ReportErrorEvent(MSG_CONNECT_ERROR, u"a"));
  EXPECT_NO_THROW(ReportErrorEvent(MSG_CONNECT_ERROR, u"a", u"b"));
  EXPECT_NO_THROW(ReportInfoEvent(MSG_SERVICE_STARTED, u"a"));
  CEventSourceHandle source;
  EXPECT_EQ(source.Get(), nullptr);
  EXPECT_FALSE(ReportEventOnSource(source.Get(), EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, u"x"));
  EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
}

}  // namespace
