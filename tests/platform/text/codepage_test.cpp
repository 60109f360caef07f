// The ANSI code page, the user-interface language and the code-page
// conversions.
#include "platform/text/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment.h"

namespace {

using EnvironmentTest = TextEnvironmentTest;
using AnsiCodePage = EnvironmentTest;

TEST_F(AnsiCodePage, PlainAsciiLocaleCountsAsUtf8) {
  // The test process never calls setlocale, so its locale is C.
  EXPECT_EQ(GetAnsiCodePageName(), "UTF-8");
  // Both pseudo code pages follow the same name, so a caller passing either one gets the UTF-8
  // path.
  EXPECT_TRUE(IsUtf8CodePage(CP_ACP));
  EXPECT_TRUE(IsUtf8CodePage(CP_THREAD_ACP));
}

// The override has to be looked up on every call: the loop changes it within one process, and a
// name cached from the first row would fail at the second. A bare number is accepted as well (932
// gives CP932, 65001 gives UTF-8), and an empty or unknown name falls back to UTF-8.
TEST_F(AnsiCodePage, OverrideTakesEffectAtOnce) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"CP932", "CP932"}, {"ISO-8859-1", "ISO-8859-1"}, {"932", "CP932"}, {"65001", "UTF-8"},
      {"utf8", "UTF-8"},  {"UTF-8", "UTF-8"},           {"", "UTF-8"},    {"NO-SUCH-CHARSET", "UTF-8"},
  };
  for (const auto& c : cases) {
    Set("ZOLT_ANSI_CODEPAGE", c.value);
    EXPECT_EQ(GetAnsiCodePageName(), c.expected) << c.value;
    EXPECT_EQ(CodePageName(CP_ACP), c.expected) << c.value;
  }
  EXPECT_EQ(CodePageName(CP_UTF8), "UTF-8");
}

using UiLanguage = EnvironmentTest;

// LC_ALL comes before LC_MESSAGES, and that before LANG. The first non-empty one settles the
// answer even when it is not Japanese: LC_MESSAGES=C hides a Japanese LANG.
TEST_F(UiLanguage, FirstSetVariableDecides) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool japanese;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "ja_JP.UTF-8", true},
      {nullptr, nullptr, "ja", true},
      {nullptr, nullptr, "en_US.UTF-8", false},
      {nullptr, "ja_JP.eucJP", "en_US.UTF-8", true},
      {nullptr, "C", "ja_JP.UTF-8", false},
      {"en_GB.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", false},
      {"ja_JP.SJIS", nullptr, "en_US.UTF-8", true},
      // An empty variable is not set: the next one decides.
      {"", "", "ja_JP.UTF-8", true},
      {nullptr, nullptr, "jam", true},  // the rule looks at the first two letters only
      {nullptr, nullptr, "Ja_JP", false},
  };
  for (const auto& c : cases) {
    // A null column sets nothing, so a value left by an earlier row or by the calling shell would
    // decide in its place.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    if (c.lcAll) Set("LC_ALL", c.lcAll);
    if (c.lcMessages) Set("LC_MESSAGES", c.lcMessages);
    if (c.lang) Set("LANG", c.lang);
    EXPECT_EQ(IsJapaneseUserInterface(), c.japanese)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    EXPECT_EQ(GetUserDefaultUILanguage(), c.japanese ? LANG_JAPANESE_JAPAN : LANG_ENGLISH_US);
  }
}

using Conversion = EnvironmentTest;

