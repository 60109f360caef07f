// Reading the Application log back on Windows: the EVENTLOGRECORD structures
// that ReadEventLogW packs into a buffer, parsed portably from their bytes, and
// an EventQuery answered by reading the log sequentially through a seam that
// has ReadEventLogW's shape, so that the same code is tested on every platform
// (Wine's ReadEventLogW returns nothing).
//
// One record, all fields little-endian, at byte offsets from its start:
//    0 DWORD Length        whole record, trailing copy included
//    4 DWORD Reserved      kSignature ("LfLe")
//    8 DWORD RecordNumber  12 DWORD TimeGenerated  16 DWORD TimeWritten
//   20 DWORD EventID       24 WORD EventType       26 WORD NumStrings
//   28 WORD EventCategory  30 WORD ReservedFlags   32 DWORD ClosingRecordNumber
//   36 DWORD StringOffset  40 DWORD UserSidLength  44 DWORD UserSidOffset
//   48 DWORD DataLength    52 DWORD DataOffset
//   56 SourceName, then Computername (UTF-16LE, each NUL-terminated), and,
//      where the offsets say, the SID, NumStrings NUL-terminated UTF-16LE
//      strings and DataLength bytes of data; padding to a DWORD boundary;
//      the last DWORD repeats Length.
//
// Damaged input: a buffer comes from the event log service, so any damage means
// the read itself went wrong. Nothing is skipped: a record left out could be
// the newest one of a command, and a reader that missed it would copy that
// command's records again. So every fault, whether of the framing (a length
// below a header's or beyond the buffer or not a multiple of four, a bad
// signature, a trailing length that differs, stray bytes after the last record)
// or of one record's contents (a field outside the record or inside its
// header, a name or string without its NUL, fewer strings than NumStrings, an
// odd number of bytes left for a string), fails the whole buffer with one line
// that says which record and what. Unpaired surrogates are not damage: each
// becomes U+FFFD.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/types.h"
#include "platform/eventlog/eventlog.h"

namespace eventlog::records {

// ReadEventLogW's flags: one way (sequential, or a seek to recordOffset) and
// one direction. Named apart from the Windows macros so as never to clash.
constexpr DWORD kSequentialRead = 0x0001;
constexpr DWORD kSeekRead = 0x0002;
constexpr DWORD kForwardsRead = 0x0004;
constexpr DWORD kBackwardsRead = 0x0008;

// ReadEventLogW's answers besides success (0).
constexpr DWORD kErrorHandleEof = 38;              // no more records that way
constexpr DWORD kErrorInsufficientBuffer = 122;    // the next record needs minBytesNeeded
constexpr DWORD kErrorEventLogFileChanged = 1503;  // the log was cleared since the last read

constexpr DWORD kSignature = 0x654c664cu;
// The fixed fields; the smallest record adds the two names' NULs and the
// trailing length.
constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kMinRecordSize = kHeaderSize + 4 + 4;
// ReadEventLogW takes no larger buffer, so no record is larger either.
constexpr DWORD kMaxReadBuffer = 0x7FFFF;
// The first buffer a read is given: many records of usual size at a time.
constexpr DWORD kInitialReadBuffer = 0x10000;

// Parses the records packed in a buffer, as many as it holds, and appends them
// to out in the buffer's order (strings, source and computer name as UTF-8,
// timeGeneratedUs = timeGenerated * 1000000, logName left empty). An empty
// buffer holds none. On damage (see above) returns false, leaves out as it was
// and puts one line into error.
bool ParseEventLogRecords(std::span<const BYTE> buffer, std::vector<EventRecord>& out, std::string& error);

// The record as the event log service would return it, the SID DWORD-aligned
// after the names, then the strings, then the data. Text is read as UTF-8 (a
// byte that is not becomes U+FFFD) and each string ends at its first NUL, as a
// string given to ReportEventW does; the record number and times are taken as
// DWORDs. logName and timeGeneratedUs are not part of a record.
std::vector<BYTE> EncodeEventLogRecord(const EventRecord& record);

// ReadEventLogW on one open handle: flags, recordOffset (for kSeekRead), the
// buffer and its size; fills bytesRead with whole records and returns 0, or
// returns kErrorInsufficientBuffer with minBytesNeeded set when the next record
// does not fit (reading nothing), kErrorHandleEof at the end, or another
// Windows error. A sequential read goes on where the previous one stopped. A
// reader that returned kErrorEventLogFileChanged starts its next sequential
// read afresh, at the end of the log the direction asks for, as a handle opened
// anew does (on Windows: close the handle and open the log again, then return
// the error).
using ReadEventLogFn = std::function<DWORD(DWORD flags, DWORD recordOffset, BYTE* buffer, DWORD bufferSize,
                                           DWORD& bytesRead, DWORD& minBytesNeeded)>;

// Answers the query as ReadEvents does (source exact, type, event ids,
// afterRecord < number < beforeRecord, at most limit, newest or oldest first)
// by reading the log sequentially, backwards for newest first and forwards
// otherwise, and stops as soon as limit records match. Record numbers need not
// be contiguous, only in order; logName is the query's. The buffer grows when a
// record does not fit, up to kMaxReadBuffer. When the log is cleared while it
// is read, the reading starts again from the end, once. Appends to out and
// returns Ok, or returns Failed with out as it was and one line in error: a
// read error, a second clearing, damaged records, numbers out of order, or a
// reader that asks for more than a read can be given or returns nothing.
ReadStatus ReadEventsBackwards(const ReadEventLogFn& read, const EventQuery& query, std::vector<EventRecord>& out,
                               std::string& error);

}  // namespace eventlog::records
