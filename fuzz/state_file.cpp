// The state file as found on disk, any text: a file that loads is written
// again and must reload to the same data, and its text must not change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/persistent_data.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path =
      fuzzenv::WriteFile("PersistentData/command.yml", {reinterpret_cast<const char*>(data), size});
  conf::Command::CCPersistentDataManager manager;
  conf::Command::PersistentDataMap map;
  if (!manager.Load(path, map)) return 0;
  const WString rewritten = Utf8ToWide((fuzzenv::Dir() / "PersistentData" / "again.yml").string());
  if (!conf::Command::WriteStateFile(map, rewritten)) std::abort();
  conf::Command::PersistentDataMap reloaded;
  if (!manager.Load(rewritten, reloaded) || reloaded != map) std::abort();
  if (conf::Command::ToYamlText(reloaded) != conf::Command::ToYamlText(map)) std::abort();
  return 0;
}
