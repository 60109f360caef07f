// zolt-eventlog: the event viewer of the Application log. "query" lists the
// events, "follow" prints new ones as they arrive until interrupted.
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "messages/convert.h"
#include "platform/eventlog/eventlog.h"
#include "tools/zolt-eventlog/render.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::size_t BATCH = 1000;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);

constexpr const char* USAGE =
    "Usage: zolt-eventlog query  [--log LOG] [--source NAME] [--level LEVEL] [--after RECORD] [--json]\n"
    "       zolt-eventlog follow [--log LOG] [--source NAME] [--level LEVEL] [--after RECORD] [--json]\n"
    "\n"
    "Shows an event log ($ZOLT_PLATFORM_ROOT/eventlog/LOG.db).\n"
    "  query           list the events, oldest first\n"
    "  follow          print new events as they arrive, until interrupted; with\n"
    "                  --after, the events after that record first\n"
    "  --log LOG       Application (the default) or System (the service manager's events)\n"
    "  --source NAME   only events of this source (exact name)\n"
    "  --level LEVEL   only events of this level: error, warning, information\n"
    "                  (or info), success, audit-success, audit-failure, or a number\n"
    "  --after RECORD  only events with a record number greater than RECORD\n"
    "  --json          one JSON object per line: record, time, source, level, type,\n"
    "                  event_id, code, category, strings, message, log, computer,\n"
    "                  user_sid, data\n"
    "  --help          show this text\n"
    "Exit status: 0 success, 1 the event log cannot be read, 2 bad usage.\n";

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int) { stopRequested = 1; }

struct Options {
  std::string command;
  eventlog::EventQuery query;
  bool afterGiven = false;
  bool json = false;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

std::optional<WORD> ParseLevel(std::string_view text) {
  std::string level = Lower(text);
  if (level == "error") return EVENTLOG_ERROR_TYPE;
  if (level == "warning" || level == "warn") return EVENTLOG_WARNING_TYPE;
  if (level == "information" || level == "info") return EVENTLOG_INFORMATION_TYPE;
  if (level == "success") return EVENTLOG_SUCCESS;
  if (level == "audit-success") return EVENTLOG_AUDIT_SUCCESS;
  if (level == "audit-failure") return EVENTLOG_AUDIT_FAILURE;
  std::uint64_t number = 0;
  if (ParseUnsigned(text, 0xFFFF, number)) return static_cast<WORD>(number);
  return std::nullopt;
}

int UsageError(const std::string& problem) {
  std::cerr << "zolt-eventlog: " << problem << "\n" << USAGE;
  return EXIT_USAGE;
}

// Returns -1 when the options are good, otherwise the exit code.
int ParseOptions(int argc, char** argv, Options& options) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (auto a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return EXIT_OK;
    }
  }
  if (args.empty()) return UsageError("a command is needed");
  options.command = args[0];
  if (options.command != "query" && options.command != "follow") {
    return UsageError("unknown command '" + options.command + "'");
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--json") {
      if (value) return UsageError("--json takes no value");
      options.json = true;
      continue;
    }
    if (name != "--log" && name != "--source" && name != "--level" && name != "--after") {
      return UsageError("unknown option '" + std::string(arg) + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) return UsageError(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "--log") {
      // Only a known log: the name becomes part of a file path.
      if (!eventlog::IsKnownLog(std::string(*value))) return UsageError("unknown log '" + std::string(*value) + "'");
      options.query.logName = std::string(*value);
    } else if (name == "--source") {
      options.query.source = std::string(*value);
    } else if (name == "--level") {
      auto type = ParseLevel(*value);
      if (!type) return UsageError("unknown level '" + std::string(*value) + "'");
      options.query.type = type;
    } else {
      std::uint64_t after = 0;
      if (!ParseUnsigned(*value, INT64_MAX, after)) {
        return UsageError("--after needs a record number, not '" + std::string(*value) + "'");
      }
      options.query.afterRecord = static_cast<std::int64_t>(after);
      options.afterGiven = true;
    }
  }
  return -1;
}

void Print(const eventlog::EventRecord& event, bool json) {
  if (json) {
    std::cout << viewer::FormatJson(event) << '\n';
  } else {
    // The readable form goes out in the terminal's character set.
    std::cout << Utf8ToAnsi(viewer::FormatText(event));
  }
}

int CannotRead(const std::string& error) {
  std::cout.flush();
  std::cerr << "zolt-eventlog: " << error << "\n";
  return EXIT_UNREADABLE;
}

// Prints the events after query.afterRecord in batches and moves afterRecord
// to the last one printed. Returns false (with error) when the log is unreadable.
bool PrintNewEvents(eventlog::EventQuery& query, bool json, std::string& error) {
  query.limit = BATCH;
  for (;;) {
    std::vector<eventlog::EventRecord> events;
    auto status = eventlog::ReadEvents(query, events, error);
    if (status == eventlog::ReadStatus::Failed) return false;
    for (const auto& e : events) {
      Print(e, json);
      query.afterRecord = e.recordNumber;
    }
    std::cout.flush();
    if (events.size() < BATCH || stopRequested) return true;
  }
}

int Query(Options& options) {
  std::string error;
  if (!PrintNewEvents(options.query, options.json, error)) return CannotRead(error);
  return EXIT_OK;
}

int Follow(Options& options) {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::string error;
  if (!options.afterGiven) {
    // Only what arrives from now on.
    if (eventlog::LastRecordNumber(options.query.logName, options.query.afterRecord, error) ==
        eventlog::ReadStatus::Failed) {
      return CannotRead(error);
    }
  }
  while (!stopRequested) {
    if (!PrintNewEvents(options.query, options.json, error)) return CannotRead(error);
    for (auto slept = std::chrono::milliseconds(0); slept < POLL_INTERVAL && !stopRequested;
         slept += std::chrono::milliseconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  Options options;
  if (int rc = ParseOptions(argc, argv, options); rc >= 0) return rc;
  return options.command == "query" ? Query(options) : Follow(options);
}
