// log.yml: keys and parse for any file; the checks and the logger start only
// for a log file inside the private installation (a bare relative name), so no
// input makes directories or files elsewhere.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_env.h"
#include "logging/diaglog.h"
#include "logging/logconf.h"

namespace {

class CFuzzManager : public logger::CManager {
 public:
  bool Validate(logger::CConf& record) override {
    const std::string file = ToNarrow(record.file);
    if (file.empty() || file.find_first_of("/\\:") != std::string::npos || file.find("..") != std::string::npos ||
        file.find('\0') != std::string::npos) {
      return false;
    }
    return logger::CManager::Validate(record);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  fuzzenv::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzenv::WriteFile("conf/log.yml", {reinterpret_cast<const char*>(data), size});
  CFuzzManager manager;
  logger::CConf record;
  if (manager.Load(path, record)) (void)record.ToString();
  DropAllLoggers();
  // The log files of accepted inputs go, so they do not pile up.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fuzzenv::Dir() / "bin", ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  return 0;
}
