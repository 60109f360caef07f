// The string table and the message table in both languages, their expansion,
// the tidying of event texts and the system error texts.
#include "messages/catalog.h"

#include <gtest/gtest.h>

#include <vector>

#include "messages/convert.h"
#include "tests/support/environment.h"

namespace {

// Checks the texts that the string table, the message table and the system error lookup give in
// English and Japanese, through narrow and wide calls. Rows of ids, inserts and expected UTF-8
// texts feed two parameterised suites, which compare the narrow result directly and convert the
// wide one back to UTF-8 first. String table rows pass through a helper that widens their text
// inserts and leaves integers alone. The language is state of the environment rather than an
// argument of most lookups, so a test picks it with UseJapanese before its first lookup.
std::vector<FormatArgW> Widen(const std::vector<FormatArgA>& args) {
  std::vector<FormatArgW> wide;
  for (const auto& a : args) {
    if (const auto* s = std::get_if<std::string>(&a)) {
      wide.emplace_back(Utf8ToWide(*s));
    } else {
      // std::get throws std::bad_variant_access when the insert is neither text nor integer, so an
      // alternative added to FormatArgA needs a branch of its own here.
      wide.emplace_back(std::get<std::int64_t>(a));
    }
  }
  return wide;
}

// Expected texts are written here as UTF-8; the default code page of the test
// process (C locale) is UTF-8 too, so narrow and wide results compare alike.
struct StringCase {
  UINT id;
  std::vector<FormatArgA> args;
  const char* english;
  const char* japanese;
};

// Must stay above STRING_CASES: both are namespace-scope objects, built in the order of their
// definitions, and the rows copy P while that table is being built.
const std::string P = "/opt/zolt/conf/server.yml";

// The first argument fills %1, the second %2, and so on. Row 101 shows a formatted integer: 10093
// is 0x276d, which the insert %3!08lx! pads to eight digits as 0000276d.
const std::vector<StringCase> STRING_CASES = {
    {101,
     {std::string("WSAStartup"), std::string("why"), std::int64_t{10093}},
     "WSAStartup API failed why(0x0000276d)",
     "WSAStartup API呼び出しに失敗しました。 why(0x0000276d)"},
    {102,
     {std::string("readlog -a")},
     "Result of the execution of the readlog -a command , was an error because the title did not match .\n",
     "readlog -a コマンドを実行した結果、タイトルが一致しなかったためエラーになりました。\n"},
    {103,
     {P},
     "/opt/zolt/conf/server.yml read config file ok.",
     "/opt/zolt/conf/server.yml 設定ファイルの読み込みに成功しました。"},
    {104,
     {P},
     "/opt/zolt/conf/server.yml read config file ng.",
     "/opt/zolt/conf/server.yml 設定ファイルの読み込みに失敗しました。"},
    {105, {}, "password reset start.", "パスワードの再設定を開始します。"},
    {106, {}, "password reset OK.", "パスワードの再設定が正常に終了しました。"},
    {107, {std::string("R")}, "It has failed to encrypt the password.(R)", "パスワードの暗号化に失敗しました。(R)"},
    {108, {}, "password reset NG.", "パスワードの設定に失敗しました。"},
    {109,
     {std::string("pw"), std::string("R")},
     "password (pw) decrypt error.(R)",
     "パスワード(pw)の復号化に失敗しました。(R)"},
    {110, {std::string("readlog -a")}, "readlog -a command Exec.", "readlog -a コマンドを実行します。"},
    {111, {std::string("intervalSec")}, "intervalSec Setting value is invalid.", "intervalSec の設定値が不正です。"},
    {112,
     {std::string("missing )"), std::string("(a|b")},
     "Regular expression error. [missing )]\n(a|b",
     "正規表現エラーです。 [missing )]\n(a|b"},
    {113, {std::string("host")}, "host not found.", "host が見つかりません。"},
    {114, {P}, "/opt/zolt/conf/server.yml File Not Exist.", "/opt/zolt/conf/server.yml ファイルが存在しません。"},
    {115,
     {std::string("K"), std::int64_t{256}},
     "K setting is greater than the number of upper limit of the filter (256).",
     "K の設定がフィルター数の上限(256)を超えています。"},
    {116, {}, "Service failed to start.", "サービスが開始できませんでした。"},
    {117,
     {P},
     "/opt/zolt/conf/server.yml open file failed.",
     "/opt/zolt/conf/server.yml ファイルのオープンに失敗しました。"},
    {118, {std::string("Index Sev")}, "Title did not match(Index Sev)", "タイトルが一致しませんでした。(Index Sev)"},
    {119, {std::string("readlog -a")}, "readlog -a Command Execution Result:\n", "readlog -a コマンド 実行結果:\n"},
    {120, {}, "Password is empty after encryption", "暗号化後のパスワードが空です"},
    {121, {}, "A password is not specified.", "パスワードが指定されていません。"},
};

class StringTable : public TextEnvironmentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StringTable, EveryEntryExpandsInTheChosenLanguage) {
  const bool japanese = GetParam();
  UseJapanese(japanese);
  // Pins the number of rows, one for each id from 101 to 121, so that a row lost from the table
  // fails the test instead of silently narrowing it. A new row needs this number raised.
  ASSERT_EQ(STRING_CASES.size(), 21u);
  for (const auto& c : STRING_CASES) {
    const std::string expected = japanese ? c.japanese : c.english;
    EXPECT_EQ(FormatStringMessageAv(c.id, c.args), expected) << c.id;
    EXPECT_EQ(WideToUtf8(FormatStringMessageWv(c.id, Widen(c.args))), expected) << c.id;
  }
}

