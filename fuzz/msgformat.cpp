// The message formatter, narrow and UTF-16, over any pattern and a list of
// texts and numbers taken from the input. A successful expansion holds no NUL
// that neither the pattern nor an argument brought in.
//
// Input, as FuzzedDataProvider reads it: from the back the argument count, and
// per argument a byte (odd: a number, then its eight bytes, also from the
// back); from the front each text argument; what is left is the pattern.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/msgformat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<FormatArgA> narrow;
  std::vector<FormatArgW> wide;
  bool nulGiven = false;
  const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 12);
  for (unsigned i = 0; i < count; ++i) {
    if (in.ConsumeBool()) {
      const std::int64_t number = in.ConsumeIntegral<std::int64_t>();
      narrow.emplace_back(number);
      wide.emplace_back(number);
      nulGiven = nulGiven || (number & 0xFF) == 0;  // %c of a number
    } else {
      std::string text = in.ConsumeRandomLengthString(64);
      nulGiven = nulGiven || text.find('\0') != std::string::npos;
      wide.emplace_back(WString(text.begin(), text.end()));
      narrow.emplace_back(std::move(text));
    }
  }
  const std::string pattern = in.ConsumeRemainingBytesAsString();
  nulGiven = nulGiven || pattern.find('\0') != std::string::npos;

  std::string out;
  const bool ok = FormatMessageTextA(pattern, narrow, out);
  if (!ok && !out.empty()) std::abort();
  if (ok && !nulGiven && out.find('\0') != std::string::npos) std::abort();

  const WString widePattern(pattern.begin(), pattern.end());
  WString wideOut;
  const bool wideOk = FormatMessageTextW(widePattern, wide, wideOut);
  if (wideOk != ok) std::abort();  // the same rules for both
  // The same text, unless a character insert kept only 8 bits of a number.
  if (ok && pattern.find_first_of("cC") == std::string::npos && WString(out.begin(), out.end()) != wideOut) {
    std::abort();
  }
  return 0;
}
