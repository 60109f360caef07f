// State built from any bytes, under each code page: written and loaded again,
// every command, key and value must come back byte for byte.
//
// Input, as FuzzedDataProvider reads it: the texts from the front (a backslash
// followed by anything but a backslash ends one): command, then key and value
// for each of its keys; the numbers from the back, one byte each: the code
// page, then each command's number of keys.
#include <fuzzer/FuzzedDataProvider.h>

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
  FuzzedDataProvider in(data, size);
  fuzzenv::UseCodePage(in.ConsumeIntegral<std::uint8_t>());
  conf::Command::PersistentDataMap map;
  while (in.remaining_bytes() > 0 && map.size() < 8) {
    conf::Command::CPersistentData state;
    const std::string command = in.ConsumeRandomLengthString();
    const unsigned keys = in.ConsumeIntegralInRange<unsigned>(0, 4);
    for (unsigned i = 0; i < keys; ++i) {
      std::string key = in.ConsumeRandomLengthString();
      state.options[key] = in.ConsumeRandomLengthString();
    }
    map[command] = state;
  }
  const WString path = Utf8ToWide((fuzzenv::Dir() / "PersistentData" / "command.yml").string());
  if (!conf::Command::WriteStateFile(map, path)) std::abort();
  conf::Command::CCPersistentDataManager manager;
  conf::Command::PersistentDataMap loaded;
  if (!manager.Load(path, loaded) || loaded != map) std::abort();
  return 0;
}
