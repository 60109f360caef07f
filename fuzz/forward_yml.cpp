// forward.yml: keys, parse and record dump for any file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf/forward_conf.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must come first: it makes the conf/ directory the inputs are written into.
  fuzzenv::Setup();
  fuzzenv::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Truncates the previous input's file; the explicit size keeps NUL bytes.
  const std::string path = fuzzenv::WriteFile("conf/forward.yml", {reinterpret_cast<const char*>(data), size});
  conf::Forward::CManager manager;
  conf::Forward::CConf record;
  // A rejected file is a normal outcome; only accepted records are dumped.
  if (manager.Load(path, record)) (void)record.ToString();
  return 0;
}