// Loading must leave the inserts and their printf-like formats in the text, because expansion is a
// separate step that still needs them. An insert without a format, such as %1, takes a text, like
// one marked !s!.
TEST_P(StringTable, LoadedTextIsUnexpanded) {
  UseJapanese(GetParam());
  EXPECT_EQ(LoadStringTextA(IDS_API_FAILED),
            GetParam() ? "%1 API呼び出しに失敗しました。 %2(0x%3!08lx!)" : "%1 API failed %2(0x%3!08lx!)");
  EXPECT_EQ(WideToUtf8(LoadStringTextW(IDS_FILTER_LIMIT)),
            GetParam() ? "%1!s! の設定がフィルター数の上限(%2!d!)を超えています。"
                       : "%1!s! setting is greater than the number of upper limit of the filter (%2!d!).");
}

// The parameter is true for Japanese. The name generator turns it into the test name's suffix, so
// a failure shows the language instead of an index.
INSTANTIATE_TEST_SUITE_P(Languages, StringTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Japanese" : "English";
                         });

using Catalog = TextEnvironmentTest;

TEST_F(Catalog, VariadicFormsTakeTextsAndIntegers) {
  UseJapanese(false);
  const std::string key = "K";
  EXPECT_EQ(FormatStringMessageA(IDS_FILTER_LIMIT, key, 256),
            "K setting is greater than the number of upper limit of the filter (256).");
  // The high bit of 0x80090005 is set, so the DWORD has to reach the formatter unsigned. The
  // result must be exactly eight digits, without the leading f digits that sign extension to a
  // wider type would bring.
  EXPECT_EQ(FormatStringMessageA(IDS_API_FAILED, "select", std::string("x"), DWORD{0x80090005u}),
            "select API failed x(0x80090005)");
  EXPECT_EQ(FormatStringMessageW(IDS_SETTING_INVALID, WIDE("queueSiz")),
            WString(WIDE("queueSiz Setting value is invalid.")));
  const WString name = WIDE("日本");
  EXPECT_EQ(FormatStringMessageW(IDS_FILTER_LIMIT, name, 256u),
            WString(WIDE("日本 setting is greater than the number of upper limit of the filter (256).")));
}

