// The dry run of the next poll: one connection and login as the service makes
// them (ssh::CClient, host key checked), the configured commands run on it,
// and for "readlog -a" the decision on every record of the table. The
// commands run through the plain exec channel, so no event is written; the
// decisions are made with the service's own pieces (prompt cutter, severity
// list of the read-log command, the commands' filter matching).
#include <fmt/format.h>

#include <memory>

#include "conf/path.h"
#include "controller/command.h"
#include "controller/output_lines.h"
#include "controller/readlog_command.h"
#include "controller/state_keys.h"
#include "crypto/cipher.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/net/winsock.h"
#include "platform/text/escape.h"
#include "ssh/client.h"
#include "ssh/client_exec.h"
#include "tools/zolt-check/check.h"
#include "worker/journal_marks.h"

namespace check {

namespace {

constexpr const char* PROMPT_COMMAND = "exit";
constexpr const char* DEFAULT_PROMPT = zolt2::DEFAULT_PROMPT;
// Taken from the read-log command itself, so the entry whose records are judged one by one is
// picked by the same text that class uses.
constexpr const char* READLOG_COMMAND = zolt2::CReadLogCommand::COMMAND_TEXT;

// Command output and most settings text are narrow strings, while the report takes UTF-8. Matching
// is done on the narrow text and conversion is left to the moment of printing.
std::string Utf8(const std::string& narrow) { return AnsiToUtf8(narrow); }

// Winsock for the process's one connection.
class CWinsock {
 public:
  CWinsock() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~CWinsock() {
    // Each successful WSAStartup needs exactly one WSACleanup; after a failed start there is
    // nothing to undo.
    if (ok_) WSACleanup();
  }
  // A copy would call WSACleanup a second time for a single WSAStartup, so copying is ruled out.
  CWinsock(const CWinsock&) = delete;
  CWinsock& operator=(const CWinsock&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The first filter of the list that is found in the record: its index, or -1.
int FirstMatch(const std::vector<std::unique_ptr<zolt2::CCommand>>& one, const std::string& record, bool white) {
  // Each element holds a single filter in the order of the settings, so the position found here is
  // also the filter's index there. With the filters A and B, a record that only B matches gives 1.
  // An empty list gives -1.
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (white ? one[i]->MatchWhiteFilters(record) : one[i]->MatchBlackFilters(record)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A filter slower than this per record holds a poll of many records: a
// sound one takes microseconds. Each filter is timed on the table's records
// for at most TIMING_BUDGET_NS of processor time (the rest of the table is
// then left untimed), so that a slow one does not use up the dry run's time.
constexpr std::int64_t SLOW_RECORD_NS = 500'000;
constexpr std::int64_t TIMING_BUDGET_NS = 2'000'000'000;

// Times every filter of the entry alone on the records (each without its
// index) and warns of one that is slow or could not judge some of them
// within the matching limits, as the service's event 2800 would.
void TimeFilters(const CReport& report, const conf::Command::CConf& entry, const std::string& prompt,
                 const std::vector<std::string>& records) {
  const std::string command = Utf8(entry.command);
  for (const bool white : {true, false}) {
    const auto& filters = white ? entry.white_filters : entry.black_filters;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const std::vector<std::string> one{filters[i]};
      const zolt2::CCommand alone(entry.command, white ? one : std::vector<std::string>{},
                                  white ? std::vector<std::string>{} : one, ssh::OptionMap{}, prompt);
      const std::int64_t start = ThreadCpuNanoseconds();
      std::int64_t spent = 0;
      std::size_t timed = 0;
      for (const auto& record : records) {
        static_cast<void>(white ? alone.MatchWhiteFilters(record) : alone.MatchBlackFilters(record));
        ++timed;
        spent = ThreadCpuNanoseconds() - start;
        if (spent >= TIMING_BUDGET_NS) break;
      }
      if (timed == 0) continue;
      const std::int64_t perRecord = spent / static_cast<std::int64_t>(timed);
      const std::uint64_t failed = alone.GetFilterTallies(white).at(0).failed;
      if (perRecord < SLOW_RECORD_NS && failed == 0) continue;
      const char* list = white ? "white_filters" : "black_filters";
      const std::string ms = fmt::format("{:.1f}", static_cast<double>(perRecord) / 1e6);
      std::string text =
          Japanese() ? fmt::format(
                           "{}: 警告: {} のフィルター {}:'{}' は遅い: 1 レコードあたり {} ミリ秒 ({} 件で計測)。"
                           "ポーリングは新しいレコードごとに同じだけかかります",
                           command, list, i, filters[i], ms, timed)
                     : fmt::format(
                           "{}: warning: the {} filter {}:'{}' is slow: {} ms a record (timed on {} records); a "
                           "poll spends as long on each new record",
                           command, list, i, filters[i], ms, timed);
      if (failed > 0) {
        text += Japanese() ? fmt::format(
                                 "。照合の上限までに {} 件を判定できませんでした (フィルターを通ったもの"
                                 "として残されます: イベント 2800)",
                                 failed)
                           : fmt::format(
                                 "; it could not judge {} of them within the matching limits (they are "
                                 "kept as if they passed it: event 2800)",
                                 failed);
      }
      text += Tr("; simplify it", "。式を簡単にしてください");
      report.Note("filter",
                  JsonMember("command", command) + "," + JsonMember("list", std::string(list)) + "," +
                      JsonMember("index", static_cast<std::int64_t>(i)) + "," + JsonMember("filter", filters[i]) + "," +
                      JsonMember("timed", static_cast<std::int64_t>(timed)) + "," +
                      JsonMember("ns_per_record", perRecord) + "," +
                      JsonMember("not_judged", static_cast<std::int64_t>(failed)),
                  text, 0);
    }
  }
}

// Two sums hold after a run: records = fresh + copied, and fresh = the four kept counts + dropped.
// For instance, 10 records of which 3 are copied leave 7 fresh ones; with 2 errors and 1
// information kept, 4 are dropped. The indexes of kept are 0 error, 1 warning, 2 information and 3
// other.
struct CTotals {
  std::int64_t records = 0;
  std::int64_t fresh = 0;
  std::int64_t copied = 0;
  std::int64_t kept[4] = {};
  std::int64_t dropped = 0;
};

// The filters of an entry, each alone as well as all together, for telling
// which one decided.
struct CEntryFilters {
  CEntryFilters(const conf::Command::CConf& entry, const std::string& prompt)
      : all(entry.command, entry.white_filters, entry.black_filters, {}, prompt) {
    for (const auto& f : entry.white_filters) {
      white.push_back(std::make_unique<zolt2::CCommand>(entry.command, std::vector<std::string>{f},
                                                        std::vector<std::string>{}, ssh::OptionMap{}, prompt));
    }
    for (const auto& f : entry.black_filters) {
      black.push_back(std::make_unique<zolt2::CCommand>(entry.command, std::vector<std::string>{},
                                                        std::vector<std::string>{f}, ssh::OptionMap{}, prompt));
    }
  }
  const zolt2::CCommand all;
  std::vector<std::unique_ptr<zolt2::CCommand>> white;
  std::vector<std::unique_ptr<zolt2::CCommand>> black;
};

// One record the next poll would read as new: its severity, the filters that
// decided, kept or dropped.
void ShowNewRecord(const CReport& report, const conf::Command::CConf& entry, const zolt2::CReadLogCommand& model,
                   const CEntryFilters& filters, const std::string& command, const std::string& index,
                   const std::string& record, CTotals& totals) {
  const char* none = Tr("none", "なし");
  const auto& white = filters.white;
  const auto& black = filters.black;
  const auto& all = filters.all;
  ++totals.fresh;
  const std::string* severity = nullptr;
  for (const auto& s : model.GetSeverities()) {
    if (record.starts_with(s)) {
      severity = &s;
      break;
    }
  }
  int whiteIndex = -1;
  int blackIndex = -1;
  bool kept = false;
  if (severity != nullptr) {
    whiteIndex = entry.white_filters.empty() ? -1 : FirstMatch(white, record, true);
    const bool whitePasses = entry.white_filters.empty() || whiteIndex >= 0;
    if (whitePasses) blackIndex = FirstMatch(black, record, false);
    static_cast<void>(whitePasses);
    // The decision is the command's own; the single filters only name the
    // one that decided.
    kept = all.MatchWhiteFilters(record) && !all.MatchBlackFilters(record);
  }
  if (kept) {
    ++totals.kept[zolt2::RecordLevelIndex(record)];
  } else {
    ++totals.dropped;
  }
  auto filterText = [&](int i, const std::vector<std::string>& filters, bool checked) {
    if (!checked) return std::string("-");
    if (filters.empty()) return std::string(Tr("(none set)", "(設定なし)"));
    if (i < 0) return std::string(none);
    return fmt::format("{}:'{}'", i, filters[static_cast<std::size_t>(i)]);
  };
  const bool whiteChecked = severity != nullptr;
  const bool blackChecked = severity != nullptr && (entry.white_filters.empty() || whiteIndex >= 0);
  report.Line(fmt::format("{:>6}  {}  {}  {}={}  {}={}  {}={}  {}", Utf8(index), Tr("new    ", "新規    "),
                          kept ? Tr("kept   ", "記録   ") : Tr("dropped", "破棄   "), Tr("severity", "重要度"),
                          severity != nullptr ? Utf8(*severity) : std::string(none), Tr("white", "白"),
                          filterText(whiteIndex, entry.white_filters, whiteChecked), Tr("black", "黒"),
                          filterText(blackIndex, entry.black_filters, blackChecked), Utf8(record)),
              2);
  if (report.Json()) {
    auto filterJson = [&](const char* name, int i, const std::vector<std::string>& filters) {
      if (i < 0) return JsonNull(name);
      return text::JsonString(name) + ":{" + JsonMember("index", i) + "," +
             JsonMember("filter", filters[static_cast<std::size_t>(i)]) + "}";
    };
    report.Object(JsonMember("type", std::string("record")) + "," + JsonMember("command", command) + "," +
                  JsonMember("index", Utf8(index)) + "," + JsonMember("record", Utf8(record)) + "," +
                  JsonMember("status", std::string("new")) + "," +
                  (severity != nullptr ? JsonMember("severity", Utf8(*severity)) : JsonNull("severity")) + "," +
                  filterJson("white", whiteIndex, entry.white_filters) + "," +
                  filterJson("black", blackIndex, entry.black_filters) + "," +
                  JsonMember("decision", std::string(kept ? "kept" : "dropped")));
  }
}

// The totals of the table, and the note on kept records of another severity.
void ShowTotals(const CReport& report, const std::string& command, const CTotals& totals) {
  const std::int64_t keptAll = totals.kept[0] + totals.kept[1] + totals.kept[2] + totals.kept[3];
  if (Japanese()) {
    report.Line(
        fmt::format("{}: 記録 {} 件: 新規 {} 件 (記録 {} 件: エラー {}、警告 {}、情報 {}、その他 {}; 破棄 {} 件)、"
                    "コピー済 {} 件",
                    command, totals.records, totals.fresh, keptAll, totals.kept[0], totals.kept[1], totals.kept[2],
                    totals.kept[3], totals.dropped, totals.copied));
  } else {
    report.Line(
        fmt::format("{}: {} records: {} new ({} kept: {} error, {} warning, {} information, {} other; "
                    "{} dropped), {} already copied",
                    command, totals.records, totals.fresh, keptAll, totals.kept[0], totals.kept[1], totals.kept[2],
                    totals.kept[3], totals.dropped, totals.copied));
  }
  if (totals.kept[3] > 0) {
    const std::string note = Tr("  (kept records of another severity are logged, not written as events)",
                                "  (その他の重要度の記録はログに残るだけで、イベントにはなりません)");
    report.Line(note);
    report.Object(JsonMember("type", std::string("note")) + "," + JsonMember("command", command) + "," +
                  JsonMember("message", note.substr(note.find_first_not_of(' '))));
  }
  report.Object(JsonMember("type", std::string("totals")) + "," + JsonMember("command", command) + "," +
                JsonMember("records", totals.records) + "," + JsonMember("new", totals.fresh) + "," +
                JsonMember("kept", keptAll) + "," + JsonMember("kept_error", totals.kept[0]) + "," +
                JsonMember("kept_warning", totals.kept[1]) + "," + JsonMember("kept_information", totals.kept[2]) +
                "," + JsonMember("kept_other", totals.kept[3]) + "," + JsonMember("dropped", totals.dropped) + "," +
                JsonMember("copied", totals.copied));
}

// Shows what the next poll would do with each record of the table; false
// when the title did not match. tableSeen: whether the title was found.
bool ShowReadLog(const CReport& report, const conf::Command::CConf& entry, const std::string& prompt,
                 const zolt2::PersistentData* state, const std::vector<zolt2::RecordMark>& journal,
                 const std::string& output, bool& tableSeen) {
  zolt2::CReadLogCommand model(entry.command, entry.white_filters, entry.black_filters, entry.options, prompt);
  if (state != nullptr) model.SetPersistentData(*state);
  model.SetJournalMarks(journal);
  const CEntryFilters filters(entry, prompt);
  const zolt2::CPromptCutter cutter(prompt);
  const std::string command = Utf8(entry.command);

  CTotals totals;
  std::vector<std::string> records;
  bool titleSeen = false;
  bool titleOk = true;
  std::string line;
  auto tableLine = [&](std::string_view raw) {
    cutter.Cut(raw, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return !line.empty();
  };
  // Where the service would stop, found by the service's own function: from
  // there down every record is older than what it copied.
  const zolt2::CStopFinder stop = model.FindStop(output);
  std::size_t recordNumber = 0;
  zolt2::ForEachLine(output, [&](std::string_view raw) {
    if (!titleOk || !tableLine(raw)) return;
    if (!titleSeen) {
      if (line == model.GetTitle()) {
        titleSeen = true;
        report.Line(command + ": " + Tr("the title matches", "見出しが一致します"));
        report.Object(JsonMember("type", std::string("title")) + "," + JsonMember("command", command) + "," +
                      JsonMember("ok", 1));
        return;
      }
      titleOk = false;
      const std::string message = FormatStringMessageA(IDS_TITLE_DID_NOT_MATCH, line);
      report.Line(command + ": " + Utf8(message));
      report.Object(JsonMember("type", std::string("title")) + "," + JsonMember("command", command) + "," +
                    JsonMember("ok", 0) + "," + JsonMember("line", Utf8(line)) + "," +
                    JsonMember("expected", Utf8(model.GetTitle())));
      return;
    }
    std::string index;
    std::string record = line;
    if (const std::size_t comma = record.find(','); comma != std::string::npos) {
      index = record.substr(0, comma);
      record.erase(0, comma + 1);
    }
    ++totals.records;
    records.push_back(record);
    if (!stop.IsNew(recordNumber++)) {
      ++totals.copied;
      report.Line(fmt::format("{:>6}  {}  {}", Utf8(index), Tr("copied ", "コピー済"), Utf8(record)), 2);
      report.Object(JsonMember("type", std::string("record")) + "," + JsonMember("command", command) + "," +
                    JsonMember("index", Utf8(index)) + "," + JsonMember("record", Utf8(record)) + "," +
                    JsonMember("status", std::string("copied")));
      return;
    }
    ShowNewRecord(report, entry, model, filters, command, index, record, totals);
  });
  tableSeen = titleSeen;
  if (!titleOk) return false;
  TimeFilters(report, entry, prompt, records);
  if (!titleSeen) {
    report.Line(command + ": " + Tr("the table is empty (no title)", "表が空です (見出しなし)"));
    report.Object(JsonMember("type", std::string("table")) + "," + JsonMember("command", command) + "," +
                  JsonMember("empty", 1));
  }
  ShowTotals(report, command, totals);
  return true;
}

// Calls both outputs and relies on each being silent in the other's mode. The object call is
// needed in text mode as well, because it also marks the end of a dry run step. The stage name
// becomes the JSON "type".
void Stage(const CReport& report, const char* stage, bool ok, const std::string& message) {
  report.Line(message);
  report.Object(JsonMember("type", std::string(stage)) + "," + JsonMember("ok", ok ? 1 : 0) + "," +
                JsonMember("message", message));
}

// The methods the handshake agreed on, one line (a direction named only when
// the two differ).
void ShowAgreedMethods(const CReport& report, const ssh::CClient::CAgreed& a) {
  auto pair = [](const std::string& out, const std::string& in) { return out == in ? out : out + "/" + in; };
  const std::string cipher = pair(a.cipherOut, a.cipherIn);
  const std::string mac = pair(a.macOut, a.macIn);
  report.Line(
      Japanese()
          ? fmt::format("SSH 方式: 鍵交換 {}、ホスト鍵 {}、暗号 {}、MAC {}", a.kex, a.hostKey, cipher, mac)
          : fmt::format("SSH methods: key exchange {}, host key {}, cipher {}, MAC {}", a.kex, a.hostKey, cipher, mac));
  report.Object(JsonMember("type", std::string("methods")) + "," + JsonMember("kex", a.kex) + "," +
                JsonMember("host_key", a.hostKey) + "," + JsonMember("cipher_out", a.cipherOut) + "," +
                JsonMember("cipher_in", a.cipherIn) + "," + JsonMember("mac_out", a.macOut) + "," +
                JsonMember("mac_in", a.macIn));
}

}  // namespace

int DryRun(const CReport& report, const CSettings& settings) {
  const CWinsock winsock;
  if (!winsock.Ok()) {
    Stage(report, "connect", false, "WSAStartup");
    return EXIT_CONNECT;
  }
  const conf::Server::CConf& server = settings.server;
  const std::string where = fmt::format("{}:{}", Utf8(server.server), server.port);
  ssh::CClient client(conf::CPath::GetInstance().GetKnownHostsPath(), ssh::CClient::DEFAULT_RETRY_LIMIT,
                      ssh::CClient::DEFAULT_RETRY_INTERVAL);
  client.SetMethods(server.methods);
  std::int32_t result = client.Connect(server.server, static_cast<std::uint16_t>(server.port));
  if (result != 0) {
    Stage(
        report, "connect", false,
        fmt::format("{} {}: {}", Tr("connect", "接続"), where, Utf8(GetSystemErrorTextA(static_cast<DWORD>(result)))));
    return EXIT_CONNECT;
  }
  Stage(report, "connect", true, fmt::format("{} {}: {}", Tr("connect", "接続"), where, Tr("ok", "成功")));
  {
    // The settings check proved that the password decrypts; no container is
    // created here.
    CPasswordCipher cipher;
    std::string password;
    cipher.Decrypt(server.password, password);
    result = client.Login(server.user, password);
    WipeSecret(password);
  }
  if (result != 0) {
    const char* what =
        result == ssh::CClient::HOSTKEY_NOT_TRUSTED ? Tr("host key", "ホスト鍵") : Tr("login", "ログイン");
    Stage(report, "login", false,
          fmt::format("{} {}@{}: {}", what, Utf8(server.user), Utf8(server.server), Utf8(client.GetLastErrorText())));
    client.Shutdown();
    return EXIT_CONNECT;
  }
  Stage(report, "login", true,
        fmt::format("{} {}@{}: {}", Tr("host key and login", "ホスト鍵とログイン"), Utf8(server.user),
                    Utf8(server.server), Tr("ok", "成功")));
  ShowAgreedMethods(report, client.GetAgreed());

  const auto waitCount = static_cast<std::int32_t>(static_cast<std::int64_t>(client.GetRetryLimit()) *
                                                   static_cast<std::int64_t>(client.GetRetryInterval()) / 1000);
  const std::int64_t waitSeconds = 1;
  ssh::CClientExec exitCommand(PROMPT_COMMAND);
  result = exitCommand.Exec(client.GetSocket(), client.GetSession(), waitCount, &waitSeconds);
  exitCommand.CloseChannel();
  std::string prompt = zolt2::PromptOfExitRun(result, exitCommand);
  if (const std::string why = zolt2::UnusablePromptReason(prompt); !why.empty()) {
    // As the service does: reported, and the default prompt instead.
    Stage(report, "prompt", false, std::string(Tr("prompt: ", "プロンプト: ")) + why);
    prompt = DEFAULT_PROMPT;
  }

  int exitCode = EXIT_OK;
  // The keys, the state under them and the event log's marks, as the
  // service takes them at start.
  conf::Command::PersistentDataMap state = settings.state;
  const worker::JournalMarks marks = worker::ReadJournalMarks(settings.commands, state);
  const std::vector<std::string> stateKeys = zolt2::StateKeysOf(settings.commands);
  for (std::size_t i = 0; i < settings.commands.size(); ++i) {
    const auto& entry = settings.commands[i];
    const std::string command = Utf8(entry.command);
    ssh::CClientExec exec(entry.command);
    result = exec.Exec(client.GetSocket(), client.GetSession(), waitCount, &waitSeconds);
    exec.CloseChannel();
    if (result != 0) {
      std::string why = client.GetLastErrorText();
      if (why.empty()) why = fmt::format("SSH error {}", result);
      Stage(report, "command", false, fmt::format("{}: {}: {}", command, Tr("failed", "失敗"), Utf8(why)));
      exitCode = EXIT_COMMAND;
      continue;
    }
    // A run the service would not process (event 2200) is shown as failed,
    // with nothing of its output judged.
    if (const std::string why = zolt2::RejectedRunReason(exec); !why.empty()) {
      Stage(report, "command", false, fmt::format("{}: {}: {}", command, Tr("failed", "失敗"), Utf8(why)));
      exitCode = EXIT_COMMAND;
      continue;
    }
    // A non-zero exit status is a warning; the output is judged all the same,
    // and one without a result is the service's failed command.
    if (const std::string note = zolt2::ExitStatusNote(exec); !note.empty()) {
      report.Line(fmt::format("{}: {}: {}", command, Tr("warning", "警告"), Utf8(note)));
      report.Object(JsonMember("type", std::string("warning")) + "," + JsonMember("command", command) + "," +
                    JsonMember("message", Utf8(note)));
    }
    // A run that printed nothing is only a warning of the service (said once
    // while it lasts), but it yields nothing: the check says so as a failure.
    auto noResult = [&](bool held) {
      const std::string why = zolt2::NoResultFailure(exec, held, false);
      if (why.empty()) return false;
      Stage(report, "command", false, fmt::format("{}: {}: {}", command, Tr("failed", "失敗"), Utf8(why)));
      exitCode = EXIT_COMMAND;
      return true;
    };
    if (entry.command == READLOG_COMMAND) {
      const auto found = state.find(stateKeys[i]);
      const auto mark = marks.find(stateKeys[i]);
      bool tableSeen = false;
      if (!ShowReadLog(report, entry, prompt, found != state.end() ? &found->second.options : nullptr,
                       mark != marks.end() ? mark->second : std::vector<zolt2::RecordMark>(), exec.GetOutput(),
                       tableSeen)) {
        exitCode = EXIT_COMMAND;
      }
      noResult(tableSeen);
      continue;
    }
    zolt2::CCommand plain(entry.command, entry.white_filters, entry.black_filters, entry.options, prompt);
    const std::string kept = plain.ProcessOutput(exec.GetOutput());
    if (noResult(plain.HeldResult())) continue;
    std::size_t lines = 0;
    zolt2::ForEachLine(kept, [&](std::string_view) { ++lines; });
    Stage(report, "command", true,
          Japanese()
              ? fmt::format("{}: 終了コード {}、フィルター後 {} 行", command, exec.GetExitStatus(), lines)
              : fmt::format("{}: exit status {}, {} lines after the filters", command, exec.GetExitStatus(), lines));
  }
  client.Shutdown();
  return exitCode;
}

}  // namespace check
