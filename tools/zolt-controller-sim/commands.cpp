// The stand-in's commands: "exit", "readlog -a", canned outputs, and an error
// for everything else.
#include "commands.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sim {
namespace {

const char* const TITLE = "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = s.str();
  return true;
}

// Every line ends in CR LF, as the controller writes it.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::size_t lineEnd = stop;
    if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
    out.append(text, start, lineEnd - start);
    out += "\r\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void AppendRecord(std::string& out, std::int64_t index, std::int64_t total) {
  static const char* const severities[] = {"Info", "Warning", "Error"};
  const std::int64_t sequence = total - index + 1;  // the newest record has the highest sequence number
  const std::int64_t seconds = sequence;
  char line[256];
  int n = std::snprintf(
      line, sizeof line,
      "%lld,%s,Active,System,2024-%02lld-%02lld %02lld:%02lld:%02lld,%lld,0x%08llX,"
      "Generated event record %lld of the stand-in controller,False\r\n",
      static_cast<long long>(index), severities[sequence % 3], static_cast<long long>(1 + (seconds / 2419200) % 12),
      static_cast<long long>(1 + (seconds / 86400) % 28), static_cast<long long>((seconds / 3600) % 24),
      static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60),
      static_cast<long long>(sequence), static_cast<unsigned long long>(0x40000000 + sequence % 4096),
      static_cast<long long>(sequence));
  out.append(line, static_cast<std::size_t>(n));
}

}  // namespace

std::string GenerateTable(std::int64_t records) {
  std::string out;
  out.reserve(static_cast<std::size_t>(records) * 110 + 100);
  out += TITLE;
  out += "\r\n";
  for (std::int64_t i = 1; i <= records; ++i) AppendRecord(out, i, records);
  return out;
}

std::string GenerateTableOfSize(std::size_t bytes) {
  // Records are about 108 bytes; count them first so that the indexes run
  // from the newest (1) to the oldest.
  std::string probe;
  AppendRecord(probe, 1, 1);
  std::int64_t records = static_cast<std::int64_t>(bytes / probe.size()) + 1;
  std::string table = GenerateTable(records);
  // Later records are longer (more digits); settle on the first count that
  // reaches the size.
  const double average = static_cast<double>(table.size()) / static_cast<double>(records);
  records = static_cast<std::int64_t>(static_cast<double>(bytes) / average) + 1;
  table = GenerateTable(records);
  while (table.size() < bytes) table = GenerateTable(records += 100);
  return table;
}

CommandResult RunCommand(const Options& options, const std::string& command) {
  CommandResult r;
  if (auto refused = options.refusals.find(command); refused != options.refusals.end()) {
    r.exitStatus = refused->second.first;
    r.errorOutput = refused->second.second + "\r\n";
    return r;
  }
  if (command == "exit") {
    r.output = options.prompt;
    r.exitStatus = options.exitStatusOfExit;
    return r;
  }
  if (command == "readlog -a") {
    if (options.tableRecords >= 0 || options.tableMegabytes >= 0) {
      // A generated table depends on the options alone: made once, so that
      // the time a run takes is the transfer's, not the making's.
      static std::once_flag once;
      static std::string generated;
      std::call_once(once, [&] {
        generated = options.tableRecords >= 0
                        ? GenerateTable(options.tableRecords)
                        : GenerateTableOfSize(static_cast<std::size_t>(options.tableMegabytes * 1000000.0));
      });
      r.output = generated;
    } else if (!options.tableFile.empty()) {
      std::string content;
      if (!ReadFile(options.tableFile, content)) {
        r.output = "Event log is not available.\r\n";
        r.exitStatus = 1;
        return r;
      }
      r.output = options.tableRaw ? content : WithCrLf(content);
    } else {
      r.output = std::string(TITLE) + "\r\n";
    }
    return r;
  }
  auto canned = options.outputs.find(command);
  if (canned != options.outputs.end()) {
    if (!ReadFile(canned->second, r.output)) {
      r.output = "Command output is not available.\r\n";
      r.exitStatus = 1;
    }
    return r;
  }
  r.output = "Command not recognized: " + command + "\r\n";
  r.exitStatus = 1;
  return r;
}

}  // namespace sim
