// The record output: the read-log command's kept records become events of the
// Application log under "ZOLTEventloggerV1", oldest first, with one line each
// in the diagnostic log. The events of one batch are written all or nothing,
// and each carries in its raw data which command's table it came from and the
// record itself, so that the event log tells where copying stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/record_digest.h"
#include "messages/eventwriter.h"
#include "platform/core/types.h"

namespace zolt2 {

// A record as far as an event keeps it: its length and its first bytes (all of
// it unless it is longer than MAX_PREFIX), and for a longer one the SHA-256
// of the whole, so that two records alike in their first MAX_PREFIX bytes
// and their length are told apart. Empty: no record.
struct RecordMark {
  static constexpr std::size_t MAX_PREFIX = RECORD_PREFIX_BYTES;

  std::size_t length = 0;
  std::string prefix;
  // Only for a record longer than MAX_PREFIX; none in events written before
  // the digest was kept (then the prefix and the length decide).
  bool hasDigest = false;
  RecordDigest digest{};

  static RecordMark Of(std::string_view record);
  bool Empty() const { return length == 0; }
  bool Matches(std::string_view line) const {
    if (Empty() || line.size() != length || line.substr(0, prefix.size()) != prefix) return false;
    return prefix.size() == length || !hasDigest || DigestOf(line) == digest;
  }
  bool operator==(const RecordMark&) const = default;
};

// The raw data of a record event: "ZOLT-RECORD", the command's state key, the
// record's length and its prefix, separated by line feeds (narrow text); for
// a record longer than MAX_PREFIX the length is followed by " sha256=" and the
// whole record's digest in hexadecimal. The
// prefix is left out (the data ends after the length's line feed) when the
// event's string holds the record byte for byte, after "ZOLTDate : DATE" and a
// line feed: a table's records would otherwise be stored twice.
std::string RecordEventData(const std::string& stateKey, std::string_view record, bool inString = false);
// The same into data, whose buffer is reused.
void RecordEventData(const std::string& stateKey, std::string_view record, bool inString, std::string& data);
// The state key and mark of a record event's raw data and first string; false
// for an event that is no record event of this form.
bool ParseRecordEventData(std::string_view data, std::string_view firstString, std::string& stateKey, RecordMark& mark);

// The kept records of a batch (each without its Index), told oldest first:
// the batch is walked twice (its events, then its log lines), so that no list
// of a table's records need be kept beside the table.
class RecordBatch {
 public:
  virtual ~RecordBatch() = default;
  // Back to the oldest record.
  virtual void Restart() = 0;
  // The next record, oldest first; false after the newest. The view lives
  // until the next call.
  virtual bool Next(std::string_view& record) = 0;
};

// What writing a batch overwrote to keep the event log within its maximum
// size. In: the record number after which the events of this poll begin
// (none: none written before this batch). Out: how many of them (the batch's own
// included) were overwritten, how many events the batch wrote and the first
// of them. Where the log does not tell (Windows), overwritten stays 0.
struct BatchOverwrites {
  std::optional<std::int64_t> pollAfter;
  std::uint64_t overwritten = 0;
  std::size_t written = 0;
  std::int64_t firstEvent = 0;
};

// Writes the kept records of the command with that state key, oldest first,
// after the leading events, in one transaction. Returns 0 when all are in the
// log (lastEvent: the record number of the last one; unchanged when nothing
// was written), otherwise the Windows error with none of them written. The
// diagnostic log gets the records' lines once they are written, or an error
// line. overwrites, when given, is filled in as it says.
DWORD WriteRecordEvents(RecordBatch& records, const std::string& stateKey, const std::vector<EventToWrite>& leading,
                        std::int64_t& lastEvent, BatchOverwrites* overwrites = nullptr);
// The same for records in table order (newest first).
DWORD WriteRecordEvents(const std::vector<std::string_view>& records, const std::string& stateKey,
                        const std::vector<EventToWrite>& leading, std::int64_t& lastEvent);

#ifdef ZOLT_TEST_HOOKS
// Test builds only: called right after each batch of record events is
// committed, before the diagnostic log's lines and before the poll goes on
// to the state file (null: nothing), so that a test can end the process at
// the one moment where the event log is ahead of the state file.
using BatchCommittedHook = void (*)();
void SetBatchCommittedHook(BatchCommittedHook hook);
#endif

// The journal fields of a record (without its Index): its columns, split at
// commas only, whatever else the record holds; empty columns left out.
std::vector<forward::Field> RecordFields(std::string_view record);

enum class JournalStatus { Found, None, Failed };

// The record of the newest record event of this source for the state key:
// Found with mark set, None when the log holds none, Failed (error set) when
// the log cannot be read. Only the events numbered above afterRecord and
// below beforeRecord (0: no bound) are looked at, so that a search whose
// bounds are known costs what lies between them, not the log's size;
// recordNumber, when given, receives the found event's number.
JournalStatus FindNewestRecordMark(const std::string& stateKey, RecordMark& mark, std::string& error,
                                   std::int64_t afterRecord = 0, std::int64_t beforeRecord = 0,
                                   std::int64_t* recordNumber = nullptr);
// The marks of the record events for the state key numbered below
// beforeRecord, newest first, appended to marks until it holds most; no
// more than reach events are looked at, so that a key with few events in a
// large log costs a bounded read.
JournalStatus FindOlderRecordMarks(const std::string& stateKey, std::vector<RecordMark>& marks, std::size_t most,
                                   std::string& error, std::int64_t beforeRecord, std::size_t reach);

}  // namespace zolt2
