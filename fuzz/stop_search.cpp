// The search for where a table's read stops, from a state of any
// "lastrecord" and "olderrecords", over a table that arrives in pieces: the
// part the read keeps gives the same records and the same next state as the
// whole table; the state holds no long record whole; read again with that
// state, whole or in pieces, the table gives no record (nothing copied twice).
//
// Input: the first byte is how many of the lines that follow are the state
// (0 to 15: "lastrecord", then "olderrecords"), the second the size of the
// pieces (1 to 256 bytes); the remaining lines are the table's records,
// newest first (the harness adds the title and each Index). A line that
// starts with \x01 stands for a long record: 16 KiB of filler and the rest
// of the line, so that such records are alike in their first bytes and differ
// in their length or their end; in the state, \x02 stands for the same record
// as a state file keeps it, as its mark.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "controller/readlog_command.h"
#include "controller/record_digest.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/lines.h"

namespace {

const std::string TITLE = zolt2::CReadLogCommand::DEFAULT_TITLE;

class Command : public zolt2::CReadLogCommand {
 public:
  Command() : CReadLogCommand("readlog -a", {}, {}, {{"severity", "E,W,I"}}, "") {}
  // What the read keeps of the output when it arrives in pieces of that size.
  std::string Kept(std::string_view output, std::size_t piece) {
    std::string bytes;
    for (std::size_t at = 0; at < output.size(); at += piece) {
      const std::size_t from = bytes.size();
      bytes.append(output.substr(at, piece));
      if (const std::size_t needed = NeededOutput(bytes, from); needed < bytes.size()) {
        bytes.resize(needed);
        break;
      }
    }
    return bytes;
  }
};

std::string Expanded(std::string_view line, bool state) {
  if (line.empty() || (line[0] != '\x01' && (!state || line[0] != '\x02'))) return std::string(line);
  std::string record(zolt2::RecordMark::MAX_PREFIX, 'L');
  record.append(line.substr(1));
  if (line[0] == '\x01') return record;
  return zolt2::LongRecordForm(record.size(), zolt2::DigestOf(record),
                               std::string_view(record).substr(0, zolt2::RecordMark::MAX_PREFIX));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t stateLines = data[0] % 16;
  const std::size_t piece = data[1] + 1u;
  const std::vector<std::string_view> lines =
      fuzzlines::Split(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::size_t split = std::min(stateLines, lines.size());

  zolt2::PersistentData state;
  if (split > 0) {
    state["lastrecord"] = Expanded(lines[0], true);
    std::string older;
    for (std::size_t i = 1; i < split; ++i) older += (i > 1 ? "\n" : "") + Expanded(lines[i], true);
    if (split > 1) state["olderrecords"] = older;
  }
  // The table as the controller prints it; a record holds no line end.
  std::string output = TITLE + "\r\n";
  for (std::size_t i = split; i < lines.size(); ++i) {
    std::string record = Expanded(lines[i], false);
    record.erase(std::remove(record.begin(), record.end(), '\r'), record.end());
    record.erase(std::remove(record.begin(), record.end(), '\0'), record.end());
    output += std::to_string(lines.size() - i) + "," + record + "\r\n";
  }

  // Records are written as events; the store is made afresh now and then so
  // that it does not grow with the run.
  static unsigned inputs = 0;
  if (++inputs % 256 == 0) {
    std::error_code ec;
    std::filesystem::remove_all(fuzzenv::Dir() / "root", ec);
  }
  Command whole, pieces;
  whole.SetPersistentData(state);
  pieces.SetPersistentData(state);
  const std::string kept = whole.ProcessOutput(output);
  if (pieces.ProcessOutput(pieces.Kept(output, piece)) != kept) std::abort();
  const zolt2::PersistentData next = whole.GetPersistentData();
  if (pieces.GetPersistentData() != next) std::abort();
  for (const auto& [key, value] : next) {
    std::size_t line = 0;
    for (const char c : value) {
      line = c == '\n' ? 0 : line + 1;
      if (line > zolt2::RecordMark::MAX_PREFIX + 128) std::abort();  // a long record kept whole
    }
  }

  // Read again with the state it left: nothing is new.
  for (const bool inPieces : {false, true}) {
    Command again;
    again.SetPersistentData(next);
    if (!again.ProcessOutput(inPieces ? again.Kept(output, piece) : output).empty()) std::abort();
  }
  return 0;
}
