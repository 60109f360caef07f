// zolt-check: reads an installation's settings as the service does and says
// file by file what is wrong with them; then logs in to the controller once
// and shows what the next poll would do with each record. It writes nothing:
// no event, no state file, no diagnostic log line, no key container.
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conf/path.h"
#include "messages/convert.h"
#include "platform/console/console.h"
#include "tools/zolt-check/check.h"

namespace {

// Both texts repeat by hand the default limit, the option names and the exit statuses, so a change
// to DEFAULT_TIMEOUT_SECONDS, to the option loop in main or to a status has to be made in each of
// them as well.
constexpr const char* USAGE_EN =
    "Usage: zolt-check [--prefix DIR] [--json] [--no-connect] [--timeout SECONDS]\n"
    "       zolt-check --status [--json]\n"
    "\n"
    "Checks the installation's settings as the service reads them, then logs in to\n"
    "the controller once and shows what the next poll would do with each record of\n"
    "\"readlog -a\". Writes nothing.\n"
    "  --prefix DIR   the installation (default: the directory above this program's bin/)\n"
    "  --json         one JSON object per line: each finding, each record, the totals\n"
    "  --no-connect   only the settings check\n"
    "  --timeout SECONDS  the most the connection, login and commands may take\n"
    "                 together (default 60; 0: only the service's own deadlines)\n"
    "  --status       when the last poll ran and how it ended, the next poll, the last\n"
    "                 failure and whether the service runs\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "Exit status: 0 all well, 1 a setting file has a problem, 2 bad usage,\n"
    "3 connection, host key or login failed, 4 a command failed or the table's\n"
    "title did not match.\n";

constexpr const char* USAGE_JA =
    "使い方: zolt-check [--prefix DIR] [--json] [--no-connect] [--timeout SECONDS]\n"
    "        zolt-check --status [--json]\n"
    "\n"
    "サービスと同じ方法でインストールの設定を確認し、コントローラーに一度ログインして、\n"
    "次のポーリングが \"readlog -a\" の各記録をどう扱うかを示します。何も書き込みません。\n"
    "  --prefix DIR   インストール先 (既定: このプログラムの bin/ の一つ上)\n"
    "  --json         1 行に 1 つの JSON オブジェクト: 指摘、記録、合計\n"
    "  --no-connect   設定の確認だけ\n"
    "  --timeout SECONDS  接続・ログイン・コマンド全体の上限 (既定 60; 0: サービス自身の\n"
    "                 期限だけ)\n"
    "  --status       最後のポーリングの時刻と結果、次のポーリング、最後の障害、\n"
    "                 サービスが動いているか\n"
    "  --help         この説明\n"
    "  --version      版\n"
    "終了コード: 0 問題なし、1 設定ファイルに問題、2 使い方の誤り、\n"
    "3 接続・ホスト鍵・ログインの失敗、4 コマンドの失敗または表の見出しの不一致。\n";

const char* Usage() { return check::Japanese() ? USAGE_JA : USAGE_EN; }

// The problem and the usage go to standard error, so a script that reads standard output with
// --json gets no stray text there.
int UsageError(const std::string& problem) {
  std::cerr << "zolt-check: " << problem << "\n" << Usage();
  return check::EXIT_USAGE;
}

constexpr int DEFAULT_TIMEOUT_SECONDS = 60;

// Ends the process when the dry run is not done within its time limit, so
// that an unreachable controller costs the time asked for and not the
// service's deadlines (300 s for each step).
class CWatchdog {
 public:
  // The thread keeps a reference to the report, which must therefore outlive this object. A limit
  // of 0 starts no thread, and the run is then bounded only by the deadlines inside it.
  CWatchdog(const check::CReport& report, int seconds) {
    if (seconds <= 0) return;
    thread_ = std::thread([this, &report, seconds] {
      std::unique_lock<std::mutex> lock(lock_);
      // The predicate form returns the value of done_, so a spurious wake-up goes back to waiting,
      // and a run that finished before this thread got here returns at once. The result is false
      // only if the time ran out with done_ still unset.
      if (!wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        // TimedOut ends the process without running destructors, so the scratch key directory has
        // to be removed by the function handed over here. lock_ stays held meanwhile: a run that
        // finishes at this moment blocks in the destructor and the timeout stands.
        report.TimedOut(seconds, check::RemoveScratchKeys);
      }
    });
  }
  ~CWatchdog() {
    if (!thread_.joinable()) return;
    {
      // Setting done_ under the lock keeps the change from falling between the thread's test of it
      // and its sleep, where the notification would be lost. The block ends before join because
      // the thread needs the lock to leave its wait; joining with it held would deadlock.
      const std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CWatchdog(const CWatchdog&) = delete;
  CWatchdog& operator=(const CWatchdog&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool json = false;
  bool connect = true;
  bool status = false;
  int timeout = DEFAULT_TIMEOUT_SECONDS;
  std::string prefix;
  // Options are taken from left to right and the first bad one ends the program, so --help after
  // it is not reached. A repeated option keeps its last value. An option that takes a value
  // consumes the next argument whatever it looks like: "--prefix --json" names a directory
  // "--json".
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage();
      return check::EXIT_OK;
    }
    if (arg == "--version") {
      std::cout << "zolt-check " << ZOLT_VERSION << "\n";
      return check::EXIT_OK;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--no-connect") {
      connect = false;
    } else if (arg == "--status") {
      status = true;
    } else if (arg == "--timeout" || arg.starts_with("--timeout=")) {
      std::string value;
      if (arg == "--timeout") {
        if (i + 1 < args.size()) value = args[++i];
      } else {
        value = arg.substr(10);
      }
      // Only digits pass, so a sign, a space or a missing value is refused. Seven digits at most,
      // thus 9999999, keeps std::stoi within int and from throwing.
      const bool digits =
          !value.empty() && value.size() <= 7 && value.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) {
        return UsageError(check::Japanese() ? "--timeout には秒数 (0 から 9999999) が必要です"
                                            : "--timeout needs a number of seconds (0 to 9999999)");
      }
      timeout = std::stoi(value);
    } else if (arg == "--prefix" || arg.starts_with("--prefix=")) {
      if (arg == "--prefix") {
        if (i + 1 >= args.size())
          return UsageError(check::Tr("--prefix needs a directory", "--prefix にはディレクトリが必要です"));
        prefix = args[++i];
      } else {
        prefix = arg.substr(9);
      }
      // Catches "--prefix=" and an empty argument, which would otherwise be taken further down for
      // no prefix at all and check the default installation.
      if (prefix.empty())
        return UsageError(check::Tr("--prefix needs a directory", "--prefix にはディレクトリが必要です"));
    } else {
      return UsageError((check::Japanese() ? "不明なオプション '" : "unknown option '") + std::string(arg) + "'");
    }
  }
  const check::CReport report(json);
  // Handled before the prefix and the limit are used, so --prefix, --no-connect and --timeout are
  // accepted beside --status but have no effect on it.
  if (status) {
#ifdef _WIN32
    std::cerr << check::Tr(
        "zolt-check: --status is for Linux; on Windows: sc query ZOLTEventloggerV1, and the "
        "events with Get-WinEvent -ProviderName ZOLTEventloggerV1 -MaxEvents 20\n",
        "zolt-check: --status は Linux 用です。Windows では sc query ZOLTEventloggerV1 と、"
        "Get-WinEvent -ProviderName ZOLTEventloggerV1 -MaxEvents 20 でイベントを見てください\n");
    return check::EXIT_USAGE;
#else
    return check::Status(report);
#endif
  }

