// The table of system error texts. The words are this platform's own; each
// entry states what went wrong in terms an administrator can act on.
#include "platform/text/syserror.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/text/codepage.h"

namespace {

// Looks up the text for a system error code in a fixed table that holds each message in English
// and Japanese. FormatSystemMessageW finds the entry by binary search, picks one of the two
// languages from the requested language or the user interface, and returns a copy with a line end
// added. The search depends on the order of the table, which a compile-time check enforces. A code
// without an entry gives an empty string and sets the last error. The table is constant and no
// other state is kept between calls.
struct Entry {
  // Unsigned, and the order of the table relies on it: the codes from 0x80090003 up belong behind
  // 11004, while a signed comparison would make them negative and put them before 0.
  DWORD code;
  // Written without a line end, since FormatSystemMessageW adds one to whichever text it picks. A
  // CR LF in the table would appear twice.
  const WCHAR* english;
  // Must be filled in for each entry, like the English text: the lookup builds a string straight
  // from the chosen pointer and has no fallback from one language to the other, so a null here
  // would break it.
  const WCHAR* japanese;
};

// Sorted by code (checked at start-up by the lookup's binary search below).
constexpr Entry TABLE[] = {
    {0, WIDE("The operation succeeded."), WIDE("操作は成功しました。")},
    {1, WIDE("The function is not valid for this object."), WIDE("この対象には使えない機能です。")},
    {2, WIDE("The file could not be found."), WIDE("ファイルが見つかりません。")},
    {3, WIDE("The path could not be found."), WIDE("パスが見つかりません。")},
    {4, WIDE("Too many files are open."), WIDE("開いているファイルが多すぎます。")},
    {5, WIDE("Access was denied."), WIDE("アクセスが拒否されました。")},
    {6, WIDE("The handle is not valid."), WIDE("ハンドルが無効です。")},
    {8, WIDE("There is not enough memory to carry out this operation."), WIDE("この操作を行うためのメモリが足りません。")},
    {13, WIDE("The data is not valid."), WIDE("データが無効です。")},
    {14, WIDE("There is not enough memory to finish this operation."), WIDE("この操作を終えるためのメモリが足りません。")},
    {29, WIDE("The device could not be written to."), WIDE("デバイスに書き込めませんでした。")},
    {30, WIDE("The device could not be read from."), WIDE("デバイスから読み取れませんでした。")},
    {32, WIDE("The file is being used by another process."), WIDE("ファイルは別のプロセスが使用中です。")},
    {33, WIDE("Part of the file is locked by another process."),
     WIDE("ファイルの一部が別のプロセスによってロックされています。")},
    {38, WIDE("The end of the file was reached."), WIDE("ファイルの終わりに達しました。")},
    {39, WIDE("The disk has no space left."), WIDE("ディスクの空き領域がありません。")},
    {50, WIDE("This request is not supported."), WIDE("この要求はサポートされていません。")},
    {80, WIDE("The file already exists."), WIDE("ファイルは既に存在します。")},
    {82, WIDE("The file or directory could not be created."), WIDE("ファイルまたはディレクトリを作成できませんでした。")},
    {87, WIDE("A parameter is not valid."), WIDE("パラメーターが無効です。")},
    {109, WIDE("The pipe was closed by the other end."), WIDE("パイプが相手側で閉じられました。")},
    {110, WIDE("The file or device could not be opened."), WIDE("ファイルまたはデバイスを開けませんでした。")},
    {111, WIDE("The file name is too long."), WIDE("ファイル名が長すぎます。")},
    {112, WIDE("The disk does not have enough space."), WIDE("ディスクの空き領域が足りません。")},
    {122, WIDE("The buffer given to the call is too small."), WIDE("呼び出しに渡されたバッファーが小さすぎます。")},
    {123, WIDE("The file name, directory name or volume label is not valid."),
     WIDE("ファイル名、ディレクトリ名またはボリュームラベルが無効です。")},
    {124, WIDE("The information level given to the call is not valid."), WIDE("呼び出しに渡された情報レベルが無効です。")},
    {145, WIDE("The directory is not empty."), WIDE("ディレクトリが空ではありません。")},
    {161, WIDE("The path is not valid."), WIDE("パスが無効です。")},
    {183, WIDE("The file cannot be created because it already exists."), WIDE("既に存在するため、ファイルを作成できません。")},
    {193, WIDE("The file is not a program that can be run."), WIDE("実行できるプログラムのファイルではありません。")},
    {206, WIDE("The file name or extension is too long."), WIDE("ファイル名または拡張子が長すぎます。")},
    {234, WIDE("More data is available."), WIDE("さらにデータがあります。")},
    {258, WIDE("The wait timed out."), WIDE("待機がタイムアウトしました。")},
    {259, WIDE("There are no more items."), WIDE("これ以上の項目はありません。")},
    {267, WIDE("The name is not a directory."), WIDE("この名前はディレクトリではありません。")},
    {317, WIDE("No message text exists for this code."), WIDE("このコードに対応するメッセージはありません。")},
    {995, WIDE("The operation was cancelled because its thread ended or the application asked for it."),
     WIDE("スレッドの終了またはアプリケーションの要求により、操作は取り消されました。")},
    {1018, WIDE("The registry key has been deleted and cannot be changed."),
     WIDE("レジストリ キーは削除されているため変更できません。")},
    {1052, WIDE("The control sent is not valid for this service."), WIDE("送られた制御はこのサービスでは無効です。")},
    {1053, WIDE("The service did not answer the start or control request in time."),
     WIDE("サービスが開始または制御の要求に時間内に応答しませんでした。")},
    {1054, WIDE("No thread could be created for the service."), WIDE("サービスのスレッドを作成できませんでした。")},
    {1055, WIDE("The service database is locked."), WIDE("サービスデータベースがロックされています。")},
    {1056, WIDE("The service is already running."), WIDE("サービスは既に実行中です。")},
    {1057, WIDE("The account name is not valid or does not exist, or the password is wrong for it."),
     WIDE("アカウント名が無効か存在しないか、パスワードが正しくありません。")},
    {1058, WIDE("The service is disabled, or no device is enabled for it, so it cannot be started."),
     WIDE("サービスが無効にされているか、有効なデバイスがないため、開始できません。")},
    {1059, WIDE("The services depend on each other in a circle."), WIDE("サービスの依存関係が循環しています。")},
    {1060, WIDE("The service is not installed."), WIDE("サービスはインストールされていません。")},
    {1061, WIDE("The service cannot take control requests now."), WIDE("サービスは現在、制御要求を受け付けられません。")},
    {1062, WIDE("The service is not running."), WIDE("サービスは実行されていません。")},
    {1063, WIDE("The process could not connect to the service controller."),
     WIDE("プロセスはサービスコントローラーに接続できませんでした。")},
    {1064, WIDE("The service raised an exception while it handled the control request."),
     WIDE("サービスが制御要求の処理中に例外を発生させました。")},
    {1066, WIDE("The service reported an error of its own."), WIDE("サービスが固有のエラーを報告しました。")},
    {1067, WIDE("The process ended unexpectedly."), WIDE("プロセスが予期せず終了しました。")},
    {1068, WIDE("A service or group this service depends on failed to start."),
     WIDE("このサービスが依存するサービスまたはグループを開始できませんでした。")},
    {1069, WIDE("The service could not log on and so did not start."),
     WIDE("ログオンできなかったため、サービスは開始されませんでした。")},
    {1070, WIDE("The service hung after it was started."), WIDE("サービスは開始後に応答しなくなりました。")},
    {1072, WIDE("The service has been marked for deletion."), WIDE("サービスは削除対象としてマークされています。")},
    {1073, WIDE("The service is already installed."), WIDE("サービスは既にインストールされています。")},
    {1077, WIDE("The service has not been started since the last boot."),
     WIDE("サービスは前回の起動以来、一度も開始されていません。")},
    {1078, WIDE("Another service already uses this name as its name or display name."),
     WIDE("この名前は既に別のサービスの名前または表示名として使われています。")},
    {1083, WIDE("The program is not set up to run the service it was started for."),
     WIDE("プログラムは、起動されたサービスを実行するように構成されていません。")},
    {1113, WIDE("The text contains a character that has no Unicode form."),
     WIDE("テキストに Unicode に変換できない文字が含まれています。")},
    {1115, WIDE("The system is shutting down."), WIDE("システムはシャットダウン中です。")},
    {1460, WIDE("The operation did not finish in the time allowed."), WIDE("操作が制限時間内に終わりませんでした。")},
    {1722, WIDE("The remote procedure call server cannot be reached."),
     WIDE("リモートプロシージャコールのサーバーに到達できません。")},
    {1813, WIDE("The resource type was not found in the file."), WIDE("ファイルにそのリソースの種類が見つかりません。")},
    {10004, WIDE("A blocking call was interrupted."), WIDE("ブロッキング呼び出しが中断されました。")},
    {10009, WIDE("The file handle given is not valid."), WIDE("指定されたファイルハンドルが無効です。")},
    {10013, WIDE("Access to the socket was denied by its permissions."),
     WIDE("アクセス許可によってソケットへのアクセスが拒否されました。")},
    {10014, WIDE("An address given to the call is not valid."), WIDE("呼び出しに渡されたアドレスが無効です。")},
    {10022, WIDE("An argument given to the call is not valid."), WIDE("呼び出しに渡された引数が無効です。")},
    {10024, WIDE("Too many sockets are open."), WIDE("開いているソケットが多すぎます。")},
    {10035, WIDE("The socket is non-blocking and the operation could not finish at once."),
     WIDE("非ブロッキングソケットの操作をすぐには完了できませんでした。")},
    {10036, WIDE("A blocking operation is already in progress."), WIDE("ブロッキング操作が既に実行中です。")},
    {10037, WIDE("An operation is already in progress on this non-blocking socket."),
     WIDE("この非ブロッキングソケットでは既に操作が実行中です。")},
    {10038, WIDE("The handle is not a socket."), WIDE("ハンドルはソケットではありません。")},
    {10039, WIDE("A destination address is needed for this operation."), WIDE("この操作には宛先アドレスが必要です。")},
    {10040, WIDE("The message is larger than the buffer or the protocol allows."),
     WIDE("メッセージがバッファーまたはプロトコルの上限より大きいです。")},
    {10041, WIDE("The protocol does not suit this type of socket."), WIDE("プロトコルがこの種類のソケットに合いません。")},
    {10042, WIDE("The socket option or level is unknown or not supported."),
     WIDE("ソケットオプションまたはレベルが不明か、サポートされていません。")},
    {10043, WIDE("The protocol is not supported or not configured."),
     WIDE("プロトコルがサポートされていないか、構成されていません。")},
    {10044, WIDE("This socket type is not supported in this address family."),
     WIDE("このアドレスファミリではこの種類のソケットはサポートされていません。")},
    {10045, WIDE("The operation is not supported for this type of socket."),
     WIDE("この種類のソケットではこの操作はサポートされていません。")},
    {10046, WIDE("The protocol family is not supported or not configured."),
     WIDE("プロトコルファミリがサポートされていないか、構成されていません。")},
    {10047, WIDE("The address family is not supported by this protocol."),
     WIDE("このプロトコルではアドレスファミリがサポートされていません。")},
    {10048, WIDE("The address is already in use."), WIDE("アドレスは既に使用されています。")},
    {10049, WIDE("The requested address is not valid here."), WIDE("要求されたアドレスはここでは使用できません。")},
    {10050, WIDE("The network is down."), WIDE("ネットワークがダウンしています。")},
    {10051, WIDE("The network cannot be reached."), WIDE("ネットワークに到達できません。")},
    {10052, WIDE("The connection was dropped because the network was reset."),
     WIDE("ネットワークのリセットにより接続が切断されました。")},
    {10053, WIDE("The connection was aborted by this host."), WIDE("接続はこのホストによって中止されました。")},
    {10054, WIDE("The connection was reset by the remote host."), WIDE("接続はリモートホストによってリセットされました。")},
    {10055, WIDE("No buffer space is available for the socket operation."),
     WIDE("ソケット操作に使えるバッファー領域がありません。")},
    {10056, WIDE("The socket is already connected."), WIDE("ソケットは既に接続されています。")},
    {10057, WIDE("The socket is not connected."), WIDE("ソケットは接続されていません。")},
    {10058, WIDE("The socket has already been shut down in that direction."),
     WIDE("ソケットはその方向について既にシャットダウンされています。")},
    {10059, WIDE("There are too many references to a kernel object."), WIDE("カーネルオブジェクトへの参照が多すぎます。")},
    {10060, WIDE("The connection attempt timed out: the remote host did not answer in time."),
     WIDE("接続の試みがタイムアウトしました。リモートホストが時間内に応答しませんでした。")},
    {10061, WIDE("The connection was refused by the remote host."), WIDE("接続はリモートホストによって拒否されました。")},
    {10062, WIDE("The name cannot be translated."), WIDE("名前を変換できません。")},
    {10063, WIDE("A name is too long."), WIDE("名前が長すぎます。")},
    {10064, WIDE("The remote host is down."), WIDE("リモートホストがダウンしています。")},
    {10065, WIDE("There is no route to the remote host."), WIDE("リモートホストへの経路がありません。")},
    {10067, WIDE("Too many processes are using the sockets library."),
     WIDE("ソケットライブラリを使用しているプロセスが多すぎます。")},
    {10091, WIDE("The network subsystem is not ready."), WIDE("ネットワークサブシステムの準備ができていません。")},
    {10092, WIDE("The requested sockets library version is not supported."),
     WIDE("要求されたソケットライブラリのバージョンはサポートされていません。")},
    {10093, WIDE("The sockets library has not been started (WSAStartup was not called or failed)."),
     WIDE("ソケットライブラリが開始されていません (WSAStartup が呼ばれていないか失敗しました)。")},
    {10101, WIDE("The remote side has begun a graceful shutdown."), WIDE("リモート側が正常なシャットダウンを開始しました。")},
    {10109, WIDE("The class type was not found."), WIDE("クラスの種類が見つかりません。")},
    {11001, WIDE("The host is not known."), WIDE("ホストが不明です。")},
    {11002, WIDE("The host name could not be resolved for now; try again later."),
     WIDE("現在ホスト名を解決できません。しばらくしてから再試行してください。")},
    {11003, WIDE("The name lookup failed with an error that cannot be recovered."),
     WIDE("名前の検索が回復できないエラーで失敗しました。")},
    {11004, WIDE("The name is valid but has no data record of the requested type."),
     WIDE("名前は有効ですが、要求された種類のデータレコードがありません。")},
    {0x80090003u, WIDE("The key is not valid."), WIDE("キーが無効です。")},
    {0x80090004u, WIDE("The length is not valid."), WIDE("長さが無効です。")},
    {0x80090005u, WIDE("The data is not valid for this cryptographic operation."),
     WIDE("この暗号化操作に対してデータが無効です。")},
    {0x80090008u, WIDE("The algorithm is not valid or not supported."), WIDE("アルゴリズムが無効か、サポートされていません。")},
    {0x8009000Eu, WIDE("There is not enough memory for the cryptographic operation."),
     WIDE("暗号化操作に使えるメモリが足りません。")},
    {0x8009000Fu, WIDE("The object already exists."), WIDE("オブジェクトは既に存在します。")},
    {0x80090016u, WIDE("The key set does not exist."), WIDE("キーセットが存在しません。")},
    {0x80090019u, WIDE("The key set is not defined."), WIDE("キーセットが定義されていません。")},
    {0x8009001Au, WIDE("The key set as registered is not valid."), WIDE("登録されているキーセットが無効です。")},
    {0x8009001Fu, WIDE("A parameter of the key set is not valid."), WIDE("キーセットのパラメーターが無効です。")},
    {0x80090020u, WIDE("The cryptographic operation failed inside the provider."),
     WIDE("暗号化プロバイダーの内部で操作が失敗しました。")},
    {0x80092004u, WIDE("The object or property could not be found."), WIDE("オブジェクトまたはプロパティが見つかりません。")},
    {0x8009310Bu, WIDE("The encoded data has a wrong tag value."), WIDE("エンコードされたデータのタグ値が正しくありません。")},
};

// An entry added in the wrong place stops the build here instead of making the binary search miss
// codes at run time. The comparison is by code alone, the same order the search uses. Two
// neighbours with equal codes still pass, and the search would then find the first of them and
// never show the second, so a new code should be looked for in the table before it is added.
static_assert(std::is_sorted(std::begin(TABLE), std::end(TABLE),
                             [](const Entry& a, const Entry& b) { return a.code < b.code; }),
              "the table must stay sorted by code");

}  // namespace

