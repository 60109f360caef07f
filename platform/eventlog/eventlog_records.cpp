// EVENTLOGRECORD buffers and the sequential reading of the log through them.
#include "platform/eventlog/eventlog_records.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/text/escape.h"

namespace eventlog::records {

namespace {

// Field offsets of the fixed part.
constexpr std::size_t kLength = 0;
constexpr std::size_t kReserved = 4;
// Read a second time by ParseEventLogRecords, ahead of ParseRecord, so that a fault in the closing
// length or in the contents can name the record.
constexpr std::size_t kRecordNumber = 8;
constexpr std::size_t kTimeGenerated = 12;
// Written by the encoder, which repeats the generated time here; ParseRecord does not read it.
constexpr std::size_t kTimeWritten = 16;
constexpr std::size_t kEventId = 20;
constexpr std::size_t kEventType = 24;
constexpr std::size_t kNumStrings = 26;
constexpr std::size_t kEventCategory = 28;
constexpr std::size_t kStringOffset = 36;
constexpr std::size_t kUserSidLength = 40;
constexpr std::size_t kUserSidOffset = 44;
constexpr std::size_t kDataLength = 48;
constexpr std::size_t kDataOffset = 52;

// Bytes, not structures: a record in a buffer need not be aligned, and the
// host's byte order need not be little-endian.
std::uint32_t Get32(const BYTE* p) {
  // The casts come before the shifts because a BYTE promotes to int, where a top byte of 0x80 or
  // more shifted by 24 would run into the sign bit. Bytes 4C 66 4C 65 give 0x654C664C.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Get16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Overwrites four bytes in place and does not grow out, so out must already reach at + 4. The
// encoder meets this by starting with a zeroed header.
void Put32(std::vector<BYTE>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}
void Put16(std::vector<BYTE>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<BYTE>(v);
  out[at + 1] = static_cast<BYTE>(v >> 8);
}

// Expects a code point up to 0x10FFFF that is not a surrogate; ReadWideString replaces lone
// surrogates before calling. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C,
// that is E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The NUL-terminated UTF-16LE string at rec[pos, end) as UTF-8; pos moves past
// its NUL. False when no NUL comes before end.
bool ReadWideString(const BYTE* rec, std::size_t& pos, std::size_t end, std::string& out) {
  out.clear();
  // Testing pos < end first keeps the unsigned end - pos from wrapping. A single odd byte left
  // over ends the loop and counts as a missing NUL.
  while (pos < end && end - pos >= 2) {
    std::uint32_t unit = Get16(rec + pos);
    pos += 2;
    // The NUL has been consumed by now, so pos stands on the next string. ParseRecord relies on
    // this to go from the source to the computer name and from one string to the next.
    if (unit == 0) return true;
    // The following unit is only looked at here and is consumed once it completes the pair. A high
    // surrogate followed by "A" therefore gives U+FFFD and then "A", not a lost letter.
    if (IsHighSurrogate(unit) && end - pos >= 2 && IsLowSurrogate(Get16(rec + pos))) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (Get16(rec + pos) - 0xDC00u);
      pos += 2;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      unit = 0xFFFD;
    }
    AppendUtf8(out, unit);
  }
  return false;
}

// UTF-8 (up to its first NUL) as NUL-terminated UTF-16LE.
void AppendWideString(std::vector<BYTE>& out, std::string_view text) {
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<BYTE>(u));
    out.push_back(static_cast<BYTE>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size() && text[i] != '\0';) {
    // A length of 0 is taken as "no valid sequence starts here": cp stays U+FFFD and the loop
    // moves on by one byte, so it makes progress on malformed text too.
    const std::size_t n = text::Utf8SequenceLength(text, i);
    std::uint32_t cp = 0xFFFD;
    if (n == 1) {
      cp = static_cast<unsigned char>(text[i]);
    } else if (n > 1) {
      // The shifted mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
      cp = static_cast<unsigned char>(text[i]) & (0x7Fu >> n);
      for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += n == 0 ? 1 : n;
    // UTF-16 needs a pair from here up. 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
    // D83D and whose lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  // Written for empty text too, so an empty name still takes two bytes. That is why the smallest
  // record is the header plus four bytes for two names plus the closing length.
  unit(0);
}

// One record of `length` bytes whose framing was checked; false with a reason
// when its contents are damaged.
bool ParseRecord(const BYTE* rec, std::size_t length, EventRecord& record, std::string& why) {
  // The caller has checked that length is at least kMinRecordSize and fits the buffer, so the
  // fixed fields can be read without further tests.
  record.recordNumber = Get32(rec + kRecordNumber);
  record.timeGenerated = Get32(rec + kTimeGenerated);
  record.timeGeneratedUs = record.timeGenerated * 1000000;
  record.eventId = static_cast<DWORD>(Get32(rec + kEventId));
  record.type = static_cast<WORD>(Get16(rec + kEventType));
  record.category = static_cast<WORD>(Get16(rec + kEventCategory));
  // Everything variable lies between the fixed part and the trailing length.
  const std::size_t end = length - 4;
  // 64 bits: offset + length must not wrap.
  auto field = [&](const char* name, std::size_t offsetAt, std::size_t lengthAt) {
    const std::uint64_t offset = Get32(rec + offsetAt);
    const std::uint64_t size = Get32(rec + lengthAt);
    // A size of 0 passes whatever its offset says, because nothing is read through it; the
    // assignments below ignore the offset in the same case. In 32 bits, offset 0xFFFFFFF0 with
    // size 0x20 would wrap to 0x10 and pass the end test.
    if (size == 0 || (offset >= kHeaderSize && offset + size <= end)) return true;
    why = std::string("its ") + name + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
          ") lies outside bytes " + std::to_string(kHeaderSize) + " to " + std::to_string(end);
    return false;
  };
  // Both ranges must be checked before the assign calls below, which copy from these offsets with
  // no test of their own.
  if (!field("SID", kUserSidOffset, kUserSidLength) || !field("data", kDataOffset, kDataLength)) return false;

  std::size_t pos = kHeaderSize;
  if (!ReadWideString(rec, pos, end, record.source)) {
    why = "its source name has no terminating NUL";
    return false;
  }
  if (!ReadWideString(rec, pos, end, record.computerName)) {
    why = "its computer name has no terminating NUL";
    return false;
  }
  const std::size_t sidLength = Get32(rec + kUserSidLength);
  const std::size_t sidOffset = Get32(rec + kUserSidOffset);
  // With no SID both iterators are rec itself, an empty range, so an unchecked offset is never
  // added to the pointer. The data below is handled the same way.
  record.userSid.assign(rec + (sidLength == 0 ? 0 : sidOffset), rec + (sidLength == 0 ? 0 : sidOffset + sidLength));
  const std::size_t dataLength = Get32(rec + kDataLength);
  // Used even when there is no data: an offset behind the strings still bounds them below. It has
  // not been range-checked in that case, hence the comparison with end there.
  const std::size_t dataOffset = Get32(rec + kDataOffset);
  record.data.assign(rec + (dataLength == 0 ? 0 : dataOffset), rec + (dataLength == 0 ? 0 : dataOffset + dataLength));

  const std::size_t numStrings = Get16(rec + kNumStrings);
  record.strings.clear();
  // Returns before the strings' offset is looked at, so a record without strings may carry any
  // value there.
  if (numStrings == 0) return true;
  const std::size_t stringOffset = Get32(rec + kStringOffset);
  // Only the start is checked here; how far the strings may run is enforced by ReadWideString, one
  // string at a time.
  if (stringOffset < kHeaderSize || stringOffset >= end) {
    why = "its strings' offset " + std::to_string(stringOffset) + " lies outside bytes " + std::to_string(kHeaderSize) +
          " to " + std::to_string(end);
    return false;
  }
  // The strings come before the data where the data follows them, so that a
  // NumStrings too large is not made up by zeros of the data or the padding.
  const std::size_t stringsEnd = dataOffset > stringOffset && dataOffset <= end ? dataOffset : end;
  pos = stringOffset;
  // The count comes from a WORD, so a damaged one asks for at most 65535 empty strings before the
  // loop finds the bytes missing.
  record.strings.resize(numStrings);
  for (std::size_t i = 0; i < numStrings; ++i) {
    if (!ReadWideString(rec, pos, stringsEnd, record.strings[i])) {
      why = "string " + std::to_string(i + 1) + " of its " + std::to_string(numStrings) +
            " has no terminating NUL before byte " + std::to_string(stringsEnd);
      return false;
    }
  }
  return true;
}

}  // namespace

// Records gather in parsed and move to out after the last one has passed, which is how out stays
// untouched when a later record is damaged. The framing checks run in a fixed order, since each
// makes the next read possible: four bytes for the length, then a length within bounds, then the
// header and the closing length.
bool ParseEventLogRecords(std::span<const BYTE> buffer, std::vector<EventRecord>& out, std::string& error) {
  std::vector<EventRecord> parsed;
  std::size_t at = 0;
  while (at < buffer.size()) {
    const BYTE* rec = buffer.data() + at;
    const std::size_t left = buffer.size() - at;
    // Sets error and returns false, so a check can end the function in one statement. The number
    // is left out until length and signature have passed, as before that the bytes at its offset
    // may not be a record number.
    auto fail = [&](const std::string& why, std::optional<std::uint32_t> number = std::nullopt) {
      error = "damaged event log record";
      if (number) error += " " + std::to_string(*number);
      error += " at byte " + std::to_string(at) + " of " + std::to_string(buffer.size()) + ": " + why;
      return false;
    };
    if (left < 4) return fail(std::to_string(left) + " stray bytes after the last record");
    const std::uint32_t length = Get32(rec + kLength);
    // Besides rejecting a short header, this keeps the loop moving: a length of 0 would leave at
    // where it is.
    if (length < kMinRecordSize) {
      return fail("its length " + std::to_string(length) + " is below the " + std::to_string(kMinRecordSize) +
                  " bytes of the smallest record");
    }
    if (length > left) {
      return fail("its length " + std::to_string(length) + " goes beyond the " + std::to_string(left) +
                  " bytes left in the buffer");
    }
    if (length % 4 != 0) return fail("its length " + std::to_string(length) + " is not a multiple of 4");
    if (Get32(rec + kReserved) != kSignature) return fail("it does not have the signature LfLe");
    const std::uint32_t number = Get32(rec + kRecordNumber);
    // Must follow the length checks, as the length decides where this reads: for a 64-byte record,
    // at byte 60.
    if (Get32(rec + length - 4) != length) {
      return fail("its closing length " + std::to_string(Get32(rec + length - 4)) + " differs from its length " +
                      std::to_string(length),
                  number);
    }
    EventRecord record;
    std::string why;
    if (!ParseRecord(rec, length, record, why)) return fail(why, number);
    parsed.push_back(std::move(record));
    // The length is at most left, so at ends exactly on buffer.size() or on the start of another
    // record.
    at += length;
  }
  out.insert(out.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  return true;
}

// Builds the variable part behind a zeroed header, noting each offset as it goes, and fills the
// fixed fields last because the total length is known only then. Header fields not set below stay
// 0.
std::vector<BYTE> EncodeEventLogRecord(const EventRecord& record) {
  std::vector<BYTE> out(kHeaderSize, 0);
  AppendWideString(out, record.source);
  AppendWideString(out, record.computerName);
  // Rounds up to a multiple of four for the SID: a source of three ASCII letters and an empty
  // computer name end at 56 + 8 + 2 = 66, and the SID starts at 68.
  out.resize((out.size() + 3) / 4 * 4, 0);
  const std::size_t sidOffset = out.size();
  out.insert(out.end(), record.userSid.begin(), record.userSid.end());
  const std::size_t stringOffset = out.size();
  for (const std::string& s : record.strings) AppendWideString(out, s);
  // With at least one string this lies beyond stringOffset, since an empty string still adds its
  // NUL. ParseRecord then uses it as the strings' end.
  const std::size_t dataOffset = out.size();
  out.insert(out.end(), record.data.begin(), record.data.end());
  // Pads to a multiple of four and adds room for the closing length: 70 bytes become 72 + 4 = 76.
  out.resize((out.size() + 3) / 4 * 4 + 4, 0);
  const auto length = static_cast<std::uint32_t>(out.size());

  Put32(out, kLength, length);
  Put32(out, kReserved, kSignature);
  Put32(out, kRecordNumber, static_cast<std::uint32_t>(record.recordNumber));
  Put32(out, kTimeGenerated, static_cast<std::uint32_t>(record.timeGenerated));
  Put32(out, kTimeWritten, static_cast<std::uint32_t>(record.timeGenerated));
  Put32(out, kEventId, static_cast<std::uint32_t>(record.eventId));
  Put16(out, kEventType, record.type);
  Put16(out, kNumStrings, static_cast<std::uint16_t>(record.strings.size()));
  Put16(out, kEventCategory, record.category);
  Put32(out, kStringOffset, static_cast<std::uint32_t>(stringOffset));
  Put32(out, kUserSidLength, static_cast<std::uint32_t>(record.userSid.size()));
  Put32(out, kUserSidOffset, static_cast<std::uint32_t>(sidOffset));
  Put32(out, kDataLength, static_cast<std::uint32_t>(record.data.size()));
  Put32(out, kDataOffset, static_cast<std::uint32_t>(dataOffset));
  // The copy that ParseEventLogRecords compares with the first DWORD; it goes into the four bytes
  // the last resize reserved.
  Put32(out, length - 4, length);
  return out;
}

namespace {

// A filter that is not set lets everything through, and an empty eventIds accepts any id. The
// record number bounds are left to ReadPass, which also uses them to stop early.
bool Matches(const EventRecord& record, const EventQuery& query) {
  if (query.source && record.source != *query.source) return false;
  if (query.type && record.type != *query.type) return false;
  return query.eventIds.empty() ||
         std::find(query.eventIds.begin(), query.eventIds.end(), record.eventId) != query.eventIds.end();
}

// Cleared allows one restart while Failed is final; both come with a reason in why. Done covers
// the end of the log, a passed bound and a reached limit alike.
enum class Pass { Done, Cleared, Failed };

// One sequential pass from the end of the log the direction starts at; the
// buffer is kept between passes, grown as records needed.
Pass ReadPass(const ReadEventLogFn& read, const EventQuery& query, std::vector<BYTE>& buffer,
              std::vector<EventRecord>& found, std::string& why) {
  const bool backwards = query.newestFirst;
  const DWORD flags = kSequentialRead | (backwards ? kBackwardsRead : kForwardsRead);
  std::optional<std::int64_t> previous;
  std::vector<EventRecord> records;
  for (;;) {
    DWORD bytesRead = 0;
    DWORD needed = 0;
    const DWORD size = static_cast<DWORD>(buffer.size());
    // The record offset is 0 because a sequential read continues from the reader's own position.
    const DWORD rc = read(flags, 0, buffer.data(), size, bytesRead, needed);
    if (rc == kErrorHandleEof) return Pass::Done;
    if (rc == kErrorEventLogFileChanged) {
      why = "the log was cleared while it was read";
      return Pass::Cleared;
    }
    if (rc == kErrorInsufficientBuffer) {
      // Doubling reaches the limit in a few reads, whatever a reader asks for.
      if (needed <= size || needed > kMaxReadBuffer) {
        why = "ReadEventLogW asked for a buffer of " + std::to_string(needed) + " bytes for one record, given " +
              std::to_string(size) + " (at most " + std::to_string(kMaxReadBuffer) + " can be given)";
        return Pass::Failed;
      }
      // The new size exceeds the old one, so the loop cannot repeat at one size. From 65536 bytes,
      // a need of 70000 gives 131072, a need of 200000 gives 200000, and the cap is 524287.
      buffer.resize(std::min<std::size_t>(kMaxReadBuffer, std::max<std::size_t>(needed, 2 * buffer.size())));
      continue;
    }
    if (rc != 0) {
      why = "ReadEventLogW failed with error " + std::to_string(rc);
      return Pass::Failed;
    }
    // Zero bytes would parse as an empty buffer and the loop would read again without progress;
    // more than size would make the span run past the buffer.
    if (bytesRead == 0 || bytesRead > size) {
      why = "ReadEventLogW succeeded with " + std::to_string(bytesRead) + " bytes read into a buffer of " +
            std::to_string(size);
      return Pass::Failed;
    }
    // Needed because ParseEventLogRecords appends: without it the previous read's records would be
    // gone through again.
    records.clear();
    if (!ParseEventLogRecords(std::span<const BYTE>(buffer.data(), bytesRead), records, why)) return Pass::Failed;
    for (EventRecord& record : records) {
      const std::int64_t n = record.recordNumber;
      // In order, or the log is not the one being read; it also ends a reader
      // that would serve the same records for ever.
      if (previous && (backwards ? n >= *previous : n <= *previous)) {
        why = "record " + std::to_string(n) + " came after record " + std::to_string(*previous) + " in a read " +
              (backwards ? "backwards" : "forwards");
        return Pass::Failed;
      }
      // Set before the filters, so the order is checked over skipped records as well.
      previous = n;
      // A beforeRecord of 0 means no upper bound.
      const bool beforeEnd = query.beforeRecord == 0 || n < query.beforeRecord;
      const bool afterStart = n > query.afterRecord;
      // The rest of the log lies beyond the bound the reading has passed.
      if (backwards ? !afterStart : !beforeEnd) return Pass::Done;
      // Records on the near side of the range are passed over, not a reason to stop. Backwards
      // with afterRecord 10 and beforeRecord 15, records 20 to 15 are skipped, 14 to 11 are
      // matched and 10 ends the pass.
      if (!beforeEnd || !afterStart || !Matches(record, query)) continue;
      record.logName = query.logName;
      found.push_back(std::move(record));
      // A limit of 0 means no limit. Checking after the push stops the pass without another read.
      if (query.limit != 0 && found.size() == query.limit) return Pass::Done;
    }
  }
}

}  // namespace

// The direction follows query.newestFirst in ReadPass, despite the name. Matches reach out only
// from a pass that ended in Done, so a failure leaves out as it was.
ReadStatus ReadEventsBackwards(const ReadEventLogFn& read, const EventQuery& query, std::vector<EventRecord>& out,
                               std::string& error) {
  std::vector<BYTE> buffer(kInitialReadBuffer);
  std::string why;
  // A clearing makes what was found stale: start again, once.
  for (int pass = 0; pass < 2; ++pass) {
    // Local to the pass, so whatever was found before a clearing is dropped.
    std::vector<EventRecord> found;
    const Pass result = ReadPass(read, query, buffer, found, why);
    if (result == Pass::Done) {
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      return ReadStatus::Ok;
    }
    // A failure keeps the reason ReadPass gave; only a clearing goes on to the next pass.
    if (result == Pass::Failed) break;
    if (pass == 1) why = "the log was cleared twice while it was read";
  }
  error = "cannot read the event log " + query.logName + ": " + why;
  return ReadStatus::Failed;
}

}  // namespace eventlog::records
