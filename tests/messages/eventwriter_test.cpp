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

#include "tests/support/environment.h"
#include "tests/support/platform_root.h"

#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/text/codepage.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The event log is the system's Application log there: the tests write to it
// but read nothing back.
constexpr const char* READS_THE_EVENT_LOG = "reads the event log back, which the tests on Windows do not";
#endif

// Runs the event writers against an event store and reads the records back, then tests on their
// own the functions that cut and convert insertion strings. The read-back tests compare absolute
// record counts, so they need a store that is empty when they start. The writers are held to the
// result of CutInsertionString, whose own rules are checked directly, and the narrow conversion is
// held to a slower reference built from the same function. The store's place and the code page
// come from the environment, so both must be set before the calls that depend on them.
class EventWriters : public TempPlatformRootTest {
 protected:
  // The read status and the error text are dropped, so a failed read shows up only as a wrong
  // number of events in the caller.
  static std::vector<eventlog::EventRecord> Stored() {
    std::vector<eventlog::EventRecord> out;
    std::string error;
    eventlog::ReadEvents({}, out, error);
    return out;
  }
};

TEST_F(EventWriters, EachWriterWritesOneEventAndReleasesItsSource) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG << "; the source count is the stand-in's";
#else
  struct Case {
    std::function<void()> write;
    WORD type;
    DWORD id;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {[] { ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("host:22")); },
       EVENTLOG_ERROR_TYPE,
       MSG_CONNECT_ERROR,
       {"host:22"}},
      {[] { ReportErrorEvent(MSG_COMMAND_ERROR, WIDE("readlog -a"), WIDE("")); },
       EVENTLOG_ERROR_TYPE,
       MSG_COMMAND_ERROR,
       {"readlog -a", ""}},
      {[] { ReportInfoEvent(MSG_SERVICE_STARTED, WIDE("ZOLTEventloggerV1")); },
       EVENTLOG_INFORMATION_TYPE,
       MSG_SERVICE_STARTED,
       {"ZOLTEventloggerV1"}},
      {[] {
         // The handle lives inside the lambda, so its destructor has run by the time the loop
         // checks that no source is open.
         CEventSourceHandle source;
         EXPECT_TRUE(ReportEventOnSource(source.Get(), EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, WIDE("\u65e5")));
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
    // An ASSERT, because events.back() below is undefined on an empty vector. The count grows by
    // one per case, which also catches a writer that stores its event twice.
    ASSERT_EQ(events.size(), ++n);
    const auto& e = events.back();
    EXPECT_EQ(e.source, "ZOLTEventloggerV1");
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.eventId, c.id);
    EXPECT_EQ(e.category, 0);
    // The command case passes an empty second text, which must be stored as an empty string.
    // Dropping it would leave the message's %2 without an insert.
    EXPECT_EQ(e.strings, c.strings);
    EXPECT_TRUE(e.userSid.empty());
    EXPECT_TRUE(e.data.empty());
  }
#endif
}

TEST_F(EventWriters, AFailedRegistrationIsNotReported) {
#ifdef _WIN32
  GTEST_SKIP() << "a store that cannot be opened, under $ZOLT_PLATFORM_ROOT, is the Linux stand-in's";
#else
  // Puts a regular file where the store's path needs a directory. The root is then set to a path
  // below that file, so it cannot be created and registering a source fails.
  std::ofstream(dir_ / "file") << "x";
  ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").c_str(), 1);
  EXPECT_NO_THROW(ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("a")));
  EXPECT_NO_THROW(ReportErrorEvent(MSG_CONNECT_ERROR, WIDE("a"), WIDE("b")));
  EXPECT_NO_THROW(ReportInfoEvent(MSG_SERVICE_STARTED, WIDE("a")));
  CEventSourceHandle source;
  EXPECT_EQ(source.Get(), nullptr);
  // A null source is a valid argument here: the call reports failure by returning false instead of
  // crashing.
  EXPECT_FALSE(ReportEventOnSource(source.Get(), EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, WIDE("x")));
  EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
#endif
}

