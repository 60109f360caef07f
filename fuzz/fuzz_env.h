// What the harnesses share: a private installation in a fresh temporary
// directory (platform root, bin/, conf/, PersistentData/), removed at exit, so
// no input touches the machine's own state; and the choice of the ANSI code page.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "conf/path.h"
#include "messages/convert.h"

namespace fuzzenv {

inline std::filesystem::path& Dir() {
  static std::filesystem::path dir;
  return dir;
}

inline void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
}

// Once, from LLVMFuzzerInitialize.
inline void Setup() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zolt-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  Dir() = pattern;
  std::atexit(RemoveDir);
  for (const char* sub : {"bin", "conf", "PersistentData", "root"}) std::filesystem::create_directories(Dir() / sub);
  ::setenv("ZOLT_PLATFORM_ROOT", (Dir() / "root").c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("ZOLT_ANSI_CODEPAGE");
  conf::CPath::GetInstance().SetModulePathForTesting(Utf8ToWide((Dir() / "bin" / "zolt-eventlogger").string()));
}

// The managers report to standard output; the fuzzer's own output is on
// standard error.
inline void QuietStdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

inline std::string WriteFile(const std::string& name, std::string_view text) {
  const std::string path = (Dir() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}

// The ANSI code pages the harnesses try: the default UTF-8, a double-byte one
// and a single-byte one.
inline void UseCodePage(unsigned choice) {
  static const char* const NAMES[] = {nullptr, "CP932", "ISO-8859-1"};
  const char* name = NAMES[choice % 3];
  if (name) {
    ::setenv("ZOLT_ANSI_CODEPAGE", name, 1);
  } else {
    ::unsetenv("ZOLT_ANSI_CODEPAGE");
  }
}

}  // namespace fuzzenv
