// zolt-eventlog: the event viewer of the Application log. "query" lists the
// events, "follow" prints new ones as they arrive until interrupted.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "messages/convert.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/codepage.h"
#include "tools/zolt-eventlog/limits.h"
#include "tools/zolt-eventlog/render.h"
#include "tools/zolt-eventlog/time_spec.h"

namespace {

// Turns the command line into an exit code in steps that each can end the run: the arguments are
// parsed, the platform root is checked, then matching events are read from the store and printed.
// Both reading commands share one routine that carries a record number as its cursor; a single
// listing calls it once, while following calls it again and again with the cursor where the last
// call left it. The filters go to the store and are applied again to what comes back. A signal
// only sets a flag, which the reading and waiting loops test.
constexpr int EXIT_OK = 0;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;
// Both the limit of a read and the test for its end use this number, so they must stay the same.
// With 2500 events the reads return 1000, 1000 and 500, and the short one ends the loop; with
// exactly 1000 a second, empty read is needed to find the end.
constexpr std::size_t BATCH = 1000;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);
constexpr const char* DEFAULT_ROOT = "/var/lib/zolt-platform";

constexpr const char* USAGE =
    "Usage: zolt-eventlog query  [OPTION...]\n"
    "       zolt-eventlog follow [OPTION...]\n"
    "       zolt-eventlog limits [--log LOG] [--max-size BYTES]\n"
    "\n"
    "Shows an event log ($ZOLT_PLATFORM_ROOT/eventlog/LOG.db).\n"
    "  query             list the events, oldest first\n"
    "  follow            print new events as they arrive, until interrupted; with\n"
    "                    --after or --lines, the events before now first\n"
    "  limits            the log's maximum size, what it does when full and how\n"
    "                    much is in use; --max-size BYTES (or with K, M, G) sets it\n"
    "  --log LOG         Application (the default) or System (the service manager's\n"
    "                    events)\n"
    "  --source NAME     only events of this source (letter case does not matter)\n"
    "  --level LIST      only events of these levels, e.g. error,warning: error (or\n"
    "                    err), warning (warn), information (info), success (ok),\n"
    "                    audit-success (audit-ok), audit-failure (audit-fail), or a\n"
    "                    number; in any letter case; may be repeated\n"
    "  --id CODE         only events with this Event ID (the 16-bit code the text\n"
    "                    form shows); may be repeated, or a list such as 2000,2100\n"
    "  --since TIME      only events at or after TIME (local time)\n"
    "  --until TIME      only events at or before TIME (local time)\n"
    "                    TIME: \"2026-12-20 10:00[:00]\", \"2026-12-20\", \"10:00\",\n"
    "                    today, yesterday, tomorrow, now, -1h, +30min, -2d, @EPOCH\n"
    "  -n, --lines N     only the last N of the events that match\n"
    "  --after RECORD    only events with a record number greater than RECORD\n"
    "  --json            one JSON object per line: record, time, source, level, type,\n"
    "                    event_id, code, category, strings, message, log, computer,\n"
    "                    user_sid, data\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "Exit status: 0 success, 1 the event log cannot be read (or the platform root\n"
    "does not exist), 2 bad usage.\n";

// The handler may interrupt any statement, and volatile sig_atomic_t is the kind of object it may
// portably write. It is set once and not cleared.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int) { stopRequested = 1; }

// Empty lists and unset optionals mean no filter. Values within levels or codes are alternatives,
// while the different filters must all hold.
struct Options {
  std::string command;
  std::string logName = eventlog::APPLICATION_LOG;
  std::int64_t afterRecord = 0;
  // Tells "--after 0" from no --after, as afterRecord is 0 in both cases. Following with "--after
  // 0" prints the events already in the log first; without the option it starts behind them.
  bool afterGiven = false;
  bool json = false;
  std::optional<std::string> source;  // lower case
  std::vector<WORD> levels;
  std::vector<WORD> codes;
  // Seconds since the epoch, compared with an event's generation time; both bounds are inclusive.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::size_t> lines;
};

bool Japanese() { return IsJapaneseUserInterface(); }

// Changes only the ASCII letters, whatever the locale, so the bytes of multibyte UTF-8 characters
// pass through untouched. Two names that differ in the case of a non-ASCII letter therefore stay
// different.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes digits only, with no sign or blanks, and leaves out unchanged on failure.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the sum below cannot
  // wrap before it is compared with max. Leading zeros count towards the nineteen.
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

// Each level by its long and short names, and as the text form and --json
// name it ("Audit Success"), so that what one sees can be typed back.
struct LevelName {
  // Must be in lower case, because the lookup lowers what the user typed but not this.
  const char* name;
  WORD type;
};
constexpr LevelName LEVELS[] = {
    {"error", EVENTLOG_ERROR_TYPE},
    {"err", EVENTLOG_ERROR_TYPE},
    {"warning", EVENTLOG_WARNING_TYPE},
    {"warn", EVENTLOG_WARNING_TYPE},
    {"information", EVENTLOG_INFORMATION_TYPE},
    {"info", EVENTLOG_INFORMATION_TYPE},
    {"success", EVENTLOG_SUCCESS},
    {"ok", EVENTLOG_SUCCESS},
    {"audit-success", EVENTLOG_AUDIT_SUCCESS},
    {"audit success", EVENTLOG_AUDIT_SUCCESS},
    {"audit-ok", EVENTLOG_AUDIT_SUCCESS},
    {"audit-failure", EVENTLOG_AUDIT_FAILURE},
    {"audit failure", EVENTLOG_AUDIT_FAILURE},
    {"audit-fail", EVENTLOG_AUDIT_FAILURE},
};

std::optional<WORD> ParseLevel(std::string_view text) {
  const std::string level = Lower(text);
  for (const LevelName& l : LEVELS) {
    if (level == l.name) return l.type;
  }
  std::uint64_t number = 0;
  // Any 16-bit number is accepted, even one without a name in the table, so events of an unusual
  // type can still be selected. The bound keeps the cast from cutting off bits.
  if (ParseUnsigned(text, 0xFFFF, number)) return static_cast<WORD>(number);
  return std::nullopt;
}

// The comma-separated items of a list value; empty items are refused.
bool SplitList(std::string_view value, std::vector<std::string_view>& items) {
  // For "error,warning" the first comma is at 5, giving "error" and a new start of 6; no further
  // comma is found, so "warning" is the last item. For "2000," the start equals the length, the
  // item is empty and the list is refused. The items are views into value and must not outlive its
  // text.
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    if (item.empty()) return false;
    items.push_back(item);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The one line that says what is wrong, and where the rest is: the whole
// usage text would bury it.
int UsageError(const std::string& problem) {
  std::cerr << "zolt-eventlog: " << problem
            << "\nUsage: zolt-eventlog query|follow|limits [OPTION...]; zolt-eventlog --help lists the options.\n";
  return EXIT_USAGE;
}

// Returns -1 when the options are good, otherwise the exit code.
int ParseOptions(int argc, char** argv, Options& options) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Searches all arguments before any is checked, so --help works beside a mistake elsewhere, and
  // even where an option would take it as its value.
  for (auto a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return EXIT_OK;
    }
    if (a == "--version") {
      std::cout << "zolt-eventlog " << ZOLT_VERSION << "\n";
      return EXIT_OK;
    }
  }
  if (args.empty()) return UsageError("a command is needed");
  options.command = args[0];
  // "limits" as the first argument does not get here, since main hands it on before parsing.
  if (options.command != "query" && options.command != "follow") {
    return UsageError("unknown command '" + options.command + "': query, follow or limits");
  }
  // Taken once, so that relative times in --since and --until count from the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so "--source=a=b" has the value "a=b". An empty value as in
    // "--log=" still counts as given and is left to the option's own check. Short options are not
    // split, which makes "-n=5" an unknown option.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "-n") name = "--lines";
    if (name == "--json") {
      if (value) return UsageError("--json takes no value");
      options.json = true;
      continue;
    }
    if (name != "--log" && name != "--source" && name != "--level" && name != "--after" && name != "--id" &&
        name != "--since" && name != "--until" && name != "--lines") {
      return UsageError("unknown option '" + std::string(arg) + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) return UsageError(std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like, so "--since -1h" works although the
      // value begins with a dash. Moving i keeps it from being read as an option.
      value = args[++i];
    }
    const std::string text(*value);
    if (name == "--log") {
      // Only a known log: the name becomes part of a file path.
      if (!eventlog::IsKnownLog(text)) return UsageError("unknown log '" + text + "'");
      options.logName = text;
    } else if (name == "--source") {
      options.source = Lower(text);
    } else if (name == "--level" || name == "--id") {
      std::vector<std::string_view> items;
      if (!SplitList(*value, items)) return UsageError(std::string(name) + " needs a list, not '" + text + "'");
      for (auto item : items) {
        if (name == "--level") {
          auto type = ParseLevel(item);
          if (!type) {
            return UsageError("unknown level '" + std::string(item) +
                              "': error (err), warning (warn), information (info), success (ok), audit-success "
                              "(audit-ok), audit-failure (audit-fail), or a number");
          }
          // Adds to the list, so repeated options widen the choice; for the options holding a
          // single value, the last one given wins.
          options.levels.push_back(*type);
        } else {
          std::uint64_t code = 0;
          if (!ParseUnsigned(item, 0xFFFF, code)) {
            return UsageError("--id needs an Event ID from 0 to 65535, not '" + std::string(item) + "'");
          }
          options.codes.push_back(static_cast<WORD>(code));
        }
      }
    } else if (name == "--since" || name == "--until") {
      auto seconds = viewer::ParseTimeSpec(text, now);
      if (!seconds) return UsageError(std::string(name) + " needs a time, not '" + text + "'");
      (name == "--since" ? options.since : options.until) = *seconds;
    } else if (name == "--lines") {
      std::uint64_t lines = 0;
      if (!ParseUnsigned(*value, 1000000000, lines)) {
        return UsageError("--lines needs a number of events, not '" + text + "'");
      }
      options.lines = static_cast<std::size_t>(lines);
    } else {
      // Only --after is left here, because other names were handled or refused above.
      std::uint64_t after = 0;
      if (!ParseUnsigned(*value, INT64_MAX, after)) {
        return UsageError("--after needs a record number, not '" + text + "'");
      }
      options.afterRecord = static_cast<std::int64_t>(after);
      options.afterGiven = true;
    }
  }
  // Exit codes are 0 or higher, so -1 cannot be mistaken for the 0 that --help returns.
  return -1;
}