// Some literals are split after a hex escape because the escape takes every hex digit that
// follows: \xff and then b would be read as one number.
TEST_F(Conversion, InvalidUtf8BecomesReplacementOrFailsWhenStrict) {
  struct Case {
    std::string bytes;
    WString lenient;
  } cases[] = {
      {"a\xff"
       "b",
       WIDE("a\uFFFDb")},
      {"\xe6\x97", WIDE("\uFFFD")},                  // truncated three-byte sequence: one replacement
      {"\xc0\xaf", WIDE("\uFFFD\uFFFD")},            // overlong form
      {"\xed\xa0\x80", WIDE("\uFFFD\uFFFD\uFFFD")},  // an encoded surrogate is not UTF-8
      {"\xf0\x9f\x98\x80", WIDE("\U0001F600")},
  };
  // The truncated E6 97 gives one U+FFFD here, while the JSON escaper gives one for each byte; the
  // two rules must not be merged.
  for (const auto& c : cases) {
    WString out;
    ASSERT_TRUE(MultiByteToWide(CP_UTF8, 0, c.bytes, out));
    EXPECT_EQ(out, c.lenient);
    // Strictness is derived from the expected text, so a row whose input holds a genuine U+FFFD
    // would be taken for invalid.
    bool valid = c.lenient.find(WIDE('\uFFFD')) == WString::npos;
    EXPECT_EQ(MultiByteToWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, out), valid);
    if (!valid) {
      // The lenient call left text in out, so this shows that a strict failure clears it.
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
  }
}

TEST_F(Conversion, InvalidCp932BytesBecomeReplacement) {
  WString out;
  // 0x82 0xA0 is "あ"; a lone lead byte at the end cannot be decoded.
  ASSERT_TRUE(MultiByteToWide(932, 0,
                              "\x82\xa0"
                              "x\x82",
                              out));
  EXPECT_EQ(out, WString(WIDE("あx\uFFFD")));
  EXPECT_FALSE(MultiByteToWide(932, MB_ERR_INVALID_CHARS,
                               "\x82\xa0"
                               "x\x82",
                               out));
}

TEST_F(Conversion, MissingCharactersGetTheDefaultCharacter) {
  struct Case {
    const char* codePage;
    WString text;
    std::string withQuestionMark;
  } cases[] = {
      {"ISO-8859-1", WIDE("café 日本"), "caf\xe9 ??"},
      {"CP932", WIDE("é日\U0001F600x"), "?\x93\xfa?x"},  // a surrogate pair is one missing character
      {"UTF-8", WIDE("a\xD800") "b",
       "a\xef\xbf\xbd"
       "b"},  // a lone surrogate has no UTF-8 form
  };
  for (const auto& c : cases) {
    Set("ZOLT_ANSI_CODEPAGE", c.codePage);
    std::string out;
    bool used = false;
    // CP_ACP resolves through the override set above, which is how one call reaches all three code
    // pages.
    ASSERT_TRUE(WideToMultiByte(CP_ACP, 0, c.text, out, nullptr, &used));
    EXPECT_EQ(out, c.withQuestionMark) << c.codePage;
    EXPECT_TRUE(used);
    ASSERT_TRUE(WideToMultiByte(CP_ACP, 0, c.text, out, "#"));
    std::string withHash = c.withQuestionMark;
    if (std::string(c.codePage) != "UTF-8") {
      for (char& ch : withHash) ch = ch == '?' ? '#' : ch;
      EXPECT_EQ(out, withHash) << c.codePage;
    } else {
      EXPECT_EQ(out, "a#b");
    }
  }
}

TEST_F(Conversion, WindowsShapedCallsMeasureAndFill) {
  const WCHAR text[] = WIDE("日本語");
  int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(needed, 10);  // nine bytes and the NUL
  // The filler is not NUL, so a terminator that was counted but never written shows up in the
  // comparison.
  std::string buffer(static_cast<std::size_t>(needed), 'x');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer.data(), needed, nullptr, nullptr), needed);
  EXPECT_EQ(buffer, std::string("日本語", 10));
  // An explicit length of 3 leaves out the NUL but still needs nine bytes; with room for four the
  // call returns 0, not a partial count.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, buffer.data(), 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  WCHAR wide[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "日本語", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "日本語", -1, wide, 8), 4);
  EXPECT_EQ(WString(wide), WString(WIDE("日本語")));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value other than ERROR_SUCCESS, so the check passes only if the new thread really
  // read its own fresh state.
  DWORD seenByOtherThread = 1;
  std::thread([&] {
    seenByOtherThread = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(seenByOtherThread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