// Takes any code, including 0, which has a text of its own like the errors. The language affects
// which text is returned, never whether one is found: a language other than Japanese gets English
// rather than a failure.
WString FormatSystemMessageW(DWORD code, LANGID language) {
  // Finds the first entry whose code is not below the wanted one, which need not be a match. For 5
  // it stops at the entry 5; for 7, which the table does not hold, it stops at 8.
  auto it =
      std::lower_bound(std::begin(TABLE), std::end(TABLE), code, [](const Entry& e, DWORD c) { return e.code < c; });
  // The end has to be tested first: a code above the last entry, 0x8009310B, leaves the iterator
  // behind the table, where there is no code to read. The second test turns away the next higher
  // entry, such as 8 when 7 was asked for.
  if (it == std::end(TABLE) || it->code != code) {
    // Tells the caller why the string is empty. This error is 317 and has an entry in the table,
    // so asking for its text in turn gives a message instead of failing again.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    // Empty can only mean not found, because a text that was found carries at least the CR LF
    // added below.
    return {};
  }
  bool japanese = false;
  // Both values mean that the caller names no language, so the user interface decides. Without
  // this branch a 0 would go through the comparison below, fail to match Japanese and give English
  // even to a user with a Japanese interface.
  if (language == 0 || language == LANG_NEUTRAL_DEFAULT) {
    // Asked on each call rather than remembered here, and not asked at all when the caller names a
    // language.
    japanese = IsJapaneseUserInterface();
  } else {
    // The low ten bits of a language identifier are the primary language and the bits above them
    // the regional variant, so masking both sides accepts Japanese with any variant. Japanese for
    // Japan, 0x0411, becomes 0x011; United States English, 0x0409, becomes 0x009 and German,
    // 0x0407, becomes 0x007, and both of these get the English text.
    japanese = (language & 0x3FF) == (LANG_JAPANESE_JAPAN & 0x3FF);
  }
  // Copies the characters out of the table, so the line end is added to a string that belongs to
  // this call and the constant entry stays as it is.
  WString text = japanese ? it->japanese : it->english;
  // Windows ends its own system messages with CR LF too. A caller that puts the text inside a line
  // of its own has to trim these two characters.
  text += WIDE("\r\n");
  return text;
}
