// --status: the service's state in words, from the health file the service
// writes after every poll, the event log and the service database. Reads
// only: nothing is created.
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/service_control.h"
#include "platform/text/escape.h"
#include "tools/zolt-check/check.h"
#include "worker/metrics.h"

namespace check {

namespace {

// Formats epoch seconds in the local time zone of the process. The cast drops the fraction, and a
// value of 0, which is what a sample absent from the health file yields, prints as the start of
// 1970. The text takes 19 characters, so 32 bytes hold it with its terminator.
std::string LocalTime(double seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A variable that is set but empty counts as unset. The settings check applies the same rule and
// default when it names the key container's path, so the two must change together.
std::string PlatformRoot() {
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  return (root == nullptr || *root == '\0') ? "/var/lib/zolt-platform" : root;
}

// "name{labels}" -> value of the health file's samples.
std::map<std::string, double> ReadMetrics(const std::string& path) {
  // A file that cannot be opened ends the loop at once and gives an empty map, which the caller
  // treats as no poll recorded.
  std::map<std::string, double> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator, since label values may hold spaces themselves: a{b="c d"} 5
    // becomes the key a{b="c d"} with the value 5.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    try {
      // std::stod throws on text that is no number or is out of range; only that line is dropped.
      // A name that occurs twice keeps its later value.
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Finds the result whose sample is 1 and cuts its label out of the name. For
// zolt_eventlogger_last_poll_result{result="ok"} the prefix ends after the opening quote and the 2
// removes the closing quote and brace, leaving "ok". Without such a sample it returns an empty
// string.
std::string ResultOf(const std::map<std::string, double>& metrics) {
  const std::string prefix = "zolt_eventlogger_last_poll_result{result=\"";
  for (const auto& [name, value] : metrics) {
    if (name.starts_with(prefix) && value == 1) return name.substr(prefix.size(), name.size() - prefix.size() - 2);
  }
  return std::string();
}

std::string ResultWords(const std::string& result) {
  static const std::map<std::string, std::pair<const char*, const char*>> words = {
      {"ok", {"ok", "成功"}},
      {"exception", {"cut short by an exception", "例外で中断"}},
      {"connect", {"the controller could not be reached", "コントローラーに接続できませんでした"}},
      {"host_key", {"the controller's host key is not trusted", "コントローラーのホスト鍵が信頼されていません"}},
      {"login", {"the login failed", "ログインに失敗しました"}},
      {"decrypt", {"the stored password did not decrypt", "保存されたパスワードを復号できませんでした"}},
      {"command", {"a command failed", "コマンドが失敗しました"}},
      {"title", {"readlog -a printed an unexpected title", "readlog -a の見出しが違いました"}},
      {"state_file", {"the state file could not be written", "状態ファイルを書けませんでした"}},
      {"event_log", {"an event could not be written", "イベントを書けませんでした"}},
  };
  // A result that is not in the table is shown as the health file spells it.
  const auto found = words.find(result);
  if (found == words.end()) return result;
  return Tr(found->second.first, found->second.second);
}

}  // namespace

int Status(const CReport& report) {
  const std::string root = PlatformRoot();
  std::error_code missing;
  if (!std::filesystem::exists(root, missing)) {
    report.Line(Japanese() ? fmt::format("プラットフォームのルート {} がありません", root)
                           : fmt::format("the platform root {} does not exist", root));
    report.Object(JsonMember("type", std::string("status")) + "," + JsonMember("root", root) + "," +
                  JsonMember("root_exists", 0));
    return EXIT_OK;
  }

  // The service: the database is only opened where it exists, since opening
  // it would create it.
  const std::string name = WideToUtf8(EVENT_SOURCE_NAME);
  std::string state = Tr("not installed", "未登録");
  std::string stateKey = "not_installed";
  DWORD pid = 0;
  DWORD win32ExitCode = 0;
  DWORD serviceExitCode = 0;
  if (std::filesystem::exists(root + "/services", missing)) {
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
      if (SC_HANDLE service = OpenServiceW(manager, EVENT_SOURCE_NAME, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                 &needed)) {
          pid = status.dwProcessId;
          stateKey = scm::StateName(status.dwCurrentState);
          state = status.dwCurrentState == SERVICE_RUNNING
                      ? (Japanese() ? fmt::format("実行中 (pid {})", pid) : fmt::format("running (pid {})", pid))
                      : stateKey;
          win32ExitCode = status.dwWin32ExitCode;
          serviceExitCode = status.dwServiceSpecificExitCode;
          // A start that failed shows why: 1066 and the code of the event
          // that said so (1000 for a setting file).
          if (status.dwCurrentState == SERVICE_STOPPED && (win32ExitCode != 0 || serviceExitCode != 0)) {
            state += Japanese() ? fmt::format(" (終了コード {}、サービス終了コード {})", win32ExitCode, serviceExitCode)
                                : fmt::format(" (exit code {}, service exit code {})", win32ExitCode, serviceExitCode);
          }
        }
        CloseServiceHandle(service);
      }
      CloseServiceHandle(manager);
    }
  }
  report.Line(fmt::format("{}: {}", Tr("service", "サービス"), state));

