// The word-at-a-time runs against a byte-at-a-time reading of the same rule:
// every byte value at every place of a word, in texts that end at every
// place of a word, and a second stop byte behind the first.
#include "platform/text/ascii_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using RunFn = std::size_t (*)(std::string_view);
using RuleFn = bool (*)(unsigned char);

struct RunCase {
  const char* name;
  RunFn run;
  RuleFn inRun;
};

const RunCase RUNS[] = {
    {"AsciiRun", text::AsciiRun, [](unsigned char c) { return c < 0x80; }},
    {"PrintableRun", text::PrintableRun, [](unsigned char c) { return c >= 0x20 && c < 0x7F; }},
    {"JsonPlainRun", text::JsonPlainRun,
     [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }},
};

std::size_t Reference(std::string_view s, RuleFn inRun) {
  std::size_t i = 0;
  while (i < s.size() && inRun(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

TEST(AsciiRunTest, EveryByteAtEveryPlaceAsAByteLoopWouldFindIt) {
  for (const RunCase& r : RUNS) {
    for (int b = 0; b < 256; ++b) {
      for (std::size_t length = 0; length <= 19; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
          // 'a' everywhere, the byte under test at `at` (absent when at == length).
          std::string s(length, 'a');
          if (at < length) s[at] = static_cast<char>(b);
          ASSERT_EQ(r.run(s), Reference(s, r.inRun)) << r.name << " byte " << b << " at " << at << " of " << length;
          // A stop byte further on must not hide or move the first one.
          if (at + 3 < length) {
            s[at + 3] = '\x01';
            ASSERT_EQ(r.run(s), Reference(s, r.inRun)) << r.name << " byte " << b << " at " << at << ", then 0x01";
          }
        }
      }
    }
  }
}

// Bytes next to the edges of each test (a borrow or carry between bytes is
// what a word-at-a-time test can get wrong) in every pair of neighbours.
TEST(AsciiRunTest, NeighbouringEdgeBytes) {
  const unsigned char edges[] = {0x00, 0x01, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x5B,
                                 0x5C, 0x5D, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  for (const RunCase& r : RUNS) {
    for (unsigned char x : edges) {
      for (unsigned char y : edges) {
        for (std::size_t at = 0; at < 16; ++at) {
          std::string s(16, ' ');
          s[at] = static_cast<char>(x);
          s[(at + 1) % 16] = static_cast<char>(y);
          ASSERT_EQ(r.run(s), Reference(s, r.inRun)) << r.name << " " << int(x) << "," << int(y) << " at " << at;
        }
      }
    }
  }
}

TEST(AsciiRunTest, ReadsOnlyTheView) {
  // A view that ends in the middle of a word: the byte after it is a stop
  // byte for every rule, and must not be looked at.
  const std::string backing = std::string(12, 'x') + '\x80' + '"' + '\x01';
  for (const RunCase& r : RUNS) {
    EXPECT_EQ(r.run(std::string_view(backing.data(), 12)), 12u) << r.name;
    EXPECT_EQ(r.run(std::string_view(backing.data(), 0)), 0u) << r.name;
  }
}

}  // namespace