TEST_F(EventWriters, LongInsertionStringsAreCutVisiblyToTheStoredLength) {
  const WString mark = INSERTION_STRING_CUT_MARK;
  const std::size_t max = MAX_INSERTION_STRING_UNITS;
  struct Case {
    const char* name;
    WString text;
    std::size_t kept;  // units of the text kept; SIZE_MAX: all, no mark
  };
  // The filler ends one unit before the cut, so the pair's first half is the last unit that would
  // be kept and its second half the first one lost. The whole pair has to go, which is why this
  // case keeps one unit less. The ten trailing units push the text over the limit only while the
  // mark is at most ten units long.
  WString pairAtCut(max - mark.size() - 1, WIDE('a'));
  pairAtCut += WIDE("\U0001F600");  // a surrogate pair across the cut
  pairAtCut += WString(10, WIDE('b'));
  const Case cases[] = {
      {"fits exactly", WString(max, WIDE('x')), SIZE_MAX},
      {"one unit over", WString(max + 1, WIDE('x')), max - mark.size()},
      {"far over", WString(200000, WIDE('x')), max - mark.size()},
      {"pair at the cut", pairAtCut, max - mark.size() - 1},
  };
  for (const auto& c : cases) {
    const WString cut = CutInsertionString(c.text);
    if (c.kept == SIZE_MAX) {
      EXPECT_EQ(cut, c.text) << c.name;
      continue;
    }
    // At most, not exactly, the limit: when a pair is dropped at the cut, the result is one unit
    // shorter than max.
    EXPECT_LE(cut.size(), max) << c.name;
    EXPECT_EQ(cut.substr(0, c.kept), c.text.substr(0, c.kept)) << c.name;
    EXPECT_EQ(cut.substr(c.kept), mark) << c.name;
  }
}

TEST_F(EventWriters, EveryWriterHandsOnTheCutForm) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  // This and the batch below are two separate ways into the store, and each has to apply the cut.
  // The length of 40000 only serves the test while it is above MAX_INSERTION_STRING_UNITS.
  ReportErrorEvent(0xC0000898u, WString(40000, WIDE('y')), WIDE("short"));
  CEventSourceHandle source;
  std::int64_t last = 0;
  ASSERT_EQ(ReportEventBatch(source.Get(),
                             {{EVENTLOG_INFORMATION_TYPE, 0x40000064u, {WString(40000, WIDE('z'))}, "raw"}}, last),
            0u);
  std::vector<eventlog::EventRecord> events;
  std::string error;
  ASSERT_EQ(eventlog::ReadEvents({}, events, error), eventlog::ReadStatus::Ok) << error;
  ASSERT_EQ(events.size(), 2u);
  // The expected value comes from CutInsertionString itself, so this shows only that the writer
  // used it; whether the cut is right is settled by the test before.
  EXPECT_EQ(Utf8ToWide(events[0].strings.at(0)), CutInsertionString(WString(40000, WIDE('y'))));
  EXPECT_EQ(events[0].strings.at(1), "short");
  EXPECT_EQ(Utf8ToWide(events[1].strings.at(0)), CutInsertionString(WString(40000, WIDE('z'))));
  EXPECT_EQ(events[1].recordNumber, last);
  EXPECT_EQ(std::string(events[1].data.begin(), events[1].data.end()), "raw");
}

// The stored form of a narrow text, fast path or not, is what the conversion
// through UTF-16 gives: the text up to its first NUL, in UTF-16, cut, in UTF-8.
using StoredStrings = TextEnvironmentTest;

// The NUL is looked for first, so whatever follows it cannot count towards the limit. Without a
// NUL, find returns npos and substr keeps the whole text. ToWide reads the current code page, so
// UseCodePage has to come before this call.
std::string ReferenceStored(const std::string& text) {
  return WideToUtf8(CutInsertionString(ToWide(text.substr(0, text.find('\0')))));
}