TEST_F(Catalog, MissingEntriesAndInsertsGiveEmptyText) {
  UseJapanese(false);
  for (UINT id : {0u, 100u, 125u, 65535u}) {
    EXPECT_TRUE(LoadStringTextW(id).empty()) << id;
    EXPECT_TRUE(LoadStringTextA(id).empty()) << id;
    EXPECT_TRUE(FormatStringMessageA(id, "x").empty()) << id;
  }
  EXPECT_TRUE(FormatStringMessageA(IDS_DECRYPT_ERROR, "only one").empty());
  EXPECT_TRUE(FormatEventMessageW(0xC0000004u, WIDE("x")).empty());
  EXPECT_TRUE(FormatEventMessageA(MSG_LOGIN_ERROR, "host", "user").empty());
  EXPECT_TRUE(LoadEventMessageTextW(0x40000002u).empty());
}

// Inserts of events are texts only, so unlike StringCase there is no variant here and a count such
// as "12" is passed as a string.
struct EventCase {
  DWORD id;
  std::vector<std::string> args;
  const char* english;
  const char* japanese;
};

const std::vector<EventCase> EVENT_CASES = {
    {0x40000001u, {"R"}, "R", "R"},
    {0x40000064u, {"R"}, "R", "R"},
    {0x80000002u, {"R"}, "R", "R"},
    {0x800000C8u, {"R"}, "R", "R"},
    {0xC0000003u, {"R"}, "R", "R"},
    {0xC000012Cu, {"R"}, "R", "R"},
    {0xC00003E8u, {"P", "E"}, "P config file read error.\r\nE", "P 設定ファイルの読込に失敗しました。\r\nE"},
    {0xC00007D0u, {"h:22", "R"}, "h:22 connect error.\r\nR", "h:22との接続に失敗しました。\r\nR"},
    {0xC0000834u,
     {"h:22", "U", "R"},
     "To h:22 failed to log in as the U user.\r\nR\r\nIf the password was refused, store it again with "
     "\"zolt-eventlogger -password -\"; if the host key is not trusted, record the controller's key in known_hosts "
     "beside server.yml (zolt-check shows the command).",
     "h:22 へ Uユーザーでのログインに失敗しました。\r\nR\r\nパスワードが拒否された場合は \"zolt-eventlogger -password "
     "-\" "
     "で保存し直してください。ホスト鍵が信頼されていない場合は、コントローラーの鍵を server.yml と同じフォルダーの "
     "known_hosts に記録してください (コマンドは zolt-check が示します)。"},
    {0xC0000898u,
     {"readlog -a", "R"},
     "Failed to execute the readlog -a command .\r\nR",
     "readlog -a コマンドの実行に失敗しました。\r\nR"},
    {0xC00008FCu, {"R"}, "Decryption failed.\r\nR", "復号化に失敗しました。\r\nR"},
    {0x80000960u,
     {"readlog -a", "12"},
     "The newest records of the previous poll are no longer in the table of the readlog -a command in their order: "
     "the controller's log was cleared or has wrapped, and records may have been missed. 12 records were read as new.",
     "前回のポーリングで最新だったレコードの並びが readlog -a "
     "コマンドの表にありません。コントローラーのログが消去されたか一巡"
     "したため、レコードが失われた可能性があります。12 件のレコードを新しいレコードとして読み込みました。"},
    {0xC00009C4u,
     {"/p/command.yml", "R"},
     "The state file /p/command.yml could not be written.\r\nR",
     "状態ファイル /p/command.yml を書き込めませんでした。\r\nR"},
    {0xC0000BB8u,
     {"ZOLTEventloggerV1"},
     "ZOLTEventloggerV1 Service Started.",
     "ZOLTEventloggerV1 サービスを開始しました。"},
    {0xC0000BC2u,
     {"ZOLTEventloggerV1"},
     "ZOLTEventloggerV1 Service Stopped.",
     "ZOLTEventloggerV1 サービスを停止しました。"},
};

