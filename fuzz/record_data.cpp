// A record event's raw data as the store gives it back, with the event's
// first string: the input up to its first NUL is the data, the rest the
// string. Whatever the bytes, the reading does not crash and a mark it gives
// is whole; and the input as a record reads back from both written forms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/record_output.h"

using zolt2::RecordMark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nul = input.find('\0');
  const std::string_view data = input.substr(0, nul);
  const std::string_view string = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::string key;
  RecordMark mark;
  if (zolt2::ParseRecordEventData(data, string, key, mark)) {
    if (mark.Empty() || mark.prefix.size() != std::min(mark.length, RecordMark::MAX_PREFIX)) std::abort();
    if (key.find('\n') != std::string::npos) std::abort();
  }
  // The input as a record, written in either form and read back.
  if (!input.empty()) {
    const std::string text = "ZOLTDate : d\n" + std::string(input);
    for (const bool inString : {false, true}) {
      std::string readKey;
      RecordMark read;
      const std::string written = zolt2::RecordEventData("readlog -a#2", input, inString);
      if (!zolt2::ParseRecordEventData(written, inString ? std::string_view(text) : std::string_view(), readKey, read))
        std::abort();
      if (readKey != "readlog -a#2" || !(read == RecordMark::Of(input))) std::abort();
    }
  }
  return 0;
}
