// server.yml through the whole load pipeline (keys, parse, host, port, user,
// interval, the password's decryption), with and without the password checks;
// a file that loads is saved and must load again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/server_conf.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  fuzzenv::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzenv::WriteFile("conf/server.yml", {reinterpret_cast<const char*>(data), size});
  for (bool checkPassword : {true, false}) {
    conf::Server::CManager manager;
    manager.checkPassword = checkPassword;
    conf::Server::CConf record;
    if (!manager.Load(path, record) || checkPassword) continue;
    // What -password does: save the record, which must read back the same.
    const std::string saved = (fuzzenv::Dir() / "conf" / "saved.yml").string();
    if (!manager.Save(saved, record)) continue;
    conf::Server::CManager again;
    again.checkPassword = false;
    conf::Server::CConf reread;
    if (!again.Load(saved, reread) || reread.ToString() != record.ToString()) std::abort();
  }
  return 0;
}
