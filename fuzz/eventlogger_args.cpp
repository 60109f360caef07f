// zolt-eventlogger's command line: the arguments (NUL-separated in the input)
// as wide text under each code page, the action they name, and for -password
// the whole password reset on a private installation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/passwordreset.h"
#include "fuzz/fuzz_env.h"
#include "logging/diaglog.h"
#include "service/service_args.h"

namespace {

constexpr const char* SERVER_YML =
    "server: 192.0.2.10\nport: 22\nuser: admin\npasswordplain: secret\nintervalSec: 60\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  fuzzenv::QuietStdout();
  fuzzenv::WriteFile("conf/log.yml", "file: eventlog\nsiz: 1048576\nnum: 1\nqueueSiz: 8\nlevel: trace\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv = {"zolt-eventlogger"};
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size() && argv.size() < 8;) {
    std::size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    argv.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  fuzzenv::UseCodePage(static_cast<unsigned>(argv.size()));

  std::vector<WString> args;
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(ArgumentToWide(argv[i].c_str()));
  const ConsoleAction action = ParseConsoleAction(args);
  if (action == ConsoleAction::Password) {
    fuzzenv::WriteFile("conf/server.yml", SERVER_YML);
    const WString program = ArgumentToWide(argv[0].c_str());
    std::vector<const WCHAR*> list = {program.c_str()};
    for (const auto& a : args) list.push_back(a.c_str());
    const int rc = ResetPassword(static_cast<int>(list.size()), list.data());
    // One of the documented exit codes, the last of which is the longest password.
    if (rc < PASSWORD_RESET_OK || rc > PASSWORD_RESET_TOO_LONG) std::abort();
    DropAllLoggers();
  }
  fuzzenv::UseCodePage(0);
  return 0;
}
