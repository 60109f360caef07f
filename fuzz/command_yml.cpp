// command.yml through the whole load pipeline: entries, filters (compiled),
// options and their limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  fuzzenv::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzenv::WriteFile("conf/command.yml", {reinterpret_cast<const char*>(data), size});
  conf::Command::CManager manager;
  std::vector<conf::Command::CConf> list;
  if (manager.Load(path, list)) {
    for (const auto& entry : list) (void)entry.ToString();
  }
  return 0;
}
