// zolt-check: reads an installation's settings as the service does and says
// file by file what is wrong with them; then logs in to the controller once
// and shows what the next poll would do with each record. It writes nothing:
// no event, no state file, no diagnostic log line, no key container.
#include <clocale>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "conf/path.h"
#include "messages/convert.h"
#include "tools/zolt-check/check.h"

namespace {

constexpr const char* USAGE_EN =
    "Usage: zolt-check [--prefix DIR] [--json] [--no-connect]\n"
    "       zolt-check --status [--json]\n"
    "\n"
    "Checks the installation's settings as the service reads them, then logs in to\n"
    "the controller once and shows what the next poll would do with each record of\n"
    "\"readlog -a\". Writes nothing.\n"
    "  --prefix DIR   the installation (default: the directory above this program's bin/)\n"
    "  --json         one JSON object per line: each finding, each record, the totals\n"
    "  --no-connect   only the settings check\n"
    "  --status       when the last poll ran and how it ended, the next poll, the last\n"
    "                 failure and whether the service runs\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "Exit status: 0 all well, 1 a setting file has a problem, 2 bad usage,\n"
    "3 connection, host key or login failed, 4 a command failed or the table's\n"
    "title did not match.\n";

constexpr const char* USAGE_JA =
    "使い方: zolt-check [--prefix DIR] [--json] [--no-connect]\n"
    "        zolt-check --status [--json]\n"
    "\n"
    "サービスと同じ方法でインストールの設定を確認し、コントローラーに一度ログインして、\n"
    "次のポーリングが \"readlog -a\" の各記録をどう扱うかを示します。何も書き込みません。\n"
    "  --prefix DIR   インストール先 (既定: このプログラムの bin/ の一つ上)\n"
    "  --json         1 行に 1 つの JSON オブジェクト: 指摘、記録、合計\n"
    "  --no-connect   設定の確認だけ\n"
    "  --status       最後のポーリングの時刻と結果、次のポーリング、最後の障害、\n"
    "                 サービスが動いているか\n"
    "  --help         この説明\n"
    "  --version      版\n"
    "終了コード: 0 問題なし、1 設定ファイルに問題、2 使い方の誤り、\n"
    "3 接続・ホスト鍵・ログインの失敗、4 コマンドの失敗または表の見出しの不一致。\n";

const char* Usage() { return check::Japanese() ? USAGE_JA : USAGE_EN; }

int UsageError(const std::string& problem) {
  std::cerr << "zolt-check: " << problem << "\n" << Usage();
  return check::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool json = false;
  bool connect = true;
  bool status = false;
  std::string prefix;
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
    } else if (arg == "--prefix" || arg.starts_with("--prefix=")) {
      if (arg == "--prefix") {
        if (i + 1 >= args.size())
          return UsageError(check::Tr("--prefix needs a directory", "--prefix にはディレクトリが必要です"));
        prefix = args[++i];
      } else {
        prefix = arg.substr(9);
      }
      if (prefix.empty())
        return UsageError(check::Tr("--prefix needs a directory", "--prefix にはディレクトリが必要です"));
    } else {
      return UsageError((check::Japanese() ? "不明なオプション '" : "unknown option '") + std::string(arg) + "'");
    }
  }
  const check::CReport report(json);
  if (status) return check::Status(report);

  // The installation's files are found from the program's place, as the
  // service finds them from its own: a prefix stands in for that place.
  if (!prefix.empty()) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    conf::CPath::GetInstance().SetModulePathForTesting(Utf8ToWide(prefix + "/bin/zolt-eventlogger"));
  }
  const check::CSettings settings = check::CheckSettings(report);
  int code = settings.problems > 0 ? check::EXIT_SETTINGS : check::EXIT_OK;
  if (!connect) return code;
  if (!settings.serverOk || !settings.commandsOk) {
    report.Line(check::Tr("not connecting: server.yml or command.yml has problems",
                          "接続しません: server.yml または command.yml に問題があります"));
    return code;
  }
  int run = check::EXIT_OK;
  try {
    run = check::DryRun(report, settings);
  } catch (const std::exception& e) {
    // What ends a service's poll early (a filter that does not compile, for
    // one) ends the dry run with its reason.
    report.Line(std::string(check::Tr("the dry run failed: ", "試行に失敗しました: ")) + e.what());
    report.Object(check::JsonMember("type", std::string("command")) + "," + check::JsonMember("ok", 0) + "," +
                  check::JsonMember("message", std::string(e.what())));
    run = check::EXIT_COMMAND;
  }
  return code != check::EXIT_OK ? code : run;
}
