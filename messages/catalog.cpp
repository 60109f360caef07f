// The message catalog: the loaders and expanders of the string table and the
// message table (the program's resources, generated from catalog_tables.h),
// and the system error texts.
#include "messages/catalog.h"

#include <array>
#include <cstddef>

#include "messages/catalog_tables.h"
#include "messages/convert.h"
#include "platform/resources/resources.h"
#include "platform/text/codepage.h"
#include "platform/text/syserror.h"

namespace {

// The tables as the resources facility serves them on Linux: each text under
// the language Windows stores it in, as the generated resources do.
template <std::size_t N, class Entry>
constexpr std::array<resources::TableText, 2 * N> ResourceTexts(const Entry (&table)[N], LANGID english,
                                                                LANGID japanese) {
  std::array<resources::TableText, 2 * N> texts{};
  for (std::size_t i = 0; i < N; ++i) {
    texts[2 * i] = {table[i].id, english, table[i].english};
    texts[2 * i + 1] = {table[i].id, japanese, table[i].japanese};
  }
  return texts;
}

constexpr auto STRING_TEXTS =
    ResourceTexts(catalog::STRING_TABLE, catalog::STRING_LANGUAGE_ENGLISH, catalog::STRING_LANGUAGE_JAPANESE);
constexpr auto MESSAGE_TEXTS =
    ResourceTexts(catalog::MESSAGE_TABLE, catalog::MESSAGE_LANGUAGE_ENGLISH, catalog::MESSAGE_LANGUAGE_JAPANESE);

// Registered on first use rather than by a static initialiser, so that no
// other initialiser can load a text before the tables are there.
void RegisterTablesOnce() {
  static const bool registered = [] {
    resources::RegisterTables(STRING_TEXTS, MESSAGE_TEXTS);
    return true;
  }();
  (void)registered;
}

// Narrow text in the ANSI code page as the "A" loaders give it: characters
// the code page lacks become '?'.
std::string ToAnsi(const WString& text) {
  std::string out;
  if (!WideToMultiByte(CP_ACP, 0, text, out)) return {};
  return out;
}

// "\r\n\r\n" -> "\r\n" scanning on behind each replacement, then every
// trailing line end cut (unless the text is nothing but line ends).
template <class Ch>
void Tidy(std::basic_string<Ch>& text) {
  static constexpr Ch twice[] = {Ch('\r'), Ch('\n'), Ch('\r'), Ch('\n'), Ch(0)};
  std::basic_string<Ch> result;
  result.reserve(text.size());
  std::basic_string_view<Ch> rest(text);
  for (;;) {
    auto at = rest.find(twice);
    if (at == std::basic_string_view<Ch>::npos) {
      result.append(rest);
      break;
    }
    result.append(rest.substr(0, at));
    result += Ch('\r');
    result += Ch('\n');
    rest.remove_prefix(at + 4);
  }
  auto last = result.find_last_not_of(std::basic_string<Ch>{Ch('\r'), Ch('\n')});
  if (last != std::basic_string<Ch>::npos) result.erase(last + 1);
  text = std::move(result);
}

}  // namespace

WString LoadStringTextW(UINT id, HMODULE /*module*/) {
  RegisterTablesOnce();
  const LANGID language =
      IsJapaneseUserInterface() ? catalog::STRING_LANGUAGE_JAPANESE : catalog::STRING_LANGUAGE_ENGLISH;
  WString text;
  if (!resources::LoadStringResource(id, language, text)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return {};
  }
  return text;
}

std::string LoadStringTextA(UINT id, HMODULE module) {
  WString wide = LoadStringTextW(id, module);
  if (wide.empty()) return {};
  return ToAnsi(wide);
}

WString LoadEventMessageTextW(DWORD eventId, LANGID language) {
  RegisterTablesOnce();
  bool japanese = false;
  bool inTable = true;
  switch (language) {
    case 0:
    case LANG_NEUTRAL_DEFAULT:
      japanese = IsJapaneseUserInterface();
      break;
    case LANG_ENGLISH_US:
      break;
    case LANG_JAPANESE_JAPAN:
      japanese = true;
      break;
    default:
      inTable = false;  // the table has no entry in that language
      break;
  }
  WString text;
  // An unknown id is told apart from a missing language, as by FormatMessage.
  if (!resources::LoadMessageResource(
          eventId, japanese ? catalog::MESSAGE_LANGUAGE_JAPANESE : catalog::MESSAGE_LANGUAGE_ENGLISH, text)) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return {};
  }
  if (!inTable) return {};
  return text;
}

WString GetSystemErrorTextW(DWORD code) {
  WString text = FormatSystemMessageW(code, LANG_NEUTRAL_DEFAULT);
  if (text.empty()) return {};
  if (text.back() == WIDE('\n')) text.pop_back();
  if (!text.empty() && text.back() == WIDE('\r')) text.pop_back();
  return text;
}

std::string GetSystemErrorTextA(DWORD code) {
  std::string text = ToAnsi(FormatSystemMessageW(code, LANG_NEUTRAL_DEFAULT));
  if (text.empty()) return {};
  if (text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string FormatStringMessageAv(UINT id, const std::vector<FormatArgA>& args) {
  std::string pattern = LoadStringTextA(id);
  if (pattern.empty()) return {};
  std::string out;
  if (!FormatMessageTextA(pattern, args, out)) return {};
  return out;
}

WString FormatStringMessageWv(UINT id, const std::vector<FormatArgW>& args) {
  WString pattern = LoadStringTextW(id);
  if (pattern.empty()) return {};
  WString out;
  if (!FormatMessageTextW(pattern, args, out)) return {};
  return out;
}

std::string FormatEventMessageAv(DWORD eventId, const std::vector<std::string>& args) {
  std::string pattern = ToAnsi(LoadEventMessageTextW(eventId));
  if (pattern.empty()) return {};
  std::vector<FormatArgA> inserts(args.begin(), args.end());
  std::string out;
  if (!FormatMessageTextA(pattern, inserts, out) || out.empty()) return {};
  Tidy(out);
  return out;
}

WString FormatEventMessageWv(DWORD eventId, const std::vector<WString>& args) {
  WString pattern = LoadEventMessageTextW(eventId);
  if (pattern.empty()) return {};
  std::vector<FormatArgW> inserts(args.begin(), args.end());
  WString out;
  if (!FormatMessageTextW(pattern, inserts, out) || out.empty()) return {};
  Tidy(out);
  return out;
}
