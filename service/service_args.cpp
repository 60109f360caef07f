// The console's argument handling.
#include "service/service_args.h"

#include <string_view>

#include "messages/convert.h"
#include "platform/text/codepage.h"

namespace {

// Turns raw command line arguments into wide text and maps the first one to an action.
// ParseConsoleAction strips one prefix character and compares the rest through EqualsNoCase, which
// lowers only the text's letters, so the word passed in must already be lower case.
bool EqualsNoCase(const WString& text, std::basic_string_view<WCHAR> word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    WCHAR c = text[i];
    if (c >= WIDE('A') && c <= WIDE('Z')) c = static_cast<WCHAR>(c - WIDE('A') + WIDE('a'));
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

WString ArgumentToWide(const char* arg) {
  WString wide;
  // The strict flag makes invalid UTF-8 fail instead of being replaced, which is what lets the
  // second reading take over.
  if (MultiByteToWide(CP_UTF8, MB_ERR_INVALID_CHARS, arg, wide)) return wide;
  return AnsiToWide(arg);
}

ConsoleAction ParseConsoleAction(const std::vector<WString>& args) {
  // A first argument without a prefix runs the service, whatever follows it. A lone "-" passes
  // this test, leaves an empty word and ends as Unknown.
  if (args.empty() || args[0].empty() || (args[0][0] != WIDE('-') && args[0][0] != WIDE('/')))
    return ConsoleAction::RunService;
  const WString word = args[0].substr(1);
  if (EqualsNoCase(word, WIDE("install"))) return ConsoleAction::Install;
  if (EqualsNoCase(word, WIDE("uninstall")) || EqualsNoCase(word, WIDE("remove"))) return ConsoleAction::Uninstall;
  if (EqualsNoCase(word, WIDE("password"))) return ConsoleAction::Password;
  // The words people try first: "--help" is "-help" after the prefix.
  for (const WCHAR* help : {WIDE("help"), WIDE("-help"), WIDE("h"), WIDE("?")}) {
    if (EqualsNoCase(word, help)) return ConsoleAction::Help;
  }
  if (EqualsNoCase(word, WIDE("version")) || EqualsNoCase(word, WIDE("-version"))) return ConsoleAction::Version;
  return ConsoleAction::Unknown;
}
