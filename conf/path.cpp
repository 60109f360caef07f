// Paths derived from the executable's location.
#include "conf/path.h"

#include <array>

#include "platform/files/files.h"

namespace conf {

namespace {

// Derives the program's file locations from the executable's path and caches them in members of
// one shared object. Control runs backwards through the getters: a file path asks for its
// directory, which asks for the module directory, which asks for the executable's path. An empty
// member means not yet computed, so each getter fills its own on demand and callers need no set
// order.
constexpr DWORD kPathBuffer = 260;
constexpr std::size_t kDriveBuffer = 3;
constexpr std::size_t kDirBuffer = 256;

}  // namespace

CPath& CPath::GetInstance() {
  static CPath instance;
  return instance;
}

WString CPath::GetModulePath() {
  if (modulePath.empty()) {
    std::array<WCHAR, kPathBuffer> buffer{};
    if (GetModuleFileNameW(nullptr, buffer.data(), kPathBuffer) != 0) modulePath = buffer.data();
  }
  return modulePath;
}

WString CPath::GetModuleDir() {
  if (moduleDir.empty()) {
    std::array<WCHAR, kDriveBuffer> drive{};
    std::array<WCHAR, kDirBuffer> dir{};
    const WString path = GetModulePath();
    if (_wsplitpath_s(path.c_str(), drive.data(), drive.size(), dir.data(), dir.size(), nullptr, 0, nullptr, 0) == 0) {
      moduleDir = WString(drive.data()) + dir.data();
    }
  }
  return moduleDir;
}

WString CPath::FullPathOf(const WString& path) {
  std::array<WCHAR, kPathBuffer> buffer{};
  // On success the result excludes the terminator; when the buffer is too small it is the size
  // needed, terminator included. So 259 units fit, while a 260-unit path returns 261 and is
  // refused.
  const DWORD length = GetFullPathNameW(path.c_str(), kPathBuffer, buffer.data(), nullptr);
  if (length == 0 || length >= kPathBuffer) return WString();
  return WString(buffer.data(), length);
}

WString CPath::GetConfDir() {
  // With the executable at /app/bin/svc, "/app/bin/../conf/" becomes "/app/conf/".
  if (confDir.empty()) confDir = FullPathOf(GetModuleDir() + WIDE("../conf/"));
  return confDir;
}

WString CPath::GetLogConfPath() {
  if (logConfPath.empty()) logConfPath = GetConfDir() + WIDE("log.yml");
  return logConfPath;
}

WString CPath::GetServerConfPath() {
  if (serverConfPath.empty()) serverConfPath = GetConfDir() + WIDE("server.yml");
  return serverConfPath;
}

WString CPath::GetCommandConfPath() {
  if (commandConfPath.empty()) commandConfPath = GetConfDir() + WIDE("command.yml");
  return commandConfPath;
}

WString CPath::GetKnownHostsPath() {
  if (knownHostsPath.empty()) knownHostsPath = GetConfDir() + WIDE("known_hosts");
  return knownHostsPath;
}

WString CPath::GetPersistentDataDir() {
  if (persistentDataDir.empty()) persistentDataDir = FullPathOf(GetModuleDir() + WIDE("../PersistentData/"));
  return persistentDataDir;
}

WString CPath::GetPersistentDataPath() {
  // Shares its file name with GetCommandConfPath; only the directory tells state from settings.
  if (persistentDataPath.empty()) persistentDataPath = GetPersistentDataDir() + WIDE("command.yml");
  return persistentDataPath;
}

WString CPath::GetFullPath(const WString& path) {
  if (PathIsRelativeW(path.c_str())) return FullPathOf(GetModuleDir() + path);
  // Kept as written; the text stops at an embedded terminator as it would in
  // a fixed buffer.
  WString absolute(path.c_str());
  // 258 units pass, 259 give an empty result.
  if (absolute.size() < kPathBuffer - 1) return absolute;
  return WString();
}

void CPath::SetModulePathForTesting(const WString& exePath) {
  // Getters return any non-empty member unchecked, so every value derived from modulePath must be
  // listed here, or it would keep pointing at the previous executable's directory.
  for (WString* value : {&moduleDir, &confDir, &logConfPath, &serverConfPath, &commandConfPath, &knownHostsPath,
                         &persistentDataDir, &persistentDataPath}) {
    value->clear();
  }
  modulePath = exePath;
}

}  // namespace conf
