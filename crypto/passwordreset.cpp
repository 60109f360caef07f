// The password-reset command.
#include "crypto/passwordreset.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "conf/path.h"
#include "conf/server_conf.h"
#include "crypto/cipher.h"
#include "logging/diaglog.h"
#include "logging/logconf.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/text/codepage.h"

namespace {

// Console lines are flushed at once, so they keep their order with the
// managers' own output and survive a crash of a later step.
void PrintLine(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void Report(const std::string& text, bool error) {
  if (error) {
    LogError(text);
  } else {
    LogInfo(text);
  }
  PrintLine(text);
}

// Holds the encrypted text until the command ends and wipes it then, on every path.
struct CWipedText {
  std::string text;
  CWipedText() = default;
  CWipedText(const CWipedText&) = delete;
  CWipedText& operator=(const CWipedText&) = delete;
  ~CWipedText() { WipeSecret(text); }
};

// The refusals of text that cannot be stored as given, in the user-interface
// language. They name no byte of the password.
std::string InvalidTextMessage() {
  return IsJapaneseUserInterface()
             ? "パスワードがコンソールの文字コードの文字列として正しくありません。保存しません。"
             : "The password is not valid text in the console's character set; nothing is stored.";
}

std::string TooLongMessage() {
  return IsJapaneseUserInterface()
             ? fmt::format("パスワードが {} 文字を超えています。保存しません。", PASSWORD_MAX_UNITS)
             : fmt::format("The password is longer than {} characters; nothing is stored.", PASSWORD_MAX_UNITS);
}

std::string LogFileMessage(const std::string& why) {
  return IsJapaneseUserInterface() ? "診断ログを開けません: " + why : "The diagnostic log cannot be opened: " + why;
}

}  // namespace

int ResetPassword(int argc, const WCHAR* const* argv, PasswordInputProblem problem) {
  conf::CPath& paths = conf::CPath::GetInstance();

  // log.yml first: without it there is no diagnostic log to report to.
  {
    logger::CManager logManager;
    logger::CConf logConf;
    const std::string logConfPath = ToNarrow(paths.GetLogConfPath());
    if (!logManager.Load(logConfPath, logConf)) {
      // Good settings whose log file cannot be opened are no read error of
      // log.yml: the file and the reason are said instead.
      PrintLine(logManager.LogFileUnusable()
                    ? LogFileMessage(logManager.LogFileError())
                    : FormatEventMessageA(MSG_CONFIG_READ_ERROR, logConfPath, logManager.GetErrorText()));
      return PASSWORD_RESET_LOG_CONF_FAILED;
    }
  }

  Report(FormatStringMessageA(IDS_PASSWORD_RESET_START), false);

  if (problem == PasswordInputProblem::InvalidText) {
    Report(InvalidTextMessage(), true);
    return PASSWORD_RESET_INVALID_TEXT;
  }
  if (problem == PasswordInputProblem::TooLong) {
    Report(TooLongMessage(), true);
    return PASSWORD_RESET_TOO_LONG;
  }
  if (argc < 3 || argv == nullptr || argv[2] == nullptr) {
    Report(FormatStringMessageA(IDS_PASSWORD_NOT_SPECIFIED), true);
    return PASSWORD_RESET_NO_PASSWORD;
  }
  // The service would refuse a longer one in passwordplain, and a login with
  // it fails: refused here rather than stored.
  if (std::char_traits<WCHAR>::length(argv[2]) > PASSWORD_MAX_UNITS) {
    Report(TooLongMessage(), true);
    return PASSWORD_RESET_TOO_LONG;
  }

  conf::Server::CManager serverManager;
  serverManager.checkPassword = false;  // the file need not hold a valid password yet
  conf::Server::CConf serverConf;
  const std::string serverConfPath = ToNarrow(paths.GetServerConfPath());
  if (!serverManager.Load(serverConfPath, serverConf)) {
    Report(FormatEventMessageA(MSG_CONFIG_READ_ERROR, serverConfPath, serverManager.GetErrorText()), true);
    return PASSWORD_RESET_SERVER_CONF_FAILED;
  }

  CWipedText encrypted;
  {
    CPasswordCipher cipher;
    // Characters without a form in the ANSI code page are dropped here.
    std::string plain = ToNarrow(argv[2]);
    const bool ok = cipher.Encrypt(plain.c_str(), encrypted.text);
    WipeSecret(plain);
    if (!ok) {
      Report(FormatStringMessageA(IDS_ENCRYPT_FAILED, GetSystemErrorTextA(cipher.lastError())), true);
      return PASSWORD_RESET_ENCRYPT_FAILED;
    }
    if (encrypted.text.empty()) {
      Report(FormatStringMessageA(IDS_ENCRYPT_FAILED, FormatStringMessageA(IDS_PASSWORD_EMPTY_AFTER_ENCRYPT)), true);
      return PASSWORD_RESET_EMPTY_PASSWORD;
    }
  }

  serverConf.password = encrypted.text;
  const bool saved = serverManager.Save(ToNarrow(paths.GetServerConfPath()), serverConf);
  WipeSecret(serverConf.password);
  if (!saved) {
    Report(fmt::format("{}{}", FormatStringMessageA(IDS_PASSWORD_RESET_NG), serverManager.GetErrorText()), true);
    return PASSWORD_RESET_SAVE_FAILED;
  }

  Report(FormatStringMessageA(IDS_PASSWORD_RESET_OK), false);
  return PASSWORD_RESET_OK;
}