// Repeats on each event the conditions that Filter gives to the store, so the two must be changed
// together.
bool Matches(const Options& options, const eventlog::EventRecord& event) {
  if (options.source && Lower(event.source) != *options.source) return false;
  if (!options.levels.empty()) {
    bool found = false;
    for (WORD level : options.levels) found = found || level == event.type;
    if (!found) return false;
  }
  if (!options.codes.empty()) {
    bool found = false;
    // Only the low 16 bits of the stored identifier are the Event ID that users see: 0xC00007D0
    // has the low half 0x07D0 and matches "--id 2000".
    for (WORD code : options.codes) found = found || code == (event.eventId & 0xFFFFu);
    if (!found) return false;
  }
  if (options.since && event.timeGenerated < *options.since) return false;
  if (options.until && event.timeGenerated > *options.until) return false;
  return true;
}

void Print(const eventlog::EventRecord& event, bool json) {
  if (json) {
    // JSON skips the character set conversion that the readable form goes through, and gets its
    // line end here.
    std::cout << viewer::FormatJson(event) << '\n';
  } else {
    // The readable form goes out in the terminal's character set.
    std::cout << Utf8ToAnsi(viewer::FormatText(event));
  }
}

int CannotRead(const std::string& error) {
  // Events already printed, such as the readable part of a damaged log, come out before the reason
  // for the failure.
  std::cout.flush();
  std::cerr << "zolt-eventlog: " << error << "\n";
  return EXIT_UNREADABLE;
}