TEST_F(StoredStrings, NarrowTextsAreStoredAsTheirConversionThroughUtf16) {
#ifdef _WIN32
  GTEST_SKIP() << "the code page is the system's on Windows, not chosen by ZOLT_ANSI_CODEPAGE";
#endif
  const std::size_t max = MAX_INSERTION_STRING_UNITS;
  const std::size_t markUnits = WString(INSERTION_STRING_CUT_MARK).size();
  const std::string mark = WideToUtf8(INSERTION_STRING_CUT_MARK);
  const std::string han = "\xE6\x97\xA5";        // U+65E5: 3 bytes, 1 unit
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: 4 bytes, 2 units
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Whether the stored form ends with the cut mark in every code page, or (for
  // multi-byte texts, whose length in units depends on it) in UTF-8.
  enum class Cut { No, Yes, InUtf8, NotInUtf8 };
  struct Case {
    const char* name;
    std::string text;
    Cut cut;
  };
  // The limit counts UTF-16 units, not bytes. An invalid byte becomes one replacement unit that
  // takes three bytes in UTF-8, so max - 1 letters and a 0xFF still fit although the stored form
  // is longer than max bytes. Texts with a NUL inside give their length explicitly, since the
  // constructor from a plain literal would stop at the NUL.
  const Case cases[] = {
      {"ASCII", "E,s,src,2024/01/02 10:00:00,1,0x10,fan ok", Cut::No},
      {"empty", "", Cut::No},
      {"multi-byte", "caf\xC3\xA9 " + han + " " + emoji, Cut::No},
      {"invalid bytes", "a\x80z\xFF\xFE", Cut::No},
      {"sequence cut off at the end", "abc\xE6\x97", Cut::No},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF\xC1\xBF", Cut::No},
      {"a surrogate's encoding", "x\xED\xA0\x80y\xED\xBF\xBF", Cut::No},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", Cut::No},
      {"NUL in the middle", std::string("ab\0c\x80", 5), Cut::No},
      {"NUL first", std::string("\0abc", 4), Cut::No},
      {"exactly the limit", std::string(max, 'x'), Cut::No},
      {"one byte over", std::string(max + 1, 'x'), Cut::Yes},
      {"the limit with an invalid byte last", std::string(max - 1, 'x') + "\xFF", Cut::No},
      {"the limit, then a NUL and more", std::string(max, 'x') + std::string("\0tail", 5), Cut::No},
      {"long multi-byte within the limit of units", repeat(han, max), Cut::NotInUtf8},
      {"long multi-byte one unit over", repeat(han, max + 1), Cut::InUtf8},
      {"pairs over the limit", repeat(emoji, max / 2 + 1), Cut::InUtf8},
      {"a pair across the cut", std::string(max - markUnits - 1, 'a') + emoji + std::string(10, 'b'), Cut::InUtf8},
      {"over the limit with an invalid byte", std::string(max, 'x') + "\x80", Cut::Yes},
  };
  struct CodePage {
    const char* name;
    bool utf8;  // what the caller passes as utf8CodePage
  };
  // UTF-8 appears with the flag both on and off, because the fast path and the general one must
  // give the same bytes. The flag is not set for the other code pages, where it would be untrue.
  const CodePage codePages[] = {{"", true}, {"UTF-8", true}, {"UTF-8", false}, {"ISO-8859-1", false}, {"CP932", false}};
  for (const auto& cp : codePages) {
    UseCodePage(cp.name);
    // Confirms that the override took effect; otherwise the cases would run in another code page
    // than the one named in the trace.
    ASSERT_EQ(IsUtf8CodePage(CP_THREAD_ACP), std::string(cp.name).empty() || std::string(cp.name) == "UTF-8");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cp.name) + (cp.utf8 ? " (fast)" : "") + ": " + c.name);
      const std::string expected = ReferenceStored(c.text);
      // Starts with old content to show that the call replaces the string rather than appending to
      // it, even when the result is empty.
      std::string out = "left over";
      StoredInsertionString(c.text, cp.utf8, out);
      EXPECT_EQ(out, expected);
      EXPECT_LE(Utf8ToWide(out).size(), max);
      const bool cut = out.ends_with(mark);
      if (c.cut == Cut::No || c.cut == Cut::Yes) {
        EXPECT_EQ(cut, c.cut == Cut::Yes);
      } else if (IsUtf8CodePage(CP_THREAD_ACP)) {
        EXPECT_EQ(cut, c.cut == Cut::InUtf8);
      }
    }
  }
  // The reference itself, in the UTF-8 code page, for a few of them.
  UseCodePage("");
  // Checks the reference against literal results, since the loop above would also pass if both
  // sides shared the same mistake.
  EXPECT_EQ(ReferenceStored("a\x80z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ReferenceStored(std::string("ab\0c", 4)), "ab");
  EXPECT_EQ(ReferenceStored(std::string(max + 1, 'x')), std::string(max - markUnits, 'x') + mark);
}

TEST_F(StoredStrings, WideTextsEndAtTheirFirstNulAndAreCut) {
  const std::size_t max = MAX_INSERTION_STRING_UNITS;
  struct Case {
    const char* name;
    WString text;
    WString stored;  // before the conversion to UTF-8
  };
  // The explicit lengths keep the embedded NULs. In the limit case the text is longer than max,
  // but the part before its NUL is exactly max units, so no mark may appear: the NUL ends the text
  // before its length is judged.
  const Case cases[] = {
      {"plain", WIDE("host:22 \u65e5 \U0001F600"), WIDE("host:22 \u65e5 \U0001F600")},
      {"NUL in the middle", WString(WIDE("ab\0cd"), 5), WIDE("ab")},
      {"the limit, then a NUL and more", WString(max, WIDE('x')) + WString(WIDE("\0tail"), 5), WString(max, WIDE('x'))},
      {"over the limit", WString(max + 1, WIDE('x')), CutInsertionString(WString(max + 1, WIDE('x')))},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredInsertionString(c.text), WideToUtf8(c.stored)) << c.name;
}

}  // namespace
