// The EVENTLOGRECORD buffers ReadEventLogW returns: their layout, the text in
// them, damaged ones, and an EventQuery answered over a reader that serves an
// encoded log as Windows does (whole records as fit, a too small buffer, the
// end, a log cleared while it is read).
#include "platform/eventlog/eventlog_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using eventlog::EventQuery;
using eventlog::EventRecord;
using eventlog::ReadStatus;
namespace rec = eventlog::records;

// The source name the reading tests filter on. Near misses of it, one with an extra character and
// one differing in case, stand in a test log to show that the match is exact.
constexpr const char* OURS = "ZOLTEventloggerV1";
// The three ids RecordEventsOf asks for. Their top two bits carry the severity: 3 in 0xC000012C
// for an error, 2 in 0x800000C8 for a warning, 1 in 0x40000064 for information.
constexpr DWORD MSG_RECORD_ERROR = 0xC000012Cu;
constexpr DWORD MSG_RECORD_WARNING = 0x800000C8u;
constexpr DWORD MSG_RECORD_INFO = 0x40000064u;
// An id outside the three above, so a query for record events must leave it out even when the
// source matches.
constexpr DWORD OTHER_ID = 0x40000001u;
// UTF-8 spelt out, so that no compiler's source character set matters.
constexpr const char* JAPANESE = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three kanji
// Lies outside the 16-bit range, so in UTF-16 it takes two units, a surrogate pair, and in UTF-8
// four bytes.
constexpr const char* GRINNING = "\xF0\x9F\x98\x80";                      // U+1F600
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";                       // U+FFFD

// Flattens a record into one line, so that a mismatch prints both records whole. Strings are
// bracketed one by one, which keeps {"a", ""} apart from {"a"}: "[a][]" against "[a]".
std::string Describe(const EventRecord& r) {
  std::ostringstream s;
  s << "#" << r.recordNumber << " t=" << r.timeGenerated << " us=" << r.timeGeneratedUs << " log=" << r.logName
    << " src=[" << r.source << "] type=" << r.type << " cat=" << r.category << " id=" << r.eventId << " pc=["
    << r.computerName << "] sid=";
  // Bytes go through int because the stream would otherwise print them as characters.
  for (auto b : r.userSid) s << static_cast<int>(b) << ',';
  s << " strings=";
  for (const auto& str : r.strings) s << '[' << str << ']';
  s << " data=";
  for (auto b : r.data) s << static_cast<int>(b) << ',';
  return s.str();
}

// Builds a record whose time follows from its number, 5 giving 1700000005, so that records mixed
// up in a result also differ in time. Category, SID and log name keep their defaults; tests that
// need them set them afterwards.
EventRecord Event(std::int64_t number, std::string source, WORD type, DWORD id, std::vector<std::string> strings = {},
                  std::vector<std::uint8_t> data = {}) {
  EventRecord r;
  r.recordNumber = number;
  r.timeGenerated = 1700000000 + number;
  // An encoded record holds whole seconds, so the microseconds must be an exact multiple of
  // 1000000 for a record to compare equal after a round trip.
  r.timeGeneratedUs = r.timeGenerated * 1000000;
  r.source = std::move(source);
  r.type = type;
  r.eventId = id;
  r.computerName = "HOST";
  r.strings = std::move(strings);
  r.data = std::move(data);
  return r;
}

