// The settings check: every setting file through the service's own manager
// in collect-findings mode, then the controller's known_hosts entry.
#include <libssh2.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <memory>

#include "conf/path.h"
#include "logging/logconf.h"
#include "messages/convert.h"
#include "platform/files/files.h"
#include "tools/zolt-check/check.h"

namespace check {

namespace {

using conf::CFinding;

// The command text of entry i of command.yml, for the heading of its
// findings; "" when it cannot be read.
std::string EntryCommand(const std::string& path, int entry) {
  try {
    const YAML::Node root = YAML::LoadFile(AnsiToUtf8(path));
    const YAML::Node command = root[static_cast<std::size_t>(entry)]["command"];
    if (command.IsScalar()) return Utf8ToAnsi(command.Scalar());
  } catch (const YAML::Exception&) {
  }
  return std::string();
}

// Prints the outcome of one file; true when it had no finding.
bool PrintFile(const CReport& report, const std::string& path, const std::vector<CFinding>& findings,
               CSettings& settings, bool listFile = false) {
  if (findings.empty()) {
    report.Line(AnsiToUtf8(path) + ": " + Tr("ok", "問題なし"));
    report.Object(JsonMember("type", std::string("file")) + "," + JsonMember("file", AnsiToUtf8(path)) + "," +
                  JsonMember("problems", 0));
    return true;
  }
  report.Line(AnsiToUtf8(path) + ": " +
              (Japanese() ? fmt::format("問題 {} 件", findings.size())
                          : fmt::format("{} problem{}", findings.size(), findings.size() == 1 ? "" : "s")));
  int lastEntry = -1;
  for (const CFinding& f : findings) {
    std::string command;
    if (listFile && f.entry >= 0) command = EntryCommand(path, f.entry);
    if (f.entry >= 0 && f.entry != lastEntry) {
      report.Line(Japanese() ? fmt::format("{} 番目のコマンド ({}):", f.entry + 1, AnsiToUtf8(command))
                             : fmt::format("command {} ({}):", f.entry + 1, AnsiToUtf8(command)),
                  2);
      lastEntry = f.entry;
    }
    PrintFinding(report, path, f, command);
  }
  settings.problems += findings.size();
  return false;
}

// Whether the known-hosts file lists the name, looked up as the service's
// client does (libssh2, plain and hashed entries): an entry with another
// key than a probe's is a mismatch, which tells that the name is listed
// with that key type. Returns the key types found; error set when the file
// cannot be read.
std::vector<std::string> ListedKeyTypes(const std::string& file, const std::string& name, std::string& error) {
  struct SessionFree {
    void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
  };
  struct HostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* h) const { libssh2_knownhost_free(h); }
  };
  std::vector<std::string> types;
  std::unique_ptr<LIBSSH2_SESSION, SessionFree> session(libssh2_session_init());
  if (!session) {
    error = "libssh2_session_init";
    return types;
  }
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, HostsFree> hosts(libssh2_knownhost_init(session.get()));
  if (!hosts || libssh2_knownhost_readfile(hosts.get(), file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    char* message = nullptr;
    libssh2_session_last_error(session.get(), &message, nullptr, 0);
    error = message != nullptr ? message : "libssh2_knownhost_readfile";
    return types;
  }
  static const std::pair<int, const char*> kTypes[] = {
      {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa"},
      {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss"},
      {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256"},
      {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384"},
      {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521"},
      {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519"},
  };
  const char probe[] = "no key is this";
  for (const auto& [type, typeName] : kTypes) {
    const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type;
    if (libssh2_knownhost_checkp(hosts.get(), name.c_str(), -1, probe, sizeof probe - 1, mask, nullptr) ==
        LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
      types.emplace_back(typeName);
    }
  }
  return types;
}

void CheckKnownHosts(const CReport& report, CSettings& settings) {
  conf::CPath& paths = conf::CPath::GetInstance();
  const std::string file = WideToUtf8(paths.GetKnownHostsPath());
  if (!settings.serverOk) {
    report.Line(file + ": " + Tr("not checked: server.yml has problems", "未確認: server.yml に問題があります"));
    return;
  }
  const std::string host = AnsiToUtf8(settings.server.server);
  const int port = settings.server.port;
  const std::string name = port == 22 ? host : fmt::format("[{}]:{}", host, port);
  auto problem = [&](const std::string& message, const char* kind) {
    report.Line(file + ": " + message);
    report.Object(JsonMember("type", std::string("finding")) + "," + JsonMember("file", file) + "," +
                  JsonMember("kind", std::string(kind)) + "," + JsonMember("key", name) + "," +
                  JsonMember("message", message));
    ++settings.problems;
  };
  if (!PathFileExistsW(paths.GetKnownHostsPath().c_str())) {
    problem(Tr("the file does not exist: no controller is trusted",
               "ファイルがありません: 信頼するコントローラーがありません"),
            "file");
    return;
  }
  std::string error;
  const std::vector<std::string> types = ListedKeyTypes(file, name, error);
  if (!error.empty()) {
    problem((Japanese() ? "読めません: " : "cannot be read: ") + error, "syntax");
  } else if (types.empty()) {
    problem(Japanese() ? fmt::format("{} の項目がありません", name) : fmt::format("no entry for {}", name), "missing");
  } else {
    std::string list;
    for (const auto& t : types) list += (list.empty() ? "" : ", ") + t;
    report.Line(
        file + ": " +
        (Japanese() ? fmt::format("{} の項目あり ({})", name, list) : fmt::format("{} is listed ({})", name, list)));
    report.Object(JsonMember("type", std::string("known_host")) + "," + JsonMember("file", file) + "," +
                  JsonMember("name", name) + "," + JsonMember("key_types", list));
  }
}

}  // namespace

CSettings CheckSettings(const CReport& report) {
  CSettings settings;
  conf::CPath& paths = conf::CPath::GetInstance();
  {
    const std::string path = ToNarrow(paths.GetLogConfPath());
    logger::CManager manager;
    std::vector<CFinding> findings;
    manager.CollectFindings(&findings);
    logger::CConf record;
    manager.Load(path, record);
    PrintFile(report, path, findings, settings);
  }
  {
    const std::string path = ToNarrow(paths.GetServerConfPath());
    conf::Server::CManager manager;
    std::vector<CFinding> findings;
    manager.CollectFindings(&findings);
    settings.serverOk = manager.Load(path, settings.server);
    settings.serverOk = PrintFile(report, path, findings, settings) && settings.serverOk;
  }
  {
    const std::string path = ToNarrow(paths.GetCommandConfPath());
    conf::Command::CManager manager;
    std::vector<CFinding> findings;
    manager.CollectFindings(&findings);
    settings.commandsOk = manager.Load(path, settings.commands);
    settings.commandsOk = PrintFile(report, path, findings, settings, true) && settings.commandsOk;
  }
  {
    const WString statePath = paths.GetPersistentDataPath();
    const std::string path = ToNarrow(statePath);
    if (!PathFileExistsW(statePath.c_str())) {
      report.Line(
          AnsiToUtf8(path) + ": " +
          Tr("no state file yet: every record counts as new", "状態ファイルはまだありません: すべての記録が新規です"));
      report.Object(JsonMember("type", std::string("file")) + "," + JsonMember("file", AnsiToUtf8(path)) + "," +
                    JsonMember("problems", 0) + "," + JsonMember("present", 0));
    } else {
      conf::Command::CCPersistentDataManager manager;
      std::vector<CFinding> findings;
      manager.CollectFindings(&findings);
      if (PathIsDirectoryW(statePath.c_str())) {
        findings.push_back({CFinding::Kind::File, "", path, "", ""});
      } else if (!manager.Load(path, settings.state)) {
        settings.state.clear();
      }
      PrintFile(report, path, findings, settings);
    }
  }
  CheckKnownHosts(report, settings);
  return settings;
}

}  // namespace check
