// The length of the leading run of bytes of one kind, found eight bytes at a
// time: the text scans (UTF-8 checks, JSON and log escaping) spend most of
// their time in such runs, and a byte at a time costs several times more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace text {

namespace ascii_run_detail {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline std::uint64_t Load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Each test is exact for the word as a whole: carries and borrows only come
// out of bytes that the test finds anyway.
inline bool AnyHigh(std::uint64_t w) { return (w & HIGHS) != 0; }
inline bool AnyBelow(std::uint64_t w, unsigned char n) { return ((w - ONES * n) & ~w & HIGHS) != 0; }  // n <= 0x80
inline bool AnyAbove7E(std::uint64_t w) { return (((w + ONES) | w) & HIGHS) != 0; }
inline bool AnyEqual(std::uint64_t w, unsigned char b) { return AnyBelow(w ^ (ONES * b), 1); }

inline bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Printable ASCII, 0x20 to 0x7E, without '"' and '\' when jsonPlain.
template <bool jsonPlain>
std::size_t PrintableRunOf(std::string_view s) {
  auto stops = [](std::uint64_t w) {
    return AnyBelow(w, 0x20) || AnyAbove7E(w) || (jsonPlain && (AnyEqual(w, '"') || AnyEqual(w, '\\')));
  };
  std::size_t i = 0;
  while (i + 8 <= s.size() && !stops(Load(s.data() + i))) i += 8;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!Printable(c) || (jsonPlain && (c == '"' || c == '\\'))) break;
  }
  return i;
}

}  // namespace ascii_run_detail

// Bytes below 0x80.
inline std::size_t AsciiRun(std::string_view s) {
  using namespace ascii_run_detail;
  std::size_t i = 0;
  while (i + 8 <= s.size() && !AnyHigh(Load(s.data() + i))) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Printable ASCII, 0x20 to 0x7E.
inline std::size_t PrintableRun(std::string_view s) { return ascii_run_detail::PrintableRunOf<false>(s); }

// Printable ASCII other than '"' and '\': what a JSON string holds unescaped.
inline std::size_t JsonPlainRun(std::string_view s) { return ascii_run_detail::PrintableRunOf<true>(s); }

}  // namespace text