// The filters of the options, for the store to answer (from its indexes
// where it has them).
void Filter(const Options& options, eventlog::EventQuery& query) {
  // The name is already in lower case. The log, the record range and the limit are left for the
  // caller to set.
  query.sourceAnyCase = options.source;
  query.types = options.levels;
  query.codes = options.codes;
  query.since = options.since;
  query.until = options.until;
}

// Reads the events after afterRecord in batches, hands each that matches to
// sink, and moves afterRecord to the last one read. Returns false (with error)
// when the log is unreadable.
template <class Sink>
bool ReadNewEvents(const Options& options, std::int64_t& afterRecord, std::string& error, Sink&& sink) {
  eventlog::EventQuery query;
  query.logName = options.logName;
  query.limit = BATCH;
  Filter(options, query);
  // A damaged log shows what could be read of it, then fails with the reason.
  bool damaged = false;
  for (;;) {
    query.afterRecord = afterRecord;
    std::vector<eventlog::EventRecord> events;
    auto status = eventlog::ReadEvents(query, events, error);
    if (status == eventlog::ReadStatus::Failed) return false;
    damaged = damaged || status == eventlog::ReadStatus::Damaged;
    for (auto& e : events) {
      // Moves on for events that do not match too; otherwise a batch without a match would be read
      // again forever. It comes before the event is moved into sink, and relies on records
      // arriving in ascending order.
      afterRecord = e.recordNumber;
      if (Matches(options, e)) sink(std::move(e));
    }
    // A stop takes effect between batches, so the events already fetched are still handed on.
    // Damage does not end the loop early; it only turns the final result into a failure.
    if (events.size() < BATCH || stopRequested) return !damaged;
  }
}

