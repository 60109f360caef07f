// The texts of the string table and the message table, English and Japanese:
// the one source both of the tables the program carries on Linux and of the
// resources generated for Windows (messages/resgen.cpp), so the two cannot
// differ. Plain data, included by the host-built generator too.
#pragma once

#include "messages/ids.h"
#include "platform/core/types.h"

namespace catalog {

// The languages the tables are stored in. The string table's English is the
// neutral entry, so that every user-interface language but Japanese gets it;
// the message table names both languages, as the event viewer asks for one.
inline constexpr LANGID STRING_LANGUAGE_ENGLISH = 0x0000;
// A LANGID holds the primary language in its low ten bits and the sublanguage above them: 0x0411
// is primary 0x11 with sublanguage 1 (1 << 10 = 0x0400). The same constant tags the rows in
// STRING_TEXTS and is the key LoadStringTextW looks up under, so tag and lookup change together.
inline constexpr LANGID STRING_LANGUAGE_JAPANESE = 0x0411;
// Not interchangeable with the string table's English: the message rows are tagged 0x0409 and
// looked up under exactly this value. LoadEventMessageTextW also asks for it when the requested
// language is one the table lacks, only to learn whether the id exists, and then returns an empty
// text.
inline constexpr LANGID MESSAGE_LANGUAGE_ENGLISH = 0x0409;
// Equal to the string table's Japanese but a separate constant, as the two tables are tagged
// independently. It is chosen for an explicit Japanese request and, when the language is 0 or
// neutral, for a Japanese user interface.
inline constexpr LANGID MESSAGE_LANGUAGE_JAPANESE = 0x0411;

// One text in both languages. ResourceTexts in catalog.cpp spreads row i over elements 2 * i
// (English) and 2 * i + 1 (Japanese), so row 3 fills elements 6 and 7. The rows are initialised by
// position and both texts have the same type: swapping the two members, or two texts in a row,
// still compiles and shows users the wrong language. It has to stay usable in constant
// expressions, because the tables and the arrays made from them are constexpr.
struct StringEntry {
  // Looked up together with a language. When the lookup fails, LoadStringTextW sets
  // ERROR_RESOURCE_TYPE_NOT_FOUND and returns an empty text, which the string formatters pass on
  // as an empty result.
  UINT id;
  // Points at a literal, which lives as long as the program, so nobody owns or frees it. Unlike
  // message texts, string texts are not run through Tidy after expansion, so a line feed at the
  // end of a row is part of what the caller gets.
  const WCHAR* english;
  // Must take the same inserts with the same formats as the English text, because callers pass one
  // argument list without knowing the language: in IDS_FILTER_LIMIT, %1 is a string and %2 an
  // integer in both. LoadStringTextA converts the text to the ANSI code page, where characters the
  // page lacks come out as '?'.
  const WCHAR* japanese;
};

// String table (English is the neutral-language entry, Japanese 0x0411). "\n"
// is one stored line feed.
inline constexpr StringEntry STRING_TABLE[] = {
    {IDS_API_FAILED, WIDE("%1 API failed %2(0x%3!08lx!)"), WIDE("%1 API呼び出しに失敗しました。 %2(0x%3!08lx!)")},
    {IDS_TITLE_MISMATCH_RESULT,
     WIDE("Result of the execution of the %1 command , was an error because the title did not match .\n"),
     WIDE("%1 コマンドを実行した結果、タイトルが一致しなかったためエラーになりました。\n")},
    {IDS_READ_CONFIG_OK, WIDE("%1!s! read config file ok."), WIDE("%1!s! 設定ファイルの読み込みに成功しました。")},
    {IDS_READ_CONFIG_NG, WIDE("%1!s! read config file ng."), WIDE("%1!s! 設定ファイルの読み込みに失敗しました。")},
    {IDS_PASSWORD_RESET_START, WIDE("password reset start."), WIDE("パスワードの再設定を開始します。")},
    {IDS_PASSWORD_RESET_OK, WIDE("password reset OK."), WIDE("パスワードの再設定が正常に終了しました。")},
    {IDS_ENCRYPT_FAILED, WIDE("It has failed to encrypt the password.(%1!s!)"),
     WIDE("パスワードの暗号化に失敗しました。(%1!s!)")},
    {IDS_PASSWORD_RESET_NG, WIDE("password reset NG."), WIDE("パスワードの設定に失敗しました。")},
    {IDS_DECRYPT_ERROR, WIDE("password (%1!s!) decrypt error.(%2!s!)"),
     WIDE("パスワード(%1!s!)の復号化に失敗しました。(%2!s!)")},
    {IDS_COMMAND_EXEC, WIDE("%1!s! command Exec."), WIDE("%1!s! コマンドを実行します。")},
    {IDS_SETTING_INVALID, WIDE("%1!s! Setting value is invalid."), WIDE("%1!s! の設定値が不正です。")},
    {IDS_REGEX_ERROR, WIDE("Regular expression error. [%1!s!]\n%2!s!"), WIDE("正規表現エラーです。 [%1!s!]\n%2!s!")},
    {IDS_NOT_FOUND, WIDE("%1!s! not found."), WIDE("%1!s! が見つかりません。")},
    {IDS_FILE_NOT_EXIST, WIDE("%1!s! File Not Exist."), WIDE("%1!s! ファイルが存在しません。")},
    {IDS_FILTER_LIMIT, WIDE("%1!s! setting is greater than the number of upper limit of the filter (%2!d!)."),
     WIDE("%1!s! の設定がフィルター数の上限(%2!d!)を超えています。")},
    {IDS_SERVICE_START_FAILED, WIDE("Service failed to start."), WIDE("サービスが開始できませんでした。")},
    {IDS_OPEN_FILE_FAILED, WIDE("%1!s! open file failed."), WIDE("%1!s! ファイルのオープンに失敗しました。")},
    {IDS_TITLE_DID_NOT_MATCH, WIDE("Title did not match(%1!s!)"), WIDE("タイトルが一致しませんでした。(%1!s!)")},
    {IDS_COMMAND_RESULT, WIDE("%1!s! Command Execution Result:\n"), WIDE("%1!s! コマンド 実行結果:\n")},
    {IDS_PASSWORD_EMPTY_AFTER_ENCRYPT, WIDE("Password is empty after encryption"),
     WIDE("暗号化後のパスワードが空です")},
    {IDS_PASSWORD_NOT_SPECIFIED, WIDE("A password is not specified."), WIDE("パスワードが指定されていません。")},
    {IDS_COMMAND_EXIT_STATUS, WIDE("The command ended with exit status %1!d!: %2!s!"),
     WIDE("コマンドが終了ステータス %1!d! で終了しました: %2!s!")},
    {IDS_COMMAND_EXIT_SIGNAL, WIDE("The command was ended by the signal %1!s!: %2!s!"),
     WIDE("コマンドがシグナル %1!s! で終了しました: %2!s!")},
    {IDS_EVENTS_NOT_WRITTEN, WIDE("The events could not be written to the event log: %1!s!"),
     WIDE("イベントログにイベントを書き込めませんでした: %1!s!")},
    {IDS_STATE_FILE_SET_ASIDE, WIDE("It was set aside as %1!s!."), WIDE("%1!s! として退避しました。")},
    {IDS_STATE_FILE_LEFT, WIDE("It was left in place (%1!s!)."), WIDE("そのまま残しました (%1!s!)。")},
    {IDS_NEEDS_ADMINISTRATOR,
     WIDE("%1!s! needs the rights of root or an Administrator: run it again as root (sudo) or from a console ")
         WIDE("opened with \"Run as administrator\"."),
     WIDE("%1!s! には root または管理者の権限が必要です。root として (sudo で) 実行するか、")
         WIDE("「管理者として実行」で開いたコンソールから実行し直してください。")},
    {IDS_SSH_METHOD_UNKNOWN, WIDE("'%1!s!' is not an algorithm this program speaks (it speaks: %2!s!)."),
     WIDE("'%1!s!' はこのプログラムが使えるアルゴリズムではありません (使えるもの: %2!s!)。")},
    {IDS_SSH_METHOD_MIXED, WIDE("plain names and changes (+name, -name, ^name) cannot be mixed."),
     WIDE("名前の列挙と変更 (+名前、-名前、^名前) は混在できません。")},
    {IDS_SSH_METHOD_NONE_LEFT, WIDE("no algorithm is left to offer."), WIDE("使えるアルゴリズムが残りません。")},
    {IDS_SSH_METHOD_EMPTY, WIDE("an algorithm name is empty."), WIDE("アルゴリズム名が空です。")},
};

// Shaped like StringEntry because ResourceTexts reads id, english and japanese by name from either
// type; renaming a member here breaks that template. The event formatters take strings only, so
// these texts use plain %1 without an integer format, and a count such as %2 of MSG_LOG_CLEARED
// has to arrive already written out as text.
struct MessageEntry {
  // The event id, the same number the event writers hand to ReportEventW. For an id without a row
  // LoadEventMessageTextW sets ERROR_MR_MID_NOT_FOUND, even if the requested language is missing
  // as well.
  DWORD id;
  // The pair "%n\r\n" expands to two line ends, which Tidy reduces to one before cutting those at
  // the end: "%1 config file read error.%n\r\n%2\r\n" with A and B becomes "A config file read
  // error.\r\nB". Tidy runs after the inserts are in place, so an empty line inside an insert is
  // closed up too. LoadEventMessageTextW returns the text as stored, without either step.
  const WCHAR* english;
  // Inserts are matched by number and not by place, so a translation may reorder them but not
  // renumber them: MSG_LOG_TOO_SMALL names %2 before %3 in English and %3 before %2 here, with the
  // same argument list for both.
  const WCHAR* japanese;
};

// Message table (English 0x0409, Japanese 0x0411), stored as the message
// compiler leaves it: %n still to expand, "\r\n" the stored line ends.
inline constexpr MessageEntry MESSAGE_TABLE[] = {
    {MSG_INFO_GENERIC, WIDE("%1\r\n"), WIDE("%1\r\n")},
    {MSG_RECORD_INFO, WIDE("%1\r\n"), WIDE("%1\r\n")},
    {MSG_WARN_GENERIC, WIDE("%1\r\n"), WIDE("%1\r\n")},
    {MSG_RECORD_WARNING, WIDE("%1\r\n"), WIDE("%1\r\n")},
    {MSG_SERVICE_ERROR, WIDE("%1\r\n"), WIDE("%1\r\n")},
    {MSG_RECORD_ERROR, WIDE("%1\r\n"), WIDE("%1\r\n")},
    {MSG_CONFIG_READ_ERROR, WIDE("%1 config file read error.%n\r\n%2\r\n"),
     WIDE("%1 設定ファイルの読込に失敗しました。%n\r\n%2\r\n")},
    {MSG_CONFIG_FINDINGS, WIDE("%1: what the settings check (zolt-check) finds:%n\r\n%2\r\n"),
     WIDE("%1: 設定の確認 (zolt-check) で見つかった問題:%n\r\n%2\r\n")},
    {MSG_CONNECT_ERROR, WIDE("%1 connect error.%n\r\n%2\r\n"), WIDE("%1との接続に失敗しました。%n\r\n%2\r\n")},
    // After the reason, what to do about either usual cause.
    {MSG_LOGIN_ERROR,
     WIDE("To %1 failed to log in as the %2 user.%n\r\n%3\r\n")
         WIDE("If the password was refused, store it again with \"zolt-eventlogger -password -\"; if the host key ")
             WIDE("is not trusted, record the controller's key in known_hosts beside server.yml (zolt-check shows ")
                 WIDE("the command).\r\n"),
     WIDE("%1 へ %2ユーザーでのログインに失敗しました。%n\r\n%3\r\n")
         WIDE("パスワードが拒否された場合は \"zolt-eventlogger -password -\" で保存し直してください。")
             WIDE("ホスト鍵が信頼されていない場合は、コントローラーの鍵を server.yml と同じフォルダーの known_hosts ")
                 WIDE("に記録してください (コマンドは zolt-check が示します)。\r\n")},
    {MSG_COMMAND_ERROR, WIDE("Failed to execute the %1 command .%n\r\n%2\r\n"),
     WIDE("%1 コマンドの実行に失敗しました。%n\r\n%2\r\n")},
    {MSG_DECRYPT_ERROR, WIDE("Decryption failed.%n\r\n%1\r\n"), WIDE("復号化に失敗しました。%n\r\n%1\r\n")},
    {MSG_LOG_CLEARED,
     WIDE("The newest records of the previous poll are no longer in the table of the %1 command in their order: the ")
         WIDE("controller's log was cleared or has wrapped, and records may have been missed. %2 records were read as ")
             WIDE("new.\r\n"),
     WIDE("前回のポーリングで最新だったレコードの並びが %1 ")
         WIDE("コマンドの表にありません。コントローラーのログが消去されたか一巡したため、")
             WIDE("レコードが失われた可能性があります。%2 件のレコードを新しいレコードとして読み込みました。\r\n")},
    {MSG_STATE_WRITE_ERROR, WIDE("The state file %1 could not be written.%n\r\n%2\r\n"),
     WIDE("状態ファイル %1 を書き込めませんでした。%n\r\n%2\r\n")},
    {MSG_STATE_FILE_DAMAGED,
     WIDE("The state file %1 could not be read (%2). %3 Copying resumes after the newest record in the event log.\r\n"),
     WIDE("状態ファイル %1 を読み込めませんでした (%2)。%3 ")
         WIDE("イベントログにある最新のレコードの次からコピーを再開します。\r\n")},
    {MSG_ANSWER_NOT_USED,
     WIDE("The answer of the %1 command is not used; this is said once while it lasts.%n\r\n%2\r\n"),
     WIDE("%1 コマンドの応答は使用されません。この状態が続く間は一度だけ通知します。%n\r\n%2\r\n")},
    {MSG_LOG_TOO_SMALL,
     WIDE("The event log is too small for what the %1 command copies: %2 of the %3 events written in this poll ")
         WIDE("were overwritten to keep the log within its maximum size, before anyone could read them. Raise the ")
             WIDE("log's maximum size (zolt-eventlog limits --max-size 200M, or the registry value MaxSize of ")
                 WIDE("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application). Until a poll whose ")
                     WIDE("events all stay, this is not said again.\r\n"),
     WIDE("イベントログが %1 コマンドのコピーする量に対して小さすぎます。このポーリングで書き込んだ %3 件の")
         WIDE("イベントのうち %2 件が、ログを最大サイズ内に保つために、読まれる前に上書きされました。ログの最大")
             WIDE("サイズを大きくしてください (zolt-eventlog limits --max-size 200M、またはレジストリ値 ")
                 WIDE("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application の MaxSize)。")
                     WIDE("すべてのイベントが残るポーリングの後まで、これは再び報告しません。\r\n")},
    {MSG_FILTER_LIMIT,
     WIDE("The filter %3 of %2 of the %1 command could not judge %4 lines within the matching limits; they were kept ")
         WIDE("as if they passed it. The expression backtracks too much: simplify it. Until a poll in which it judges ")
             WIDE("every line, this is not said again.\r\n"),
     WIDE("%1 コマンドの %2 のフィルター %3 は、照合の上限までに %4 行を判定できませんでした。これらの行は")
         WIDE("フィルターを通ったものとして残しました。式のバックトラックが多すぎるため、簡単にしてください。")
             WIDE("すべての行を判定できたポーリングの後まで、これは再び報告しません。\r\n")},
    {MSG_SERVICE_STARTED, WIDE("%1 Service Started.\r\n"), WIDE("%1 サービスを開始しました。\r\n")},
    {MSG_SERVICE_STOPPED, WIDE("%1 Service Stopped.\r\n"), WIDE("%1 サービスを停止しました。\r\n")},
};

}  // namespace catalog
