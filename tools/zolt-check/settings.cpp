// The settings check: every setting file through the service's own manager
// in collect-findings mode, then the controller's known_hosts entry.
#include <libssh2.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "conf/finding_text.h"
#include "conf/forward_conf.h"
#include "conf/path.h"
#include "crypto/cipher.h"
#include "logging/logconf.h"
#include "messages/convert.h"
#include "platform/files/files.h"
#include "platform/keys/keycontainer.h"
#include "ssh/known_hosts.h"
#include "tools/zolt-check/check.h"

namespace check {

namespace {

using conf::CFinding;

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
    if (listFile && f.entry >= 0) command = conf::EntryCommand(path, f.entry);
    if (f.entry >= 0 && f.entry != lastEntry) {
      report.Line(conf::EntryHeading(f.entry, command), 2);
      lastEntry = f.entry;
    }
    PrintFinding(report, path, f, command);
  }
  settings.problems += findings.size();
  return false;
}

// A file that is there but that this user may not read (a user other than
// the service's, or a directory it cannot enter): the real cause, rather than
// what the YAML library makes of it ("bad file") or "does not exist". True
// with the finding added; a missing file is left to the file's own check.
bool Unreadable(const WString& path, std::vector<CFinding>& findings) {
  const errno_t rc = _waccess_s(path.c_str(), 4);
  if (rc == 0 || rc == ENOENT || rc == ENOTDIR) return false;
  findings.push_back({CFinding::Kind::File, "", ToNarrow(path), "", Utf8ToAnsi(std::strerror(rc))});
  return true;
}

// The temporary platform root of a scratch key container: the clear password
// of a fresh installation is encrypted and decrypted with it as the service
// will with the container it makes at its first start, and nothing is made
// under the real root.
class CScratchKeys {
 public:
  CScratchKeys() {
#ifdef _WIN32
    // The machine's key containers have no root to move: none is made, and
    // the check says that the service makes the container.
    return;
#endif
    const char* old = std::getenv("ZOLT_PLATFORM_ROOT");
    if (old != nullptr) saved_ = old;
    hadRoot_ = old != nullptr;
    std::random_device random;
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const std::filesystem::path dir = temp / fmt::format("zolt-check-keys-{:08x}", random());
      if (std::filesystem::create_directory(dir, ec)) dir_ = dir;
    }
    if (dir_.empty()) return;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    Current() = dir_;
    SetRoot(dir_.string().c_str());
    std::filesystem::create_directory(dir_ / "keys", ec);
    std::filesystem::permissions(dir_ / "keys", std::filesystem::perms::owner_all, ec);
    CKeyContainer container;
    if (AcquireKeyContainer(PASSWORD_CIPHER_CONTAINER, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET, container) != 0) {
      Restore();
      dir_.clear();
    }
  }
  ~CScratchKeys() {
    if (!dir_.empty()) Restore();
  }
  CScratchKeys(const CScratchKeys&) = delete;
  CScratchKeys& operator=(const CScratchKeys&) = delete;
  bool Made() const { return !dir_.empty(); }

  // The one of the process, for an end that skips the destructors.
  static std::filesystem::path& Current() {
    static std::filesystem::path current;
    return current;
  }

 private:
  void Restore() {
    SetRoot(hadRoot_ ? saved_.c_str() : nullptr);
    RemoveScratchKeys();
  }
  // Where the Linux stand-ins keep the key containers (null: the default).
  static void SetRoot(const char* root) {
#ifndef _WIN32
    if (root != nullptr) {
      ::setenv("ZOLT_PLATFORM_ROOT", root, 1);
    } else {
      ::unsetenv("ZOLT_PLATFORM_ROOT");
    }
#else
    (void)root;
#endif
  }

  std::filesystem::path dir_;
  std::string saved_;
  bool hadRoot_ = false;
};