class MessageTable : public TextEnvironmentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MessageTable, EveryEventExpandsAndIsTidied) {
  const bool japanese = GetParam();
  UseJapanese(japanese);
  ASSERT_EQ(EVENT_CASES.size(), 15u);
  for (const auto& c : EVENT_CASES) {
    const std::string expected = japanese ? c.japanese : c.english;
    // The id is printed in hex so that a failure can be matched to its row in EVENT_CASES.
    EXPECT_EQ(FormatEventMessageAv(c.id, c.args), expected) << std::hex << c.id;
    std::vector<WString> wide;
    for (const auto& a : c.args) wide.push_back(Utf8ToWide(a));
    EXPECT_EQ(WideToUtf8(FormatEventMessageWv(c.id, wide)), expected) << std::hex << c.id;
  }
}

// The stored text has both %n and a real line end after the first sentence. With "h:22" and "R" it
// expands to "h:22 connect error.\r\n\r\nR\r\n"; tidying then halves the double line end and drops
// the last one, which gives the text expected in EVENT_CASES.
TEST_P(MessageTable, StoredTextKeepsItsEscapesAndLineEnds) {
  UseJapanese(GetParam());
  const WString english = WIDE("%1 connect error.%n\r\n%2\r\n");
  const WString japanese = WIDE("%1との接続に失敗しました。%n\r\n%2\r\n");
  EXPECT_EQ(LoadEventMessageTextW(MSG_CONNECT_ERROR), GetParam() ? japanese : english);
  // Language 0 means the current one, the same as leaving the argument out.
  EXPECT_EQ(LoadEventMessageTextW(MSG_CONNECT_ERROR, 0), GetParam() ? japanese : english);
  // The viewer asks for a language of its own, whatever the process's is.
  EXPECT_EQ(LoadEventMessageTextW(MSG_CONNECT_ERROR, LANG_ENGLISH_US), english);
  EXPECT_EQ(LoadEventMessageTextW(MSG_CONNECT_ERROR, LANG_JAPANESE_JAPAN), japanese);
  // A language the table does not have gives empty text; there is no fallback to the current
  // language.
  EXPECT_TRUE(LoadEventMessageTextW(MSG_CONNECT_ERROR, 0x0407).empty());
}

INSTANTIATE_TEST_SUITE_P(Languages, MessageTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Japanese" : "English";
                         });

// The results fit two steps in this order: one pass turns each pair of \r\n into a single one,
// then line ends at the very end are removed. Because the pass does not start over, three in a row
// become two: the first two merge and the third stays. A text made of nothing but line ends skips
// the removal, so an empty insert still yields "\r\n".
TEST_F(Catalog, TidyRules) {
  UseJapanese(false);
  struct Case {
    const char* name;
    DWORD id;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"ThreeLineEndsBecomeTwo", MSG_RECORD_INFO, {"a\r\n\r\n\r\nb"}, "a\r\n\r\nb"},
      {"BlankLineInsideInsertShrinks", MSG_DECRYPT_ERROR, {"a\r\n\r\nb"}, "Decryption failed.\r\na\r\nb"},
      {"LastInsertLosesItsLineEnds", MSG_DECRYPT_ERROR, {"R\r\n\r\n"}, "Decryption failed.\r\nR"},
      {"LastInsertLosesBareLineFeeds", MSG_RECORD_ERROR, {"R\n\n"}, "R"},
      {"LineEndsOfAnEarlierInsertStay", MSG_CONNECT_ERROR, {"h\r\n", "R"}, "h\r\n connect error.\r\nR"},
      {"SingleLineEndsInsideStay", MSG_RECORD_WARNING, {"a\r\nb\nc"}, "a\r\nb\nc"},
      {"OnlyLineEndsLeftAsTheyAre", MSG_RECORD_INFO, {""}, "\r\n"},
      {"OnlyLineEndsAfterReplacement", MSG_RECORD_INFO, {"\r\n"}, "\r\n"},
      {"RecordText", MSG_RECORD_ERROR, {"ZOLTDate : 01/02/2024\nE 1 text"}, "ZOLTDate : 01/02/2024\nE 1 text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEventMessageAv(c.id, c.args), c.expected) << c.name;
    std::vector<WString> wide;
    for (const auto& a : c.args) wide.push_back(Utf8ToWide(a));
    EXPECT_EQ(WideToUtf8(FormatEventMessageWv(c.id, wide)), c.expected) << c.name;
  }
}