// The events after afterRecord that match, or with --lines the last N of them.
bool PrintNewEvents(const Options& options, std::int64_t& afterRecord, std::string& error,
                    std::optional<std::size_t> last) {
  if (!last) {
    bool ok = ReadNewEvents(options, afterRecord, error, [&](eventlog::EventRecord e) { Print(e, options.json); });
    // Following calls this on every poll, and the flush makes new events show at once even when
    // the output is a pipe.
    std::cout.flush();
    return ok;
  }
  // The newest first, as many as asked for, up to the newest record there is
  // now; following goes on from there.
  std::int64_t top = 0;
  const eventlog::ReadStatus topStatus = eventlog::LastRecordNumber(options.logName, top, error);
  if (topStatus == eventlog::ReadStatus::Failed) return false;
  std::vector<eventlog::EventRecord> events;
  eventlog::ReadStatus status = topStatus;
  if (*last > 0 && top > afterRecord) {
    eventlog::EventQuery query;
    query.logName = options.logName;
    // Bounds the read at the newest record seen above. If that is 500, the bound is 501; a record
    // 501 arriving in between would otherwise be printed here and again by the next poll, which
    // starts after 500.
    query.afterRecord = afterRecord;
    // 0: no bound, for a newest record as high as a number goes.
    query.beforeRecord = top < std::numeric_limits<std::int64_t>::max() ? top + 1 : 0;
    query.newestFirst = true;
    // The store counts the limit, so the filters must reach it as well: an event that only Matches
    // drops is not made up for by an older one.
    query.limit = *last;
    Filter(options, query);
    status = eventlog::ReadEvents(query, events, error);
    if (status == eventlog::ReadStatus::Failed) return false;
  }
  // The events came newest first so that the limit kept the latest ones; walking backwards prints
  // them oldest first.
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    if (Matches(options, *e)) Print(*e, options.json);
  }
  std::cout.flush();
  // The larger value keeps the cursor from going back: with "--after 900" and a newest record of
  // 500 it stays at 900.
  afterRecord = std::max(afterRecord, top);
  return status != eventlog::ReadStatus::Damaged && topStatus != eventlog::ReadStatus::Damaged;
}