// forward.yml's finding when the service's manager refused the file without
// one: the key its error names, and what that key may be.
CFinding ForwardFinding(const std::string& path, const std::string& error) {
  try {
    const YAML::Node root = YAML::LoadFile(AnsiToUtf8(path));
    if (root.IsMap()) {
      for (const auto& item : root) {
        if (!item.first.IsScalar()) continue;
        const std::string key = item.first.Scalar();
        if (error != FormatStringMessageA(IDS_SETTING_INVALID, Utf8ToAnsi(key))) continue;
        if (key != "journal" && key != "syslog") {
          return {CFinding::Kind::Choice, "", Utf8ToAnsi(key), "journal, syslog", "key"};
        }
        if (!item.second.IsScalar()) return {CFinding::Kind::Type, key, "", "text", ""};
        return {CFinding::Kind::Choice, key, Utf8ToAnsi(item.second.Scalar()), "auto, on, off", ""};
      }
    }
  } catch (const YAML::Exception&) {
  }
  return {CFinding::Kind::Choice, "", "", "", error};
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
  // Read as the service reads it: UTF-16 and a UTF-8 mark are understood.
  std::string text;
  if (!ssh::ReadKnownHostsFile(Utf8ToWide(file), text, error)) {
    if (error.empty()) error = "the file cannot be read";
    return types;
  }
  if (!hosts || ssh::ReadKnownHostsLines(hosts.get(), text) < 0) {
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
    report.Note("known_host", JsonMember("file", file) + "," + JsonMember("checked", 0),
                file + ": " + Tr("not checked: server.yml has problems", "未確認: server.yml に問題があります"));
    return;
  }
  std::string host = AnsiToUtf8(settings.server.server);
  const int port = settings.server.port;
  const std::string name = port == 22 ? host : fmt::format("[{}]:{}", host, port);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // How to trust the controller, as event 2100 says it: record its key once,
  // over a network path one trusts, and compare its fingerprint.
  const std::string scan = fmt::format("ssh-keyscan -p {} {} >> {}", port, host, file);
  auto problem = [&](const std::string& message, const char* kind, bool hint) {
    report.Line(file + ": " + message);
    if (hint) {
      report.Line(Japanese()
                      ? fmt::format("鍵を記録するには: {} (指紋 ssh-keygen -l -f {} をコントローラーの表示と比べて"
                                    "ください)",
                                    scan, file)
                      : fmt::format("to record its key: {} (then compare the fingerprint, ssh-keygen -l -f {}, "
                                    "with the one the controller shows)",
                                    scan, file),
                  2);
    }
    report.Object(JsonMember("type", std::string("finding")) + "," + JsonMember("file", file) + "," +
                  JsonMember("kind", std::string(kind)) + "," + JsonMember("key", name) + "," +
                  (hint ? JsonMember("hint", scan) + "," : std::string()) + JsonMember("message", message));
    ++settings.problems;
  };
  std::vector<CFinding> unreadable;
  if (Unreadable(paths.GetKnownHostsPath(), unreadable)) {
    problem((Japanese() ? "読めません: " : "cannot be read: ") + AnsiToUtf8(unreadable[0].detail), "file", false);
    return;
  }
  if (!PathFileExistsW(paths.GetKnownHostsPath().c_str())) {
    problem(Tr("the file does not exist: no controller is trusted",
               "ファイルがありません: 信頼するコントローラーがありません"),
            "file", true);
    return;
  }
  std::string error;
  const std::vector<std::string> types = ListedKeyTypes(file, name, error);
  if (!error.empty()) {
    problem((Japanese() ? "読めません: " : "cannot be read: ") + error, "syntax", false);
  } else if (types.empty()) {
    problem(Japanese() ? fmt::format("{} の項目がありません", name) : fmt::format("no entry for {}", name), "missing",
            true);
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

void RemoveScratchKeys() {
  std::filesystem::path& dir = CScratchKeys::Current();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  dir.clear();
}

CSettings CheckSettings(const CReport& report) {
  CSettings settings;
  conf::CPath& paths = conf::CPath::GetInstance();
  // In the order the service reads them.
  {
    const std::string path = ToNarrow(paths.GetLogConfPath());
    std::vector<CFinding> findings;
    if (!Unreadable(paths.GetLogConfPath(), findings)) {
      logger::CManager manager;
      manager.CollectFindings(&findings);
      logger::CConf record;
      manager.Load(path, record);
    }
    PrintFile(report, path, findings, settings);
  }
  {
    // Optional: without it both are "auto"; one that is there must be valid.
    const WString wide = paths.GetConfDir() + WIDE("forward.yml");
    const std::string path = ToNarrow(wide);
    std::vector<CFinding> findings;
    if (Unreadable(wide, findings)) {
      PrintFile(report, path, findings, settings);
    } else if (!PathFileExistsW(wide.c_str())) {
      report.Line(AnsiToUtf8(path) + ": " +
                  Tr("not there: journal and syslog both auto", "ありません: journal も syslog も auto です"));
      report.Object(JsonMember("type", std::string("file")) + "," + JsonMember("file", AnsiToUtf8(path)) + "," +
                    JsonMember("problems", 0) + "," + JsonMember("present", 0));
    } else {
      conf::Forward::CManager manager;
      manager.CollectFindings(&findings);
      conf::Forward::CConf record;
      if (!manager.Load(path, record) && findings.empty()) {
        findings.push_back(ForwardFinding(path, manager.GetErrorText()));
      }
      PrintFile(report, path, findings, settings);
    }
  }
  {
    const std::string path = ToNarrow(paths.GetServerConfPath());
    std::vector<CFinding> findings;
    std::string containerPath;
    if (!Unreadable(paths.GetServerConfPath(), findings)) {
      conf::Server::CManager manager;
      manager.CollectFindings(&findings);
      settings.serverOk = manager.Load(path, settings.server);
      auto missing = std::find_if(findings.begin(), findings.end(), [](const CFinding& f) {
        return f.kind == CFinding::Kind::KeyContainer && f.detail == "missing";
      });
      if (missing != findings.end() && manager.PasswordGivenInClear()) {
        containerPath = conf::KeyContainerPath(missing->value);
        // A fresh installation: the service makes the container at its
        // first start. The check goes on with a temporary one.
        auto scratch = std::make_shared<CScratchKeys>();
        if (scratch->Made()) {
          findings.clear();
          conf::Server::CManager again;
          again.CollectFindings(&findings);
          settings.serverOk = again.Load(path, settings.server);
          settings.scratchKeys = scratch;
        } else {
          // No stand-in container (Windows): the settings are sound if that
          // was all, but there is no password to log in with yet.
          findings.erase(missing);
          settings.noKeys = true;
          settings.serverOk = findings.empty();
          // The load keeps no values when it fails; those the known_hosts
          // check needs, which the checks found sound, are read here.
          if (settings.serverOk) {
            try {
              const YAML::Node root = YAML::LoadFile(AnsiToUtf8(path));
              settings.server.server = Utf8ToAnsi(root["server"].as<std::string>());
              settings.server.port = root["port"].as<std::int32_t>();
              settings.server.user = Utf8ToAnsi(root["user"].as<std::string>());
            } catch (const YAML::Exception&) {
              settings.serverOk = false;
            }
          }
        }
      }
    }
    settings.serverOk = PrintFile(report, path, findings, settings) && settings.serverOk;
    if (settings.scratchKeys || settings.noKeys) {
      const std::string container =
          fmt::format("{} ({})", ToNarrow(WString(PASSWORD_CIPHER_CONTAINER)), AnsiToUtf8(containerPath));
      report.Note("key_container", JsonMember("file", AnsiToUtf8(path)) + "," + JsonMember("present", 0),
                  Japanese() ? fmt::format("鍵コンテナー {} はまだありません: サービスが最初の起動で作ります "
                                           "(パスワードは平文で与えられています)",
                                           container)
                             : fmt::format("the key container {} does not exist yet: the service makes it at its "
                                           "first start (the password is given in clear)",
                                           container),
                  2);
    }
  }
  {
    const std::string path = ToNarrow(paths.GetCommandConfPath());
    std::vector<CFinding> findings;
    if (!Unreadable(paths.GetCommandConfPath(), findings)) {
      conf::Command::CManager manager;
      manager.CollectFindings(&findings);
      settings.commandsOk = manager.Load(path, settings.commands);
    }
    settings.commandsOk = PrintFile(report, path, findings, settings, true) && settings.commandsOk;
  }
  {
    const WString statePath = paths.GetPersistentDataPath();
    const std::string path = ToNarrow(statePath);
    std::vector<CFinding> unreadable;
    if (Unreadable(statePath, unreadable)) {
      PrintFile(report, path, unreadable, settings);
    } else if (!PathFileExistsW(statePath.c_str())) {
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
