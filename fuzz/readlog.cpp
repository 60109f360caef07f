// The read-log command over a whole controller output (prompt cut, line ends,
// title check, records, severities, literal filters, the events' fields), and
// the promise that a record is copied once: the newest record goes through the
// state file as after a restart, and the same output processed again then gives
// no record. The ANSI code page is chosen by the input's length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf/persistent_data.h"
#include "controller/readlog_command.h"
#include "fuzz/fuzz_env.h"

namespace {

zolt2::CReadLogCommand MakeCommand() {
  return zolt2::CReadLogCommand("readlog -a", {}, {"Test event|ignore"}, {{"severity", "E,W,I"}}, "system> ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  // A platform root under a regular file: the event source cannot register, so
  // the events cost nothing while everything before the store is exercised.
  fuzzenv::WriteFile("file", "");
  ::setenv("ZOLT_PLATFORM_ROOT", (fuzzenv::Dir() / "file" / "root").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzenv::UseCodePage(static_cast<unsigned>(size));
  const std::string output(reinterpret_cast<const char*>(data), size);

  auto first = MakeCommand();
  first.ProcessOutput(output);

  conf::Command::PersistentDataMap map;
  conf::Command::SetCommandState(map, "readlog -a", {first.GetPersistentData()});
  const WString path = Utf8ToWide((fuzzenv::Dir() / "PersistentData" / "command.yml").string());
  if (!conf::Command::WriteStateFile(map, path)) std::abort();
  conf::Command::CCPersistentDataManager manager;
  conf::Command::PersistentDataMap loaded;
  if (!manager.Load(path, loaded) || loaded != map) std::abort();

  auto second = MakeCommand();
  second.SetPersistentData(loaded["readlog -a"].options);
  if (!second.ProcessOutput(output).empty()) std::abort();  // a record copied twice
  return 0;
}