  // The installation's files are found from the program's place, as the
  // service finds them from its own: a prefix stands in for that place.
  if (!prefix.empty()) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // Must come before CheckSettings, which asks CPath for the place of each file. "/opt/zolt//"
    // has become "/opt/zolt" by now; a lone "/" is kept.
    conf::CPath::GetInstance().SetModulePathForTesting(Utf8ToWide(prefix + "/bin/zolt-eventlogger"));
  }
  // This object also owns the scratch key container, if one was made. It has to live until the dry
  // run is over, since letting go of it deletes the keys and puts the platform root back.
  const check::CSettings settings = check::CheckSettings(report);
  // Problems in known_hosts count too, but do not stop the connection: with one missing entry
  // there the status is already 1, and the dry run still goes ahead.
  int code = settings.problems > 0 ? check::EXIT_SETTINGS : check::EXIT_OK;
  if (!connect) return code;
  // Tested apart from serverOk, which can be true here: the settings are sound, but there is no
  // password to log in with. "tried":0 tells this from a connection that was attempted and failed.
  if (settings.noKeys) {
    report.Note("connect", check::JsonMember("ok", 0) + "," + check::JsonMember("tried", 0),
                check::Tr("not connecting: no key container to keep the password with yet; "
                          "zolt-eventlogger -password - makes it (or start the service once)",
                          "接続しません: パスワードを保管する鍵コンテナーがまだありません。"
                          "zolt-eventlogger -password - で作られます (またはサービスを一度開始してください)"));
    return code;
  }
  if (!settings.serverOk || !settings.commandsOk) {
    report.Note("connect", check::JsonMember("ok", 0) + "," + check::JsonMember("tried", 0),
                check::Tr("not connecting: server.yml or command.yml has problems",
                          "接続しません: server.yml または command.yml に問題があります"));
    return code;
  }
  std::vector<std::string> commands;
  for (const auto& entry : settings.commands) commands.push_back(AnsiToUtf8(entry.command));
  // A person at a terminal sees each step begin; a script's output stays as it was.
  report.BeginDryRun(AnsiToUtf8(settings.server.server) + ":" + std::to_string(settings.server.port),
                     AnsiToUtf8(settings.server.user), commands, console::StandardInputIsTerminal());
  int run = check::EXIT_OK;
  try {
    // The time starts here, so the settings check is not counted. If DryRun throws, the watchdog
    // is stopped and joined before the handler below runs, so no timeout can cut into the report
    // of the error.
    const CWatchdog watchdog(report, timeout);
    run = check::DryRun(report, settings);
  } catch (const std::exception& e) {
    // What ends a service's poll early (a filter that does not compile, for
    // one) ends the dry run with its reason.
    report.Line(std::string(check::Tr("the dry run failed: ", "試行に失敗しました: ")) + e.what());
    report.Object(check::JsonMember("type", std::string("command")) + "," + check::JsonMember("ok", 0) + "," +
                  check::JsonMember("message", std::string(e.what())));
    run = check::EXIT_COMMAND;
  }
  // A settings problem outranks the outcome of the run: one finding and a failed login give 1, not
  // 3. A timeout does not come this way and exits with its own status.
  return code != check::EXIT_OK ? code : run;
}