// Lays the encoded records end to end with nothing between them, as one read returns them. Each
// length is a multiple of 4, so the next record starts aligned relative to the buffer's start.
std::vector<BYTE> Pack(const std::vector<EventRecord>& records) {
  std::vector<BYTE> out;
  for (const auto& r : records) {
    const auto bytes = rec::EncodeEventLogRecord(r);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Parses from an allocation of exactly the buffer's size, so that the
// sanitizer build sees any read past its end.
bool Parse(const std::vector<BYTE>& buffer, std::vector<EventRecord>& out, std::string& error) {
  // An empty buffer still gets one byte allocated, but the span below keeps the true size of 0.
  const auto exact = std::make_unique<BYTE[]>(buffer.size() + (buffer.empty() ? 1 : 0));
  std::copy(buffer.begin(), buffer.end(), exact.get());
  return rec::ParseEventLogRecords(std::span<const BYTE>(exact.get(), buffer.size()), out, error);
}

// For buffers that must parse. A failure here is recorded without ending the test, and what was
// parsed is returned, so callers assert the size before they index the result.
std::vector<EventRecord> ParseOk(const std::vector<BYTE>& buffer) {
  std::vector<EventRecord> out;
  std::string error;
  EXPECT_TRUE(Parse(buffer, out, error)) << error;
  return out;
}

// Little-endian pieces, written from the documented layout apart from the
// encoder so that the two cannot share a mistake.
void Le16(std::vector<BYTE>& out, std::uint32_t v) {
  // Low byte first; bits above the lower 16 are dropped, which lets Le32 and the callers pass
  // wider values.
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}
// The low half goes first, so 0x01020304 becomes the bytes 04 03 02 01.
void Le32(std::vector<BYTE>& out, std::uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}
// Writes raw UTF-16 units without a terminator, so a test can place unpaired surrogates, or a
// single 0 as a NUL or two bytes of padding.
void Units(std::vector<BYTE>& out, const std::vector<std::uint32_t>& units) {
  for (auto u : units) Le16(out, u);
}
// One unit a character, for ASCII text, and then a NUL: "Src" takes 8 bytes and an empty string 2.
// The offsets in the tests are counted from these sizes.
void Ascii16(std::vector<BYTE>& out, const std::string& text) {
  for (char c : text) Le16(out, static_cast<unsigned char>(c));
  Le16(out, 0);
}

// The values of the fixed part that a test chooses. Offsets count from the start of the record,
// not of the body, so the first body byte is at 56. RawRecord writes them unchecked, which leaves
// it to the test to make them agree with the body.
struct Header {
  std::uint32_t number = 1, timeGenerated = 0, timeWritten = 0, eventId = 0;
  std::uint16_t type = 0, numStrings = 0, category = 0, reservedFlags = 0;
  std::uint32_t closing = 0, stringOffset = 0, sidLength = 0, sidOffset = 0, dataLength = 0, dataOffset = 0;
};

// The fixed part, then the body (names and the rest, padded by the caller),
// then the closing length.
std::vector<BYTE> RawRecord(const Header& h, const std::vector<BYTE>& body) {
  // The fixed part is six DWORDs, four WORDs and six DWORDs: 24 + 8 + 24 = 56 bytes. The 4 are the
  // closing length, so a body of 40 bytes makes a record of 100. The body is not padded here; its
  // size must keep the total a multiple of 4.
  const auto length = static_cast<std::uint32_t>(56 + body.size() + 4);
  std::vector<BYTE> out;
  // The order of the values in these three lists is the layout itself. The damage cases below
  // patch the same positions: signature at 4, string count at 26, strings' offset at 36, SID
  // length and offset at 40 and 44, data length and offset at 48 and 52.
  for (std::uint32_t v : {length, 0x654c664cu, h.number, h.timeGenerated, h.timeWritten, h.eventId}) Le32(out, v);
  for (std::uint32_t v : {h.type, h.numStrings, h.category, h.reservedFlags}) Le16(out, v);
  for (std::uint32_t v : {h.closing, h.stringOffset, h.sidLength, h.sidOffset, h.dataLength, h.dataOffset}) {
    Le32(out, v);
  }
  out.insert(out.end(), body.begin(), body.end());
  Le32(out, length);
  return out;
}

const std::vector<std::uint8_t> LOCAL_SYSTEM_SID = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18

// Holds one byte sequence against both directions, parsing and encoding. A round trip alone would
// pass if both had the same layout wrong.
TEST(EventLogRecordFormat, AHandMadeRecordReadsAsDocumentedAndTheEncoderWritesIt) {
  // Names at 56, the SID aligned at 72, strings at 84, three bytes of data at
  // 90, three bytes of padding: 100 bytes.
  std::vector<BYTE> body;
  // The source name fills 56 to 63 and the computer name 64 to 69.
  Ascii16(body, "Src");
  Ascii16(body, "PC");
  // Two bytes of padding carry the end of the names from 70 to 72, the next multiple of 4, where
  // the SID starts.
  Units(body, {0});
  body.insert(body.end(), LOCAL_SYSTEM_SID.begin(), LOCAL_SYSTEM_SID.end());
  Ascii16(body, "a");
  Ascii16(body, "");
  body.insert(body.end(), {0xDE, 0xAD, 0xBE, 0, 0, 0});
  Header h;
  // Four different bytes, so a wrong byte order cannot go unnoticed.
  h.number = 0x01020304;
  h.timeGenerated = h.timeWritten = 1700000123;
  h.eventId = MSG_RECORD_ERROR;
  h.type = EVENTLOG_ERROR_TYPE;
  h.numStrings = 2;
  h.category = 7;
  h.stringOffset = 84;
  h.sidLength = 12;
  h.sidOffset = 72;
  h.dataLength = 3;
  h.dataOffset = 90;
  const std::vector<BYTE> bytes = RawRecord(h, body);
  ASSERT_EQ(bytes.size(), 100u);

  EventRecord expected;
  expected.recordNumber = 0x01020304;
  expected.timeGenerated = 1700000123;
  expected.timeGeneratedUs = 1700000123000000;
  expected.source = "Src";
  expected.type = EVENTLOG_ERROR_TYPE;
  expected.category = 7;
  expected.eventId = MSG_RECORD_ERROR;
  expected.computerName = "PC";
  expected.userSid = LOCAL_SYSTEM_SID;
  expected.strings = {"a", ""};
  expected.data = {0xDE, 0xAD, 0xBE};

  const auto parsed = ParseOk(bytes);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(Describe(parsed[0]), Describe(expected));
  // Comparing bytes also fixes what the parsed record does not show: the written time equals the
  // generated one, the reserved fields are 0 and the padding is zeros.
  EXPECT_EQ(rec::EncodeEventLogRecord(expected), bytes);
}

// The strings start at the odd offset 79 and the SID at 67, so units and fields have to be
// readable from unaligned positions, and none may be assumed to follow another.
TEST(EventLogRecordFormat, TheParserFollowsTheOffsetsWhateverTheOrder) {
  // Data first, an unaligned SID after it, the strings last; numbers and times
  // above 2^31 (DWORDs, not signed); the reserved fields set.
  std::vector<BYTE> body;
  Ascii16(body, "S");                                                         // 56..59
  Ascii16(body, "");                                                          // 60..61
  body.insert(body.end(), {9, 8, 7, 6, 5});                                   // data 62..66
  body.insert(body.end(), LOCAL_SYSTEM_SID.begin(), LOCAL_SYSTEM_SID.end());  // SID 67..78
  Ascii16(body, "xy");                                                        // 79..84
  body.insert(body.end(), {0, 0, 0});                                         // 85..87: 32 bytes of body
  Header h;
  h.number = 0xFFFFFFF0u;
  h.timeGenerated = 0xF0000000u;
  // Differs from the generated time, so a parser that took the wrong one of the two would be
  // caught.
  h.timeWritten = 5;
  h.eventId = 0xFFFFFFFFu;
  h.type = 0xFFFF;
  h.numStrings = 1;
  h.category = 0xFFFE;
  h.reservedFlags = 0xFFFF;
  h.closing = 0xFFFFFFFFu;
  h.stringOffset = 79;
  h.sidLength = 12;
  h.sidOffset = 67;
  h.dataLength = 5;
  h.dataOffset = 62;
  const auto parsed = ParseOk(RawRecord(h, body));
  ASSERT_EQ(parsed.size(), 1u);
  const EventRecord& r = parsed[0];
  // Read as a signed 32-bit number this would be -16.
  EXPECT_EQ(r.recordNumber, 0xFFFFFFF0ll);
  EXPECT_EQ(r.timeGenerated, 0xF0000000ll);
  // The product needs 64 bits, so the seconds must be widened before they are multiplied.
  EXPECT_EQ(r.timeGeneratedUs, 0xF0000000ll * 1000000);
  EXPECT_EQ(r.eventId, 0xFFFFFFFFu);
  EXPECT_EQ(r.type, 0xFFFF);
  EXPECT_EQ(r.category, 0xFFFE);
  EXPECT_EQ(r.source, "S");
  EXPECT_EQ(r.computerName, "");
  EXPECT_EQ(r.data, (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_EQ(r.userSid, LOCAL_SYSTEM_SID);
  EXPECT_EQ(r.strings, std::vector<std::string>{"xy"});
}

TEST(EventLogRecordFormat, Utf16TextComesOutAsUtf8WithUnpairedSurrogatesReplaced) {
  const std::string fffd = REPLACEMENT;
  // The first row walks the edges of the UTF-8 lengths: 0x7F takes one byte, 0x80 and 0x7FF two,
  // 0x800 three. The pair 0xD83D 0xDE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. In
  // 0xD800 0xD800 0xDC00 the first unit is replaced alone and the other two still form a pair, so
  // a bad unit must not swallow the one after it.
  struct Case {
    std::vector<std::uint32_t> units;  // without the NUL
    std::string utf8;
  } cases[] = {
      {{'a', 0x7F, 0x80, 0x7FF, 0x800}, "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
      {{0x65E5, 0x672C, 0x8A9E}, JAPANESE},
      {{0xFFFF}, "\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, GRINNING},
      {{0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {{0xD800, 'a'}, fffd + "a"},
      {{0xDC00}, fffd},
      {{'x', 0xD83D}, "x" + fffd},  // a high surrogate just before the NUL
      {{0xD800, 0xD800, 0xDC00}, fffd + "\xF0\x90\x80\x80"},
      {{0xDC00, 0xD800}, fffd + fffd},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> body;
    Ascii16(body, "S");
    Ascii16(body, "");
    // "S" with its NUL is 4 bytes and the empty computer name 2, so the string starts at 62.
    const auto stringOffset = static_cast<std::uint32_t>(56 + body.size());
    Units(body, c.units);
    Units(body, {0});
    // Rounds the body up to a multiple of 4 with zeros, as the record length requires: a single
    // unit gives 6 + 2 + 2 = 10 bytes, which become 12.
    body.resize((body.size() + 3) / 4 * 4);
    Header h;
    h.numStrings = 1;
    h.stringOffset = stringOffset;
    const auto parsed = ParseOk(RawRecord(h, body));
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_EQ(parsed[0].strings.size(), 1u);
    EXPECT_EQ(parsed[0].strings[0], c.utf8) << c.units.size() << " units starting " << c.units.front();
  }
}

// The records differ in what they leave out: no strings, no data, only empty strings, an empty
// computer name, a zero time. A parser that lost its place after one of them would misread the
// next.
TEST(EventLogRecordFormat, ABufferOfSeveralRecordsReadsBackWhole) {
  std::vector<EventRecord> records = {
      Event(7, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {"ZOLTDate : d\nI,x"}, {'Z', '\n'}),
      Event(8, "Other source", EVENTLOG_WARNING_TYPE, OTHER_ID),  // no strings, no data
      Event(9, OURS, EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, {"", "", ""}, {1}),
      Event(12, JAPANESE, EVENTLOG_AUDIT_FAILURE, MSG_RECORD_WARNING,
            {std::string(JAPANESE) + " " + GRINNING, GRINNING}, {1, 2}),
      Event(13, OURS, EVENTLOG_SUCCESS, MSG_RECORD_INFO, {}, {0, 0, 0, 0}),
  };
  // Gives this record alone a SID, so the names, strings and data of its neighbours must be found
  // without one.
  records[2].userSid = LOCAL_SYSTEM_SID;
  records[2].category = 3;
  records[3].computerName = JAPANESE;
  records[4].computerName = "";
  records[4].timeGenerated = records[4].timeGeneratedUs = 0;
  // Many strings, one long.
  EventRecord many = Event(14, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO);
  for (int i = 0; i < 300; ++i) many.strings.push_back(std::to_string(i));
  // In UTF-16 this string takes 80002 bytes, so the record's length and the offsets behind the
  // string no longer fit in 16 bits.
  many.strings.push_back(std::string(40000, 'L'));
  records.push_back(many);

  const auto parsed = ParseOk(Pack(records));
  ASSERT_EQ(parsed.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(Describe(parsed[i]), Describe(records[i]));

  // Appended after what out held.
  std::vector<EventRecord> out(1);
  std::string error;
  ASSERT_TRUE(Parse(Pack(records), out, error)) << error;
  EXPECT_EQ(out.size(), records.size() + 1);
  // An empty buffer is a success with no records, not an error.
  EXPECT_TRUE(ParseOk({}).empty());
}

TEST(EventLogRecordFormat, TheEncoderCutsAStringAtItsNulAndReplacesBytesThatAreNotUtf8) {
  // The first string is built with an explicit length, since a plain literal would already end at
  // the NUL. The last is a three-byte sequence cut after two bytes, and each of those bytes
  // becomes a replacement character of its own.
  const auto parsed = ParseOk(rec::EncodeEventLogRecord(
      Event(1, "S", EVENTLOG_INFORMATION_TYPE, 1, {std::string("ab\0cd", 5), "x\xFFy", "\xE6\x97"})));
  ASSERT_EQ(parsed.size(), 1u);
  const std::string fffd = REPLACEMENT;
  EXPECT_EQ(parsed[0].strings, (std::vector<std::string>{"ab", "x" + fffd + "y", fffd + fffd}));
}

// Two records: A at 0, B (a SID, two strings, data) after it; each case
// damages the buffer and names what the error must say.
struct Damage {
  const char* name;
  // Changes a fresh copy of the good buffer; b is the byte offset at which record B starts.
  std::function<void(std::vector<BYTE>& buffer, std::size_t b)> apply;
  // A piece of the error text that tells this fault from the others, so a buffer refused for
  // another reason does not pass.
  const char* says;
  bool inB = true;  // the error names B's byte offset
};

// Overwrites four bytes in place, low byte first; the position must already lie inside the buffer.
void Set32(std::vector<BYTE>& buffer, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<BYTE>(v >> (8 * i));
}
void Set16(std::vector<BYTE>& buffer, std::size_t at, std::uint32_t v) {
  buffer[at] = static_cast<BYTE>(v);
  buffer[at + 1] = static_cast<BYTE>(v >> 8);
}
// No NUL from there to the closing length.
void FillToTheEnd(std::vector<BYTE>& buffer, std::size_t from) {
  // The last four bytes stay as they are. With the closing length still right, the fault left to
  // report is the missing NUL.
  for (std::size_t i = from; i + 4 < buffer.size(); ++i) buffer[i] = 'A';
}
std::uint32_t Get32(const std::vector<BYTE>& buffer, std::size_t at) {
  // The top byte is widened to unsigned before the shift, so that a set high bit does not land in
  // the sign of an int.
  return buffer[at] | buffer[at + 1] << 8 | buffer[at + 2] << 16 | static_cast<std::uint32_t>(buffer[at + 3]) << 24;
}

TEST(EventLogRecordDamage, EachFaultFailsTheWholeBufferWithAClearError) {
  EventRecord a = Event(41, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {"first"}, {1, 2, 3, 4});
  // Its data holds a NUL unit, which must not pass for a string.
  EventRecord b = Event(42, "Src", EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, {"one", "two"}, {'d', 0, 0, 0});
  b.userSid = LOCAL_SYSTEM_SID;
  const std::vector<BYTE> good = Pack({a, b});
  // A comes first, so its encoded size is the offset at which B starts.
  const std::size_t bAt = rec::EncodeEventLogRecord(a).size();
  const std::size_t bLength = good.size() - bAt;
  // B's computer name: after "Src" and its NUL.
  const std::size_t bComputer = bAt + 56 + 8;

  // Several cases sit right at a limit. The 12-byte SID moved to bLength - 15 ends at bLength - 3,
  // one byte into the closing length. Strings placed at bLength - 4 start on the closing length
  // itself. A SID length of 0xFFFFFFFF must not be added to the offset in 32 bits: 72 plus that is
  // 71, which would look as if it lay inside the record.
  const Damage cases[] = {
      {"stray bytes",
       [](auto& buf, auto) {
         buf.insert(buf.end(), {0, 0, 0});
       },
       "3 stray bytes", false},
      {"length 0", [](auto& buf, auto at) { Set32(buf, at, 0); }, "below the 64 bytes"},
      {"length below a header", [](auto& buf, auto at) { Set32(buf, at, 60); }, "below the 64 bytes"},
      {"length beyond the buffer", [&](auto& buf, auto at) { Set32(buf, at, bLength + 4); }, "goes beyond"},
      {"cut short", [](auto& buf, auto) { buf.erase(buf.end() - 4, buf.end()); }, "goes beyond"},
      {"odd length", [&](auto& buf, auto at) { Set32(buf, at, bLength - 2); }, "not a multiple of 4"},
      {"signature", [](auto& buf, auto at) { buf[at + 4] ^= 1; }, "signature"},
      {"signature of A", [](auto& buf, auto) { buf[7] = 0; }, "at byte 0 ", false},
      {"closing length", [](auto& buf, auto) { buf[buf.size() - 4] ^= 4; }, "record 42 at byte"},
      {"source name without NUL", [](auto& buf, auto at) { FillToTheEnd(buf, at + 56); }, "source name"},
      {"computer name without NUL", [&](auto& buf, auto) { FillToTheEnd(buf, bComputer); }, "computer name"},
      {"SID beyond the record", [&](auto& buf, auto at) { Set32(buf, at + 44, bLength - 4 - 11); }, "its SID"},
      {"SID in the header", [](auto& buf, auto at) { Set32(buf, at + 44, 8); }, "its SID"},
      {"SID length wraps", [](auto& buf, auto at) { Set32(buf, at + 40, 0xFFFFFFFFu); }, "its SID"},
      {"data beyond the record", [&](auto& buf, auto at) { Set32(buf, at + 52, bLength); }, "its data"},
      {"data length wraps",
       [](auto& buf, auto at) {
         // Both values are at their 32-bit maximum, so neither the offset nor a sum that wraps may
         // be taken as a place in the record.
         Set32(buf, at + 48, 0xFFFFFFFFu);
         Set32(buf, at + 52, 0xFFFFFFFFu);
       },
       "its data"},
      {"strings beyond the record", [&](auto& buf, auto at) { Set32(buf, at + 36, bLength - 4); }, "strings' offset"},
      {"strings in the header", [](auto& buf, auto at) { Set32(buf, at + 36, 20); }, "strings' offset"},
      {"more strings than present", [](auto& buf, auto at) { Set16(buf, at + 26, 3); }, "string 3 of its 3"},
      {"one byte left for a string",
       [&](auto& buf, auto at) {
         // Leaves one string, starting on the last byte before the data. Reading on from there
         // would find the unit 0x6400 and then a NUL inside the data, so the start of the data has
         // to end the search. The case with a count of 3 relies on the same bound: its third
         // string would otherwise read as "d".
         Set16(buf, at + 26, 1);
         Set32(buf, at + 36, Get32(buf, at + 52) - 1);
       },
       "string 1 of its 1"},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> buffer = good;
    c.apply(buffer, bAt);
    // Starts with one record in place, so the size check below shows that A, though intact, is not
    // handed out when B fails.
    std::vector<EventRecord> out(1);
    std::string error;
    EXPECT_FALSE(Parse(buffer, out, error)) << c.name;
    EXPECT_EQ(out.size(), 1u) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    if (c.inB) {
      // The space after the number keeps one offset from matching as the beginning of a longer
      // one.
      EXPECT_NE(error.find("at byte " + std::to_string(bAt) + " "), std::string::npos) << c.name << ": " << error;
    }
  }
  // The undamaged buffer still parses, so the refusals above come from the damage and not from the
  // buffer they began with.
  EXPECT_EQ(ParseOk(good).size(), 2u);
}

// A log that ReadEventLogW reads, oldest record first. Each Reader() is a
// handle of its own; Clear() takes effect at a given read of any handle, which
// then answers ERROR_EVENTLOG_FILE_CHANGED and reads afresh.
class FakeLog {
 public:
  explicit FakeLog(const std::vector<EventRecord>& records) { Fill(records); }

  // Calls are counted from 1 over all handles of this log. The new records replace the old ones
  // just before that read is answered.
  void ClearAt(int call, const std::vector<EventRecord>& records) { clears_.push_back({call, Encode(records)}); }

  // The handle is shared, so copies of the returned reader move one position. The reader points
  // back to this log, which must therefore outlive it. A handle opened after a clearing starts
  // with the current generation and gets no error for it.
  rec::ReadEventLogFn Reader() {
    auto handle = std::make_shared<Handle>();
    handle->generation = generation_;
    return [this, handle](DWORD flags, DWORD offset, BYTE* buffer, DWORD size, DWORD& bytesRead, DWORD& needed) {
      return Read(*handle, flags, offset, buffer, size, bytesRead, needed);
    };
  }

  int calls = 0;
  std::size_t served = 0;       // records returned, over all reads
  std::size_t mostPerRead = 0;  // records returned by one read
  std::vector<DWORD> sizes;     // the buffer sizes given

 private:
  // What a handle remembers between reads. Its generation falls behind when the log is cleared,
  // and that is how Read notices. The position is an index into the log and is signed, because
  // reading backwards past the oldest record leaves it at -1.
  struct Handle {
    int generation = 0;
    bool started = false;
    std::ptrdiff_t position = 0;
  };
  using Encoded = std::vector<std::vector<BYTE>>;

  static Encoded Encode(const std::vector<EventRecord>& records) {
    Encoded out;
    for (const auto& r : records) out.push_back(rec::EncodeEventLogRecord(r));
    return out;
  }
  // Keeps the numbers in step with the encoded records, index for index, as a seek looks up the
  // number and uses its index.
  void Fill(const std::vector<EventRecord>& records) {
    log_ = Encode(records);
    numbers_.clear();
    for (const auto& r : records) numbers_.push_back(static_cast<DWORD>(r.recordNumber));
  }

  // Answers one read: a due clearing is applied first, then the flags are checked, then the
  // handle's generation, and then the position is chosen and records are copied. A refused read
  // leaves bytesRead at 0.
  DWORD Read(Handle& h, DWORD flags, DWORD offset, BYTE* buffer, DWORD size, DWORD& bytesRead, DWORD& needed) {
    ++calls;
    sizes.push_back(size);
    bytesRead = 0;
    needed = 0;
    for (auto it = clears_.begin(); it != clears_.end(); ++it) {
      if (it->first == calls) {
        log_ = it->second;
        numbers_.clear();
        // A clearing stores encoded records alone, so their numbers are read back from byte 8 of
        // each.
        for (const auto& bytes : log_) numbers_.push_back(Get32(bytes, 8));
        ++generation_;
        clears_.erase(it);
        // Leaves the loop at once, since erasing has made the iterator invalid. At most one
        // clearing takes effect in a read.
        break;
      }
    }
    const DWORD way = flags & (rec::kSequentialRead | rec::kSeekRead);
    const DWORD direction = flags & (rec::kForwardsRead | rec::kBackwardsRead);
    // Exactly one way and one direction must be set; neither or both is refused.
    const bool oneWay = way == rec::kSequentialRead || way == rec::kSeekRead;
    const bool oneDirection = direction == rec::kForwardsRead || direction == rec::kBackwardsRead;
    if (!oneWay || !oneDirection || size > rec::kMaxReadBuffer) return ERROR_INVALID_PARAMETER;
    if (h.generation != generation_) {
      // Resets the position and takes over the new generation, so the error comes once for a
      // clearing and the next sequential read starts at the end its direction calls for.
      h = Handle{generation_};
      return rec::kErrorEventLogFileChanged;
    }
    const bool backwards = direction == rec::kBackwardsRead;
    if (way == rec::kSeekRead) {
      const auto found = std::find(numbers_.begin(), numbers_.end(), offset);
      // Seeking a number that falls in a gap fails, so a caller cannot simply seek to beforeRecord
      // - 1.
      if (found == numbers_.end()) return ERROR_INVALID_PARAMETER;
      h.position = found - numbers_.begin();
    } else if (!h.started) {
      // The first sequential read starts at the newest record when going backwards. For an empty
      // log that is -1, which the check below turns into the end of the log.
      h.position = backwards ? static_cast<std::ptrdiff_t>(log_.size()) - 1 : 0;
    }
    h.started = true;
    const auto count = static_cast<std::ptrdiff_t>(log_.size());
    if (h.position < 0 || h.position >= count) return rec::kErrorHandleEof;
    std::size_t records = 0;
    // Copies whole records while the next one still fits, and stops at the first that does not,
    // even if a later one would.
    while (h.position >= 0 && h.position < count && bytesRead + log_[h.position].size() <= size) {
      const auto& bytes = log_[h.position];
      std::copy(bytes.begin(), bytes.end(), buffer + bytesRead);
      bytesRead += static_cast<DWORD>(bytes.size());
      h.position += backwards ? -1 : 1;
      ++records;
    }
    // The position was in range, so no record copied means that the next one is larger than the
    // buffer. The position has not moved, so a retry with the size in needed gets that same
    // record.
    if (records == 0) {
      needed = static_cast<DWORD>(log_[h.position].size());
      return ERROR_INSUFFICIENT_BUFFER;
    }
    served += records;
    mostPerRead = std::max(mostPerRead, records);
    return 0;
  }

  Encoded log_;
  std::vector<DWORD> numbers_;
  int generation_ = 0;
  std::vector<std::pair<int, Encoded>> clears_;
};

std::vector<std::int64_t> Numbers(const std::vector<EventRecord>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.recordNumber);
  return out;
}

// For queries that must succeed; as in ParseOk, a failure is recorded and the test goes on with
// what was returned.
std::vector<EventRecord> ReadOk(const rec::ReadEventLogFn& reader, const EventQuery& query) {
  std::vector<EventRecord> out;
  std::string error;
  EXPECT_EQ(rec::ReadEventsBackwards(reader, query, out, error), ReadStatus::Ok) << error;
  return out;
}

// The query most tests start from: the three record ids, newest first, with no limit or bounds
// set. An empty source means events of all sources.
EventQuery RecordEventsOf(std::optional<std::string> source) {
  EventQuery q;
  q.source = std::move(source);
  q.eventIds = {MSG_RECORD_ERROR, MSG_RECORD_WARNING, MSG_RECORD_INFO};
  q.newestFirst = true;
  return q;
}

TEST(EventLogRecordReading, TheQueryIsAnsweredLikeTheStoreOverALogWithGapsAndOtherSources) {
  // Numbers with gaps, as a cleared or wrapped log has them; sources that
  // differ only in case or by a character.
  const std::vector<EventRecord> log = {
      Event(3, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {"three"}, {3}),
      Event(4, "Other", EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO),
      Event(5, OURS, EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING),
      Event(9, OURS, EVENTLOG_INFORMATION_TYPE, OTHER_ID),
      Event(10, OURS, EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR),
      Event(11, "ZOLTEventloggerV10", EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO),
      Event(12, "zoltEventloggerV1", EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO),
      Event(20, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO),
      Event(21, "Other", EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR),
      Event(22, OURS, EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, {"twenty-two"}),
  };
  // Both bounds leave out the number they name: before 20 begins at 10, and after 5 ends at 10.
  // Record 9 is ours but has another id; 11 and 12 have source names that merely resemble ours. A
  // limit counts from the end the order starts at, so oldest first after 3 with a limit of 2 gives
  // 5 and 10, not the two newest.
  struct Case {
    const char* name;
    std::function<void(EventQuery&)> set;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"ours", [](EventQuery&) {}, {22, 20, 10, 5, 3}},
      {"limit", [](EventQuery& q) { q.limit = 2; }, {22, 20}},
      {"before a record", [](EventQuery& q) { q.beforeRecord = 20; }, {10, 5, 3}},
      {"before a gap", [](EventQuery& q) { q.beforeRecord = 15; }, {10, 5, 3}},
      {"before and limit", [](EventQuery& q) { q.beforeRecord = 20, q.limit = 2; }, {10, 5}},
      {"before the oldest", [](EventQuery& q) { q.beforeRecord = 3; }, {}},
      {"after", [](EventQuery& q) { q.afterRecord = 5; }, {22, 20, 10}},
      {"after and before", [](EventQuery& q) { q.afterRecord = 5, q.beforeRecord = 22; }, {20, 10}},
      {"type of any source", [](EventQuery& q) { q.source.reset(), q.type = EVENTLOG_ERROR_TYPE; }, {21, 10}},
      {"anything, limit", [](EventQuery& q) { q.source.reset(), q.eventIds.clear(), q.limit = 3; }, {22, 21, 20}},
      {"another id", [](EventQuery& q) { q.eventIds = {OTHER_ID}; }, {9}},
      {"no such source", [](EventQuery& q) { q.source = "Nobody"; }, {}},
      {"oldest first", [](EventQuery& q) { q.newestFirst = false; }, {3, 5, 10, 20, 22}},
      {"oldest first after, limit",
       [](EventQuery& q) { q.newestFirst = false, q.afterRecord = 3, q.limit = 2; },
       {5, 10}},
      {"oldest first before", [](EventQuery& q) { q.newestFirst = false, q.beforeRecord = 10; }, {3, 5}},
  };
  FakeLog fake(log);
  for (const auto& c : cases) {
    // Each case gets a new query and a new handle, so no setting or read position carries over
    // from the one before.
    EventQuery query = RecordEventsOf(OURS);
    c.set(query);
    EXPECT_EQ(Numbers(ReadOk(fake.Reader(), query)), c.expected) << c.name;
  }
  // Every field comes through, and the log's name.
  const auto read = ReadOk(fake.Reader(), RecordEventsOf(OURS));
  ASSERT_EQ(read.size(), 5u);
  EventRecord expected = log[9];
  // The encoded record does not hold the log's name; the reading adds it.
  expected.logName = "Application";
  EXPECT_EQ(Describe(read[0]), Describe(expected));
  expected = log[0];
  expected.logName = "Application";
  EXPECT_EQ(Describe(read[4]), Describe(expected));

  // An empty log; what out held stays.
  FakeLog empty({});
  std::vector<EventRecord> out(1);
  std::string error;
  EXPECT_EQ(rec::ReadEventsBackwards(empty.Reader(), RecordEventsOf(OURS), out, error), ReadStatus::Ok) << error;
  EXPECT_EQ(out.size(), 1u);
}

TEST(EventLogRecordReading, ReadsTakeWholeRecordsAsFitAndTheBufferGrowsForALargeOne) {
  // About 20 KB each: three to a first buffer; one of 200 KB; one as large as
  // a read can be given.
  std::vector<EventRecord> log;
  for (int i = 1; i <= 7; ++i)
    log.push_back(Event(i, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {"s"},
                        std::vector<std::uint8_t>(20000, static_cast<std::uint8_t>(i))));
  log.push_back(Event(8, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {}, std::vector<std::uint8_t>(200000, 8)));
  EventRecord largest = Event(9, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO);
  // Grows the data until the whole record is 3 bytes below the maximum. That maximum is 524287,
  // and 524284 is the largest multiple of 4 under it. The assertion after this confirms that
  // padding did not shift the sum.
  largest.data.resize(rec::kMaxReadBuffer - 3 - rec::EncodeEventLogRecord(largest).size(), 9);
  ASSERT_EQ(rec::EncodeEventLogRecord(largest).size(), rec::kMaxReadBuffer - 3);
  log.push_back(largest);
  log.push_back(Event(10, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {"newest"}));

  FakeLog fake(log);
  const auto read = ReadOk(fake.Reader(), RecordEventsOf(OURS));
  ASSERT_EQ(Numbers(read), (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  for (std::size_t i = 0; i < read.size(); ++i)
    EXPECT_EQ(Describe(read[i]), Describe([&] {
                // The log is built oldest first and read newest first, so the i-th result is the
                // i-th record from the end.
                EventRecord e = log[log.size() - 1 - i];
                e.logName = "Application";
                return e;
              }()));
  EXPECT_GE(fake.mostPerRead, 3u);
  ASSERT_FALSE(fake.sizes.empty());
  // Reading begins with the small buffer; the larger records in this log are what makes it grow.
  EXPECT_EQ(fake.sizes.front(), rec::kInitialReadBuffer);
  for (DWORD size : fake.sizes) EXPECT_LE(size, rec::kMaxReadBuffer);
}

TEST(EventLogRecordReading, PagingAsTheNewestRecordMarkIsSoughtFindsEveryEventOnceAndStopsAtTheLimit) {
  // 3000 events numbered with gaps; every third of another source, every
  // fifth of another id.
  std::vector<EventRecord> log;
  std::vector<std::int64_t> expected;
  const DWORD ids[] = {MSG_RECORD_ERROR, MSG_RECORD_WARNING, MSG_RECORD_INFO};
  for (int i = 1; i <= 3000; ++i) {
    const bool ours = i % 3 != 0;
    const DWORD id = i % 5 == 0 ? OTHER_ID : ids[i % 3];
    // The numbers are twice the index, with a jump after 1600: 1600 gives 3200 and 1601 gives
    // 4202. Pages must therefore be joined by record number, not by counting.
    log.push_back(Event(2 * i + (i > 1600 ? 1000 : 0), ours ? OURS : "Other", EVENTLOG_INFORMATION_TYPE, id,
                        {"ZOLTDate : d\nrecord " + std::to_string(i)}, {'Z'}));
    // Inserted at the front, which puts the expected numbers in newest-first order. Of the 3000
    // events, 2000 are ours and four fifths of those keep a record id, which leaves 1600.
    if (ours && id != OTHER_ID) expected.insert(expected.begin(), log.back().recordNumber);
  }
  constexpr std::size_t PAGE = 512;
  FakeLog fake(log);
  EventQuery query = RecordEventsOf(OURS);
  query.limit = PAGE;
  std::vector<std::int64_t> found;
  for (int pages = 0;; ++pages) {
    // Stops a paging that makes no progress. The 1600 events need four pages: three of 512 and one
    // of 64.
    ASSERT_LT(pages, 10);
    const std::size_t servedBefore = fake.served;
    const auto page = ReadOk(fake.Reader(), query);
    // The limit must end the reading itself, not just trim its result, so fewer records than the
    // log holds may be served for the first page.
    if (pages == 0) {
      EXPECT_LT(fake.served - servedBefore, log.size()) << "the first page read the whole log";
    }
    for (const auto& e : page) found.push_back(e.recordNumber);
    if (page.size() < PAGE) break;
    // The bound leaves out the record it names, so the next page starts just below the last one
    // and repeats nothing.
    query.beforeRecord = page.back().recordNumber;
  }
  EXPECT_EQ(found, expected);
}

// Each case is a reader that could cause an endless loop, a read past the buffer or a wrong
// result. The reading must end with an error after a few calls and leave out as it was.
TEST(EventLogRecordReading, AReaderThatMisbehavesEndsTheReadingWithAnError) {
  const std::vector<BYTE> one = rec::EncodeEventLogRecord(Event(5, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO));
  struct Case {
    const char* name;
    std::function<DWORD(DWORD size, BYTE* buffer, DWORD& bytesRead, DWORD& needed)> read;
    const char* says;
  } cases[] = {
      {"asks for ever more",
       [](DWORD size, BYTE*, DWORD&, DWORD& needed) {
         // One byte more than given, each time. The reading may make no more than 6 calls between
         // 65536 and the maximum of 524287, so it has to grow the buffer by more than is asked.
         needed = size + 1;
         return ERROR_INSUFFICIENT_BUFFER;
       },
       "asked for a buffer of 524288 bytes"},
      {"asks for what it was given",
       [](DWORD size, BYTE*, DWORD&, DWORD& needed) {
         // A retry with this size would be the same read again, so it must count as an error and
         // not as a reason to repeat.
         needed = size;
         return ERROR_INSUFFICIENT_BUFFER;
       },
       "asked for a buffer of 65536 bytes for one record, given 65536"},
      {"asks for more than a read can be given",
       [](DWORD, BYTE*, DWORD&, DWORD& needed) {
         needed = rec::kMaxReadBuffer + 1;
         return ERROR_INSUFFICIENT_BUFFER;
       },
       "asked for a buffer of 524288"},
      {"reads nothing", [](DWORD, BYTE*, DWORD&, DWORD&) { return DWORD{0}; }, "succeeded with 0 bytes"},
      {"reads more than the buffer",
       [](DWORD size, BYTE*, DWORD& bytesRead, DWORD&) {
         // Claims 65540 bytes in a buffer of 65536. The count has to be refused before it is used
         // to parse the buffer.
         bytesRead = size + 4;
         return DWORD{0};
       },
       "succeeded with 65540 bytes"},
      {"fails", [](DWORD, BYTE*, DWORD&, DWORD&) { return ERROR_ACCESS_DENIED; }, "failed with error 5"},
      {"serves the same record for ever",
       [&one](DWORD, BYTE* buffer, DWORD& bytesRead, DWORD&) {
         // The record itself is sound. The fault shows only across reads: going backwards, each
         // number must be lower than the one before.
         std::copy(one.begin(), one.end(), buffer);
         bytesRead = static_cast<DWORD>(one.size());
         return DWORD{0};
       },
       "record 5 came after record 5"},
      {"serves damaged records",
       [&one](DWORD, BYTE* buffer, DWORD& bytesRead, DWORD&) {
         std::copy(one.begin(), one.end(), buffer);
         // Spoils the first byte of the signature, so the parser's error must come through the
         // reading.
         buffer[4] = 0;
         bytesRead = static_cast<DWORD>(one.size());
         return DWORD{0};
       },
       "damaged event log record"},
      {"is cleared on every read", [](DWORD, BYTE*, DWORD&, DWORD&) { return rec::kErrorEventLogFileChanged; },
       "cleared twice"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    DWORD largest = 0;
    const rec::ReadEventLogFn reader = [&](DWORD, DWORD, BYTE* buffer, DWORD size, DWORD& bytesRead, DWORD& needed) {
      largest = std::max(largest, size);
      // A reading that does not stop ends here, and then reads as no error.
      if (++calls > 50) return rec::kErrorHandleEof;
      return c.read(size, buffer, bytesRead, needed);
    };
    std::vector<EventRecord> out(1);
    std::string error;
    EXPECT_EQ(rec::ReadEventsBackwards(reader, RecordEventsOf(OURS), out, error), ReadStatus::Failed) << c.name;
    EXPECT_LE(calls, 6) << c.name;
    EXPECT_LE(largest, rec::kMaxReadBuffer) << c.name;
    EXPECT_EQ(out.size(), 1u) << c.name;
    // Finding the text at position 0 means that the message begins with it.
    EXPECT_EQ(error.rfind("cannot read the event log Application: ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
}

TEST(EventLogRecordReading, ALogClearedWhileReadIsReadAgainFromItsNewestOnce) {
  // One record to a read, so that the clearing comes in the middle.
  auto big = [](std::int64_t n) {
    // With 40000 bytes of data, two such records do not fit in the first buffer of 65536, and one
    // does.
    return Event(n, OURS, EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, {}, std::vector<std::uint8_t>(40000, 1));
  };
  const std::vector<EventRecord> before = {big(100), big(101), big(102), big(103), big(104)};
  const std::vector<EventRecord> after = {big(1), big(2), big(3)};
  {
    FakeLog fake(before);
    // Reads 1 and 2 return 104 and 103 before the third finds the log cleared. Those two must be
    // dropped, as they no longer belong to the log that is then read.
    fake.ClearAt(3, after);
    EXPECT_EQ(Numbers(ReadOk(fake.Reader(), RecordEventsOf(OURS))), (std::vector<std::int64_t>{3, 2, 1}));
  }
  {
    FakeLog fake(before);
    fake.ClearAt(2, after);
    // The first clearing is met at read 2, read 3 starts again, and read 4 meets the second. One
    // restart is allowed, so this ends in an error, and the records collected so far do not reach
    // out.
    fake.ClearAt(4, before);
    std::vector<EventRecord> out(1);
    std::string error;
    EXPECT_EQ(rec::ReadEventsBackwards(fake.Reader(), RecordEventsOf(OURS), out, error), ReadStatus::Failed);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_NE(error.find("cleared twice"), std::string::npos) << error;
  }
}

}  // namespace
