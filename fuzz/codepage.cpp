// The code-page converters over any bytes, for UTF-8, CP932 and ISO-8859-1 (as
// a code page argument and as the ANSI code page), both directions and the
// Windows-shaped forms with their length rules. Checks: a strict decode that
// succeeds gives the same text as a lenient one; valid UTF-8 goes to UTF-16 and
// back unchanged; ISO-8859-1 is one unit per byte and back; the asked-for
// lengths are the lengths written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "platform/text/codepage.h"

namespace {

constexpr UINT CP_932 = 932;
constexpr UINT CP_LATIN1 = 28591;

void CheckWindowsForms(UINT codePage, const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
  if (needed > 0) {
    std::vector<WCHAR> out(static_cast<std::size_t>(needed));
    if (MultiByteToWideChar(codePage, 0, text.data(), length, out.data(), needed) != needed) std::abort();
    if (needed > 1 && MultiByteToWideChar(codePage, 0, text.data(), length, out.data(), needed - 1) != 0) {
      std::abort();
    }
    const int back = WideCharToMultiByte(codePage, 0, out.data(), needed, nullptr, 0, nullptr, nullptr);
    if (back > 0) {
      std::string narrow(static_cast<std::size_t>(back), '\0');
      BOOL used = FALSE;
      if (WideCharToMultiByte(codePage, 0, out.data(), needed, narrow.data(), back, "?", &used) != back) std::abort();
    }
  }
  // NUL-terminated: the NUL is converted too.
  const std::string terminated = text.substr(0, text.find('\0'));
  const int withNul = MultiByteToWideChar(codePage, 0, terminated.c_str(), -1, nullptr, 0);
  if (withNul < 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (UINT codePage : {CP_UTF8, CP_932, CP_LATIN1}) {
    WString lenient;
    if (!MultiByteToWide(codePage, 0, text, lenient)) std::abort();
    WString strict;
    if (MultiByteToWide(codePage, MB_ERR_INVALID_CHARS, text, strict)) {
      if (strict != lenient) std::abort();
      if (codePage == CP_UTF8) {
        std::string back;
        if (!WideToMultiByte(codePage, 0, strict, back) || back != text) std::abort();
      }
    }
    if (codePage == CP_LATIN1) {
      if (lenient.size() != text.size()) std::abort();
      std::string back;
      if (!WideToMultiByte(codePage, 0, lenient, back) || back != text) std::abort();
    }
    // Any UTF-16, also lone surrogates: the input's bytes in pairs.
    WString units(size / 2, WIDE('\0'));
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
    std::string narrow;
    bool used = false;
    if (!WideToMultiByte(codePage, 0, units, narrow, nullptr, &used)) std::abort();
    CheckWindowsForms(codePage, text);
  }
  // The same through the ANSI code page.
  for (unsigned choice = 0; choice < 3; ++choice) {
    fuzzenv::UseCodePage(choice);
    WString wide;
    if (!MultiByteToWide(CP_ACP, 0, text, wide)) std::abort();
    std::string back;
    if (!WideToMultiByte(CP_ACP, 0, wide, back)) std::abort();
  }
  fuzzenv::UseCodePage(0);
  return 0;
}