// The values look like inserts on purpose. If expansion scanned its own output, the "%2" given as
// the first insert would be replaced by the second one. The lone % at the end of "100%" must not
// be taken for the start of an insert either.
TEST_F(Catalog, InsertsAreNotExpandedAgain) {
  UseJapanese(false);
  EXPECT_EQ(FormatEventMessageA(MSG_CONNECT_ERROR, "%2", "%1 %n"), "%2 connect error.\r\n%1 %n");
  EXPECT_EQ(FormatStringMessageA(IDS_NOT_FOUND, "100%"), "100% not found.");
}

TEST_F(Catalog, SystemErrorTextLosesItsFinalLineEnd) {
  UseJapanese(false);
  EXPECT_EQ(GetSystemErrorTextA(123), "The file name, directory name or volume label is not valid.");
  EXPECT_EQ(GetSystemErrorTextW(123), WString(WIDE("The file name, directory name or volume label is not valid.")));
  EXPECT_EQ(GetSystemErrorTextA(WSAECONNREFUSED), "The connection was refused by the remote host.");
  // An error number without a text gives an empty string, not a generic message, so a caller that
  // wants something to show has to supply it.
  EXPECT_TRUE(GetSystemErrorTextA(99999).empty());
  EXPECT_TRUE(GetSystemErrorTextW(99999).empty());
  // The language is changed in the middle of the test, so texts looked up before the switch must
  // not be kept and returned after it.
  UseJapanese(true);
  EXPECT_EQ(GetSystemErrorTextA(123), "ファイル名、ディレクトリ名またはボリュームラベルが無効です。");
  EXPECT_EQ(WideToUtf8(GetSystemErrorTextW(ERROR_FILE_NOT_FOUND)), "ファイルが見つかりません。");
}

TEST_F(Catalog, NarrowTextsFollowTheCodePage) {
  UseJapanese(true);
  UseCodePage("CP932");
  // "パスワード" in Shift_JIS (CP932).
  const std::string sjisPassword = "\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68";
  // Compares raw bytes, which proves that the narrow text really is in CP932. The checks after
  // this one decode with ToWide, and would not notice if both directions used the same wrong code
  // page.
  EXPECT_TRUE(LoadStringTextA(IDS_PASSWORD_NOT_SPECIFIED).starts_with(sjisPassword));
  EXPECT_EQ(ToWide(LoadStringTextA(IDS_PASSWORD_NOT_SPECIFIED)), WString(WIDE("パスワードが指定されていません。")));
  // Inserts in the code page go in unchanged.
  const std::string sjisKey = ToNarrow(WIDE("キー"));
  EXPECT_EQ(ToWide(FormatStringMessageA(IDS_FILTER_LIMIT, sjisKey, 256)),
            WString(WIDE("キー の設定がフィルター数の上限(256)を超えています。")));
  // Tidying has to work on CP932 bytes too: the line end that came with the insert goes, while the
  // two-byte characters before it stay whole.
  EXPECT_EQ(ToWide(FormatEventMessageA(MSG_DECRYPT_ERROR, sjisKey + "\r\n")),
            WString(WIDE("復号化に失敗しました。\r\nキー")));
  EXPECT_EQ(ToWide(GetSystemErrorTextA(ERROR_ACCESS_DENIED)), WString(WIDE("アクセスが拒否されました。")));
}

}  // namespace
