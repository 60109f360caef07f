// The table of system error texts. The words are this platform's own; each
// entry states what went wrong in terms an administrator can act on.
#include "platform/text/syserror.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/text/codepage.h"

namespace {

struct Entry {
  DWORD code;
  const char16_t* english;
  const char16_t* japanese;
};

// Sorted by code (checked at start-up by the lookup's binary search below).
constexpr Entry TABLE[] = {
    {0, u"The operation succeeded.", u"操作は成功しました。"},
    {1, u"The function is not valid for this object.", u"この対象には使えない機能です。"},
    {2, u"The file could not be found.", u"ファイルが見つかりません。"},
    {3, u"The path could not be found.", u"パスが見つかりません。"},
    {4, u"Too many files are open.", u"開いているファイルが多すぎます。"},
    {5, u"Access was denied.", u"アクセスが拒否されました。"},
    {6, u"The handle is not valid.", u"ハンドルが無効です。"},
    {8, u"There is not enough memory to carry out this operation.", u"この操作を行うためのメモリが足りません。"},
    {13, u"The data is not valid.", u"データが無効です。"},
    {14, u"There is not enough memory to finish this operation.", u"この操作を終えるためのメモリが足りません。"},
    {29, u"The device could not be written to.", u"デバイスに書き込めませんでした。"},
    {30, u"The device could not be read from.", u"デバイスから読み取れませんでした。"},
    {32, u"The file is being used by another process.", u"ファイルは別のプロセスが使用中です。"},
    {33, u"Part of the file is locked by another process.",
     u"ファイルの一部が別のプロセスによってロックされています。"},
    {38, u"The end of the file was reached.", u"ファイルの終わりに達しました。"},
    {39, u"The disk has no space left.", u"ディスクの空き領域がありません。"},
    {50, u"This request is not supported.", u"この要求はサポートされていません。"},
    {80, u"The file already exists.", u"ファイルは既に存在します。"},
    {82, u"The file or directory could not be created.", u"ファイルまたはディレクトリを作成できませんでした。"},
    {87, u"A parameter is not valid.", u"パラメーターが無効です。"},
    {109, u"The pipe was closed by the other end.", u"パイプが相手側で閉じられました。"},
    {110, u"The file or device could not be opened.", u"ファイルまたはデバイスを開けませんでした。"},
    {111, u"The file name is too long.", u"ファイル名が長すぎます。"},
    {112, u"The disk does not have enough space.", u"ディスクの空き領域が足りません。"},
    {122, u"The buffer given to the call is too small.", u"呼び出しに渡されたバッファーが小さすぎます。"},
    {123, u"The file name, directory name or volume label is not valid.",
     u"ファイル名、ディレクトリ名またはボリュームラベルが無効です。"},
    {124, u"The information level given to the call is not valid.", u"呼び出しに渡された情報レベルが無効です。"},
    {145, u"The directory is not empty.", u"ディレクトリが空ではありません。"},
    {161, u"The path is not valid.", u"パスが無効です。"},
    {183, u"The file cannot be created because it already exists.", u"既に存在するため、ファイルを作成できません。"},
    {193, u"The file is not a program that can be run.", u"実行できるプログラムのファイルではありません。"},
    {206, u"The file name or extension is too long.", u"ファイル名または拡張子が長すぎます。"},
    {234, u"More data is available.", u"さらにデータがあります。"},
    {258, u"The wait timed out.", u"待機がタイムアウトしました。"},
    {259, u"There are no more items.", u"これ以上の項目はありません。"},
    {267, u"The name is not a directory.", u"この名前はディレクトリではありません。"},
    {317, u"No message text exists for this code.", u"このコードに対応するメッセージはありません。"},
    {995, u"The operation was cancelled because its thread ended or the application asked for it.",
     u"スレッドの終了またはアプリケーションの要求により、操作は取り消されました。"},
    {1018, u"The registry key has been deleted and cannot be changed.",
     u"レジストリ キーは削除されているため変更できません。"},
    {1052, u"The control sent is not valid for this service.", u"送られた制御はこのサービスでは無効です。"},
    {1053, u"The service did not answer the start or control request in time.",
     u"サービスが開始または制御の要求に時間内に応答しませんでした。"},
    {1054, u"No thread could be created for the service.", u"サービスのスレッドを作成できませんでした。"},
    {1055, u"The service database is locked.", u"サービスデータベースがロックされています。"},
    {1056, u"The service is already running.", u"サービスは既に実行中です。"},
    {1057, u"The account name is not valid or does not exist, or the password is wrong for it.",
     u"アカウント名が無効か存在しないか、パスワードが正しくありません。"},
    {1058, u"The service is disabled, or no device is enabled for it, so it cannot be started.",
     u"サービスが無効にされているか、有効なデバイスがないため、開始できません。"},
    {1059, u"The services depend on each other in a circle.", u"サービスの依存関係が循環しています。"},
    {1060, u"The service is not installed.", u"サービスはインストールされていません。"},
    {1061, u"The service cannot take control requests now.", u"サービスは現在、制御要求を受け付けられません。"},
    {1062, u"The service is not running.", u"サービスは実行されていません。"},
    {1063, u"The process could not connect to the service controller.",
     u"プロセスはサービスコントローラーに接続できませんでした。"},
    {1064, u"The service raised an exception while it handled the control request.",
     u"サービスが制御要求の処理中に例外を発生させました。"},
    {1066, u"The service reported an error of its own.", u"サービスが固有のエラーを報告しました。"},
    {1067, u"The process ended unexpectedly.", u"プロセスが予期せず終了しました。"},
    {1068, u"A service or group this service depends on failed to start.",
     u"このサービスが依存するサービスまたはグループを開始できませんでした。"},
    {1069, u"The service could not log on and so did not start.",
     u"ログオンできなかったため、サービスは開始されませんでした。"},
    {1070, u"The service hung after it was started.", u"サービスは開始後に応答しなくなりました。"},
    {1072, u"The service has been marked for deletion.", u"サービスは削除対象としてマークされています。"},
    {1073, u"The service is already installed.", u"サービスは既にインストールされています。"},
    {1077, u"The service has not been started since the last boot.",
     u"サービスは前回の起動以来、一度も開始されていません。"},
    {1078, u"Another service already uses this name as its name or display name.",
     u"この名前は既に別のサービスの名前または表示名として使われています。"},
    {1083, u"The program is not set up to run the service it was started for.",
     u"プログラムは、起動されたサービスを実行するように構成されていません。"},
    {1113, u"The text contains a character that has no Unicode form.",
     u"テキストに Unicode に変換できない文字が含まれています。"},
    {1115, u"The system is shutting down.", u"システムはシャットダウン中です。"},
    {1460, u"The operation did not finish in the time allowed.", u"操作が制限時間内に終わりませんでした。"},
    {1722, u"The remote procedure call server cannot be reached.",
     u"リモートプロシージャコールのサーバーに到達できません。"},
    {1813, u"The resource type was not found in the file.", u"ファイルにそのリソースの種類が見つかりません。"},
    {10004, u"A blocking call was interrupted.", u"ブロッキング呼び出しが中断されました。"},
    {10009, u"The file handle given is not valid.", u"指定されたファイルハンドルが無効です。"},
    {10013, u"Access to the socket was denied by its permissions.",
     u"アクセス許可によってソケットへのアクセスが拒否されました。"},
    {10014, u"An address given to the call is not valid.", u"呼び出しに渡されたアドレスが無効です。"},
    {10022, u"An argument given to the call is not valid.", u"呼び出しに渡された引数が無効です。"},
    {10024, u"Too many sockets are open.", u"開いているソケットが多すぎます。"},
    {10035, u"The socket is non-blocking and the operation could not finish at once.",
     u"非ブロッキングソケットの操作をすぐには完了できませんでした。"},
    {10036, u"A blocking operation is already in progress.", u"ブロッキング操作が既に実行中です。"},
    {10037, u"An operation is already in progress on this non-blocking socket.",
     u"この非ブロッキングソケットでは既に操作が実行中です。"},
    {10038, u"The handle is not a socket.", u"ハンドルはソケットではありません。"},
    {10039, u"A destination address is needed for this operation.", u"この操作には宛先アドレスが必要です。"},
    {10040, u"The message is larger than the buffer or the protocol allows.",
     u"メッセージがバッファーまたはプロトコルの上限より大きいです。"},
    {10041, u"The protocol does not suit this type of socket.", u"プロトコルがこの種類のソケットに合いません。"},
    {10042, u"The socket option or level is unknown or not supported.",
     u"ソケットオプションまたはレベルが不明か、サポートされていません。"},
    {10043, u"The protocol is not supported or not configured.",
     u"プロトコルがサポートされていないか、構成されていません。"},
    {10044, u"This socket type is not supported in this address family.",
     u"このアドレスファミリではこの種類のソケットはサポートされていません。"},
    {10045, u"The operation is not supported for this type of socket.",
     u"この種類のソケットではこの操作はサポートされていません。"},
    {10046, u"The protocol family is not supported or not configured.",
     u"プロトコルファミリがサポートされていないか、構成されていません。"},
    {10047, u"The address family is not supported by this protocol.",
     u"このプロトコルではアドレスファミリがサポートされていません。"},
    {10048, u"The address is already in use.", u"アドレスは既に使用されています。"},
    {10049, u"The requested address is not valid here.", u"要求されたアドレスはここでは使用できません。"},
    {10050, u"The network is down.", u"ネットワークがダウンしています。"},
    {10051, u"The network cannot be reached.", u"ネットワークに到達できません。"},
    {10052, u"The connection was dropped because the network was reset.",
     u"ネットワークのリセットにより接続が切断されました。"},
    {10053, u"The connection was aborted by this host.", u"接続はこのホストによって中止されました。"},
    {10054, u"The connection was reset by the remote host.", u"接続はリモートホストによってリセットされました。"},
    {10055, u"No buffer space is available for the socket operation.",
     u"ソケット操作に使えるバッファー領域がありません。"},
    {10056, u"The socket is already connected.", u"ソケットは既に接続されています。"},
    {10057, u"The socket is not connected.", u"ソケットは接続されていません。"},
    {10058, u"The socket has already been shut down in that direction.",
     u"ソケットはその方向について既にシャットダウンされています。"},
    {10059, u"There are too many references to a kernel object.", u"カーネルオブジェクトへの参照が多すぎます。"},
    {10060, u"The connection attempt timed out: the remote host did not answer in time.",
     u"接続の試みがタイムアウトしました。リモートホストが時間内に応答しませんでした。"},
    {10061, u"The connection was refused by the remote host.", u"接続はリモートホストによって拒否されました。"},
    {10062, u"The name cannot be translated.", u"名前を変換できません。"},
    {10063, u"A name is too long.", u"名前が長すぎます。"},
    {10064, u"The remote host is down.", u"リモートホストがダウンしています。"},
    {10065, u"There is no route to the remote host.", u"リモートホストへの経路がありません。"},
    {10067, u"Too many processes are using the sockets library.",
     u"ソケットライブラリを使用しているプロセスが多すぎます。"},
    {10091, u"The network subsystem is not ready.", u"ネットワークサブシステムの準備ができていません。"},
    {10092, u"The requested sockets library version is not supported.",
     u"要求されたソケットライブラリのバージョンはサポートされていません。"},
    {10093, u"The sockets library has not been started (WSAStartup was not called or failed).",
     u"ソケットライブラリが開始されていません (WSAStartup が呼ばれていないか失敗しました)。"},
    {10101, u"The remote side has begun a graceful shutdown.", u"リモート側が正常なシャットダウンを開始しました。"},
    {10109, u"The class type was not found.", u"クラスの種類が見つかりません。"},
    {11001, u"The host is not known.", u"ホストが不明です。"},
    {11002, u"The host name could not be resolved for now; try again later.",
     u"現在ホスト名を解決できません。しばらくしてから再試行してください。"},
    {11003, u"The name lookup failed with an error that cannot be recovered.",
     u"名前の検索が回復できないエラーで失敗しました。"},
    {11004, u"The name is valid but has no data record of the requested type.",
     u"名前は有効ですが、要求された種類のデータレコードがありません。"},
    {0x80090003u, u"The key is not valid.", u"キーが無効です。"},
    {0x80090004u, u"The length is not valid.", u"長さが無効です。"},
    {0x80090005u, u"The data is not valid for this cryptographic operation.",
     u"この暗号化操作に対してデータが無効です。"},
    {0x80090008u, u"The algorithm is not valid or not supported.", u"アルゴリズムが無効か、サポートされていません。"},
    {0x8009000Eu, u"There is not enough memory for the cryptographic operation.",
     u"暗号化操作に使えるメモリが足りません。"},
    {0x8009000Fu, u"The object already exists.", u"オブジェクトは既に存在します。"},
    {0x80090016u, u"The key set does not exist.", u"キーセットが存在しません。"},
    {0x80090019u, u"The key set is not defined.", u"キーセットが定義されていません。"},
    {0x8009001Au, u"The key set as registered is not valid.", u"登録されているキーセットが無効です。"},
    {0x8009001Fu, u"A parameter of the key set is not valid.", u"キーセットのパラメーターが無効です。"},
    {0x80090020u, u"The cryptographic operation failed inside the provider.",
     u"暗号化プロバイダーの内部で操作が失敗しました。"},
    {0x80092004u, u"The object or property could not be found.", u"オブジェクトまたはプロパティが見つかりません。"},
    {0x8009310Bu, u"The encoded data has a wrong tag value.", u"エンコードされたデータのタグ値が正しくありません。"},
};

static_assert(std::is_sorted(std::begin(TABLE), std::end(TABLE),
                             [](const Entry& a, const Entry& b) { return a.code < b.code; }),
              "the table must stay sorted by code");

}  // namespace

WString FormatSystemMessageW(DWORD code, LANGID language) {
  auto it =
      std::lower_bound(std::begin(TABLE), std::end(TABLE), code, [](const Entry& e, DWORD c) { return e.code < c; });
  if (it == std::end(TABLE) || it->code != code) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return {};
  }
  bool japanese = false;
  if (language == 0 || language == LANG_NEUTRAL_DEFAULT) {
    japanese = IsJapaneseUserInterface();
  } else {
    japanese = (language & 0x3FF) == (LANG_JAPANESE_JAPAN & 0x3FF);
  }
  WString text = japanese ? it->japanese : it->english;
  text += u"\r\n";
  return text;
}
