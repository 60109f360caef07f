// The one resolver of the system's paths: the executable's directory and, from
// it, the setting files in the sibling directory conf and the state file in the
// sibling directory PersistentData.
#pragma once

#include "platform/core/types.h"

namespace conf {

class CPath {
 public:
  // The one object of the process, made on first use.
  static CPath& GetInstance();

  CPath(const CPath&) = delete;
  CPath& operator=(const CPath&) = delete;

  // Each value is computed on its first request and kept; an empty value (a
  // failed computation) is tried again on the next request.
  WString GetModulePath();          // full path of the executable
  WString GetModuleDir();           // its directory, ending with "/"
  WString GetConfDir();             // full path of GetModuleDir + "../conf/"
  WString GetLogConfPath();         // GetConfDir + "log.yml"
  WString GetServerConfPath();      // GetConfDir + "server.yml"
  WString GetCommandConfPath();     // GetConfDir + "command.yml"
  WString GetKnownHostsPath();      // GetConfDir + "known_hosts"
  WString GetPersistentDataDir();   // full path of GetModuleDir + "../PersistentData/"
  WString GetPersistentDataPath();  // GetPersistentDataDir + "command.yml"

  // A path from a setting file: a relative one is taken from the executable's
  // directory and made full and normalised; an absolute one is kept as it is
  // when it is shorter than 259 units. Empty when that fails.
  WString GetFullPath(const WString& path);

  // For tests: forget every computed value and take exePath as the
  // executable's path (an empty text: the real one again).
  void SetModulePathForTesting(const WString& exePath);

 private:
  CPath() = default;

  WString FullPathOf(const WString& path);

  WString modulePath;
  WString moduleDir;
  WString confDir;
  WString logConfPath;
  WString serverConfPath;
  WString commandConfPath;
  WString knownHostsPath;
  WString persistentDataDir;
  WString persistentDataPath;
};

}  // namespace conf