// The root that is looked at; a missing one is reported (false) so that a
// forgotten or mistyped ZOLT_PLATFORM_ROOT shows, and a root without a log
// is noted while the variable is set.
bool CheckRoot(const std::string& logName, bool noteMissingLog = true) {
  const char* variable = std::getenv("ZOLT_PLATFORM_ROOT");
  // A variable that is set but empty counts as not set, and the default root is used.
  const bool set = variable != nullptr && *variable != '\0';
  const std::string root = set ? variable : DEFAULT_ROOT;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string where = set ? "ZOLT_PLATFORM_ROOT" : (Japanese() ? "既定値" : "the default");
    std::cerr << "zolt-eventlog: "
              << (Japanese() ? "プラットフォームのルート " + root + " (" + where + ") がありません"
                             : "the platform root " + root + " (" + where + ") does not exist")
              << "\n";
    return false;
  }
  const std::string store = eventlog::StorePath(logName);
  // A missing log is only a note, not a failure, since the log may be created later. It appears
  // only with the variable set, where a wrong path is the likelier cause.
  if (set && noteMissingLog && ::stat(store.c_str(), &st) != 0) {
    std::cerr << "zolt-eventlog: "
              << (Japanese() ? "イベントログ " + store + " はまだありません" : "no event log at " + store + " yet")
              << "\n";
  }
  return true;
}

int Query(const Options& options) {
  std::string error;
  // A copy, because the read moves the cursor while the options stay constant.
  std::int64_t after = options.afterRecord;
  if (!PrintNewEvents(options, after, error, options.lines)) return CannotRead(error);
  return EXIT_OK;
}

int Follow(const Options& options) {
  // Installed before the first read, so an interrupt during a long backlog also ends after the
  // current batch with exit code 0 instead of killing the process.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::string error;
  std::int64_t after = options.afterRecord;
  if (!options.afterGiven && !options.lines) {
    // Only what arrives from now on.
    if (eventlog::LastRecordNumber(options.logName, after, error) == eventlog::ReadStatus::Failed)
      return CannotRead(error);
  } else if (!PrintNewEvents(options, after, error, options.lines)) {
    return CannotRead(error);
  }
  while (!stopRequested) {
    // Without a count, as --lines applies only to the events before the start; from here on every
    // new match is printed.
    if (!PrintNewEvents(options, after, error, std::nullopt)) return CannotRead(error);
    // The interval of 200 ms is slept in ten slices of 20 ms, so a stop is noticed within about
    // one slice even if the signal does not cut the sleep short.
    for (auto slept = std::chrono::milliseconds(0); slept < POLL_INTERVAL && !stopRequested;
         slept += std::chrono::milliseconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  // A program starts in the "C" locale; this takes over the user's from the environment before
  // anything is printed.
  std::setlocale(LC_ALL, "");
  // Only the first argument is tested, so what follows, --help included, goes to the limits
  // command unparsed.
  if (argc > 1 && std::string_view(argv[1]) == "limits") {
    // limits says itself that there is no log yet.
    return viewer::LimitsCommand(std::vector<std::string_view>(argv + 2, argv + argc),
                                 [](const std::string& logName) { return CheckRoot(logName, false); });
  }
  Options options;
  // Zero also ends the run here: it means that the help or the version has been printed.
  if (int rc = ParseOptions(argc, argv, options); rc >= 0) return rc;
  if (!CheckRoot(options.logName)) return EXIT_UNREADABLE;
  // The parser lets only two commands through, so anything but "query" is "follow".
  return options.command == "query" ? Query(options) : Follow(options);
}