  const std::string metricsPath = root + "/metrics/zolt_eventlogger.prom";
  const auto metrics = ReadMetrics(metricsPath);
  const std::string result = ResultOf(metrics);
  auto value = [&](const char* key) {
    const auto found = metrics.find(std::string("zolt_eventlogger_") + key);
    return found == metrics.end() ? 0.0 : found->second;
  };
  std::string json = JsonMember("type", std::string("status")) + "," + JsonMember("root", root) + "," +
                     JsonMember("service", stateKey) + "," + JsonMember("pid", pid) + "," +
                     JsonMember("win32_exit_code", win32ExitCode) + "," +
                     JsonMember("service_exit_code", serviceExitCode) + ",";
  if (result.empty()) {
    report.Line(Japanese() ? fmt::format("最後のポーリング: 記録なし ({} がありません)", metricsPath)
                           : fmt::format("last poll: none recorded ({} is missing)", metricsPath));
    json += JsonNull("last_poll_result");
  } else {
    const double start = value("last_poll_start_time_seconds");
    const double end = value("last_poll_end_time_seconds");
    const double next = value("next_poll_time_seconds");
    report.Line(Japanese() ? fmt::format("最後のポーリング: {} 開始、{:.1f} 秒、結果: {}", LocalTime(start),
                                         end - start, ResultWords(result))
                           : fmt::format("last poll: started {}, took {:.1f} s, ended: {}", LocalTime(start),
                                         end - start, ResultWords(result)));
    // Only a running service polls again: the figure a stopped one left
    // behind names a poll that will not come.
    const bool running = stateKey == "RUNNING";
    if (running) {
      report.Line(fmt::format("{}: {}", Tr("next poll due", "次のポーリング"), LocalTime(next)));
    } else {
      report.Line(fmt::format("{}: {}", Tr("next poll", "次のポーリング"),
                              Tr("none, the service is not running", "なし (サービスが実行中ではありません)")));
    }
    json += JsonMember("last_poll_result", result) + "," +
            JsonMember("last_poll_start", static_cast<std::int64_t>(start)) + "," +
            JsonMember("last_poll_end", static_cast<std::int64_t>(end)) + "," +
            (running ? JsonMember("next_poll", static_cast<std::int64_t>(next)) : JsonNull("next_poll")) + ",";
    json.pop_back();
  }

  // The last failure: the newest error event of the service's source.
  std::vector<eventlog::EventRecord> events;
  std::string error;
  eventlog::EventQuery query;
  query.source = name;
  query.type = EVENTLOG_ERROR_TYPE;
  const auto status = eventlog::ReadEvents(query, events, error);
  const eventlog::EventRecord* last = nullptr;
  for (const auto& e : events) {
    // Records of the controller's own errors are copies, not failures.
    if ((e.eventId & 0xFFFFu) >= 1000) last = &e;
  }
  if (status == eventlog::ReadStatus::Failed) {
    report.Line(fmt::format("{}: {}", Tr("last failure", "最後の障害"), error));
  } else if (last == nullptr) {
    report.Line(fmt::format("{}: {}", Tr("last failure", "最後の障害"), Tr("none", "なし")));
  } else {
    std::vector<WString> inserts;
    for (const auto& s : last->strings) inserts.push_back(Utf8ToWide(s));
    std::string message = WideToUtf8(FormatEventMessageWv(last->eventId, inserts));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    for (char& c : message) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    report.Line(fmt::format("{}: {}, {} {} ({} {})", Tr("last failure", "最後の障害"), LocalTime(last->timeGenerated),
                            Tr("Event ID", "イベント ID"), last->eventId & 0xFFFFu, Tr("record", "レコード"),
                            last->recordNumber));
    report.Line(message, 2);
    json += "," + JsonMember("last_failure_event_id", last->eventId & 0xFFFFu) + "," +
            JsonMember("last_failure_record", last->recordNumber) + "," +
            JsonMember("last_failure_time", last->timeGenerated) + "," + JsonMember("last_failure_message", message);
  }
  report.Object(json);
  return EXIT_OK;
}

}  // namespace check
