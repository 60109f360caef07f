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

#include "messages/convert.h"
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

TEST_F(EventWriters, LongInsertionStringsAreCutVisiblyToTheStoredLength) {
  const WString mark = INSERTION_STRING_CUT_MARK;
  const std::size_t max = MAX_INSERTION_STRING_UNITS;
  struct Case {
    const char* name;
    WString text;
    std::size_t kept;  // units of the text kept; SIZE_MAX: all, no mark
  };
  WString pairAtCut(max - mark.size() - 1, u'a');
  pairAtCut += u"\U0001F600";  // a surrogate pair across the cut
  pairAtCut += WString(10, u'b');
  const Case cases[] = {
      {"fits exactly", WString(max, u'x'), SIZE_MAX},
      {"one unit over", WString(max + 1, u'x'), max - mark.size()},
      {"far over", WString(200000, u'x'), max - mark.size()},
      {"pair at the cut", pairAtCut, max - mark.size() - 1},
  };
  for (const auto& c : cases) {
    const WString cut = CutInsertionString(c.text);
    if (c.kept == SIZE_MAX) {
      EXPECT_EQ(cut, c.text) << c.name;
      continue;
    }
    EXPECT_LE(cut.size(), max) << c.name;
    EXPECT_EQ(cut.substr(0, c.kept), c.text.substr(0, c.kept)) << c.name;
    EXPECT_EQ(cut.substr(c.kept), mark) << c.name;
  }
  // Every writer hands on the cut form.
  ReportErrorEvent(0xC0000898u, WString(40000, u'y'), u"short");
  CEventSourceHandle source;
  std::int64_t last = 0;
  ASSERT_EQ(
      ReportEventBatch(source.Get(), {{EVENTLOG_INFORMATION_TYPE, 0x40000064u, {WString(40000, u'z')}, "raw"}}, last),
      0u);
  std::vector<eventlog::EventRecord> events;
  std::string error;
  ASSERT_EQ(eventlog::ReadEvents({}, events, error), eventlog::ReadStatus::Ok) << error;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Utf8ToWide(events[0].strings.at(0)), CutInsertionString(WString(40000, u'y')));
  EXPECT_EQ(events[0].strings.at(1), "short");
  EXPECT_EQ(Utf8ToWide(events[1].strings.at(0)), CutInsertionString(WString(40000, u'z')));
  EXPECT_EQ(events[1].recordNumber, last);
  EXPECT_EQ(std::string(events[1].data.begin(), events[1].data.end()), "raw");
}

}  // namespace
