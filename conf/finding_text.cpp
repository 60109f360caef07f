// The wording of a settings finding, shared by zolt-check and the service's
// failed start, so that both say the same.
#include "conf/finding_text.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "messages/convert.h"
#include "platform/text/codepage.h"

namespace conf {

using Kind = CFinding::Kind;

namespace {

// Hands back one of the two pointers it was given, so both must outlive the call, as the string
// literals passed in this file do. The language is asked for at each call and nothing is kept.
const char* Tr(const char* english, const char* japanese) { return IsJapaneseUserInterface() ? japanese : english; }

// Turns the fixed words a Type finding carries in allowed into a phrase that fits after "is not"
// in English and before "ではありません" in Japanese. A word not tested for here, "text" among them,
// comes out as "a text", so a new type word needs its own line.
std::string TypeName(const std::string& allowed) {
  if (allowed == "integer") return Tr("a whole number", "整数");
  if (allowed == "list") return Tr("a list of texts", "文字列のリスト");
  if (allowed == "mapping") return Tr("a mapping of texts", "文字列の対応表");
  return Tr("a text", "文字列");
}

}  // namespace

std::string KeyContainerPath(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return "the machine's key containers";
#else
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  // An unset variable and an empty one both give the default root: the name "abc" then yields
  // "/var/lib/zolt-platform/keys/abc". The null test must come first, since the second test reads
  // through the pointer.
  return std::string(root == nullptr || *root == '\0' ? "/var/lib/zolt-platform" : root) + "/keys/" + name;
#endif
}

bool IsFilterKey(const std::string& key) {
  // A prefix test, so that the list key itself matches as well as its indexed entries.
  return key.starts_with("white_filters") || key.starts_with("black_filters");
}

// Key, value and detail are brought to UTF-8 once, before the switch, because the wording around
// them is UTF-8. Tests for marker words and key names use the raw fields of the finding, not the
// converted copies.
std::string FindingText(const conf::CFinding& f) {
  std::string key = AnsiToUtf8(f.key);
  // A filter's value is UTF-8 already; converting it a second time would garble characters outside
  // ASCII.
  const std::string value = IsFilterKey(f.key) ? f.value : AnsiToUtf8(f.value);
  std::string detail = AnsiToUtf8(f.detail);
  const bool ja = IsJapaneseUserInterface();
  // There is no default: every Kind has a case and each case returns. A new Kind without one would
  // fall through to the bare key at the end.
  switch (f.kind) {
    case Kind::File:
      if (!detail.empty()) {
        // It is there, but this user may not read it.
        return ja ? fmt::format("{}: 読めません: {}", value, detail)
                  : fmt::format("{}: cannot be read: {}", value, detail);
      }
      return ja ? fmt::format("{}: ファイルがありません", value) : fmt::format("{}: the file does not exist", value);
    case Kind::Syntax:
      return ja ? fmt::format("YAML として読めません: {}", detail) : fmt::format("not valid YAML: {}", detail);
    case Kind::Missing:
      return ja ? fmt::format("{}: ありません（必須）", key) : fmt::format("{}: missing (required)", key);
    case Kind::Empty:
      return ja ? fmt::format("{}: 値がありません", key) : fmt::format("{}: has no value", key);
    case Kind::Type:
      // ReadValue leaves the value empty when the node is a list or a mapping, so there is nothing
      // to quote.
      if (value.empty()) {
        return ja ? fmt::format("{}: {}ではありません", key, TypeName(f.allowed))
                  : fmt::format("{}: is not {}", key, TypeName(f.allowed));
      }
      return ja ? fmt::format("{}: '{}' は{}ではありません", key, value, TypeName(f.allowed))
                : fmt::format("{}: '{}' is not {}", key, value, TypeName(f.allowed));
    case Kind::Range:
      if (f.detail == "power of two") {
        return ja ? fmt::format("{}: {} は範囲 {} の 2 のべき乗ではありません", key, value, f.allowed)
                  : fmt::format("{}: {} is not a power of two in the range {}", key, value, f.allowed);
      }
      return ja ? fmt::format("{}: {} は範囲 {} の外です", key, value, f.allowed)
                : fmt::format("{}: {} is out of range {}", key, value, f.allowed);
    case Kind::Length:
      // A clear password is never shown, only its length.
      if (f.key == "passwordplain" || f.key == "options.severity") {
        return ja ? fmt::format("{}: {} 文字です（許される長さ {}）", key, detail, f.allowed)
                  : fmt::format("{}: {} characters; allowed {}", key, detail, f.allowed);
      }
      return ja ? fmt::format("{}: '{}' は {} 文字です（許される長さ {}）", key, value, detail, f.allowed)
                : fmt::format("{}: '{}' has {} characters; allowed {}", key, value, detail, f.allowed);
    case Kind::Count:
      return ja ? fmt::format("{}: {} 個あります（最大 {}）", key, value, f.allowed)
                : fmt::format("{}: {} entries; at most {}", key, value, f.allowed);
    case Kind::Host:
      return ja ? fmt::format("{}: '{}' はホスト名、IPv4 アドレス、IPv6 アドレスのいずれでもありません", key, value)
                : fmt::format("{}: '{}' is not a host name, IPv4 or IPv6 address", key, value);
    case Kind::Choice:
      // Here value is the unknown key and allowed the list of valid ones. This test has to stay
      // ahead of the empty-key one, which would otherwise print just the marker word "key" for a
      // finding that has no key.
      if (f.detail == "key") {
        return ja ? fmt::format("'{}' はこのファイルのキーではありません (キー: {})", value, f.allowed)
                  : fmt::format("'{}' is not a key of this file (the keys: {})", value, f.allowed);
      }
      if (key.empty()) return detail;  // the service's own words
      return ja ? fmt::format("{}: '{}' は {} のいずれでもありません", key, value, f.allowed)
                : fmt::format("{}: '{}' is not one of {}", key, value, f.allowed);
    case Kind::Pattern:
      // One format serves both languages, as it holds no words of its own: key, expression and the
      // engine's message.
      return fmt::format("{} '{}': {}", key, value, detail);
    case Kind::Password:
      return ja ? fmt::format("{}: このインストールの鍵コンテナーで復号できません: {}", key, detail)
                : fmt::format("{}: does not decrypt with this installation's key container: {}", key, detail);
    case Kind::KeyContainer:
      if (f.detail == "missing") {
        // Only a stored (encrypted) password gets here: one in clear needs
        // no container before the service's first start.
        return ja ? fmt::format(
                        "{}: 鍵コンテナー {} ({}) がないため、保存されたパスワードを復号できません。"
                        "バックアップから戻すか、zolt-eventlogger -password - でパスワードを保存し直して"
                        "ください",
                        key, value, KeyContainerPath(value))
                  : fmt::format(
                        "{}: the key container {} ({}) does not exist, so the stored password cannot be "
                        "decrypted: restore the container from a backup, or store the password again with "
                        "zolt-eventlogger -password -",
                        key, value, KeyContainerPath(value));
      }
      return ja ? fmt::format("{}: 鍵コンテナー {} ({}) を使えません: {}", key, value, KeyContainerPath(value), detail)
                : fmt::format("{}: the key container {} ({}) cannot be used: {}", key, value, KeyContainerPath(value),
                              detail);
    case Kind::Path:
      if (detail.empty()) {
        return ja ? fmt::format("{}: '{}' はパスとして使えません", key, value)
                  : fmt::format("{}: '{}' is not a usable path", key, value);
      }
      return ja ? fmt::format("{}: '{}' はパスとして使えません: {}", key, value, detail)
                : fmt::format("{}: '{}' is not a usable path: {}", key, value, detail);
  }
  return key;
}

std::string EntryCommand(const std::string& path, int entry) {
  try {
    const YAML::Node root = YAML::LoadFile(AnsiToUtf8(path));
    const YAML::Node command = root[static_cast<std::size_t>(entry)]["command"];
    // An index past the end or an entry without "command" gives an invalid node, on which the
    // library throws; the handler below turns that, like an unreadable file, into the empty
    // string. A command that is a list or a mapping ends there too.
    if (command.IsScalar()) return Utf8ToAnsi(command.Scalar());
  } catch (const YAML::Exception&) {
  }
  return std::string();
}

// Entries count from 0 but are shown from 1: entry 0 with "readlog -a" reads "command 1 (readlog
// -a):". An empty command leaves empty brackets.
std::string EntryHeading(int entry, const std::string& command) {
  return IsJapaneseUserInterface() ? fmt::format("{} 番目のコマンド ({}):", entry + 1, AnsiToUtf8(command))
                                   : fmt::format("command {} ({}):", entry + 1, AnsiToUtf8(command));
}

std::string FindingsText(const std::string& path, const std::vector<CFinding>& findings, std::size_t most) {
  std::string out;
  int lastEntry = -1;
  // With 12 findings and a most of 10, ten are written and the last line says "and 2 more"; the
  // default most shows them all.
  const std::size_t shown = std::min(most, findings.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const CFinding& f = findings[i];
    // A heading is written only when the entry changes, so the findings of one entry are expected
    // next to each other: entries 0, 0, 2 give two headings. Findings with entry -1 belong to the
    // file as a whole and get neither heading nor indent. Each heading loads the file again to
    // fetch its command.
    if (f.entry >= 0 && f.entry != lastEntry) {
      out += EntryHeading(f.entry, EntryCommand(path, f.entry)) + "\n";
      lastEntry = f.entry;
    }
    out += std::string(f.entry >= 0 ? 2 : 0, ' ') + FindingText(f) + "\n";
  }
  if (shown < findings.size()) {
    const std::size_t more = findings.size() - shown;
    out += IsJapaneseUserInterface() ? fmt::format("ほか {} 件 (zolt-check ですべてを表示します)\n", more)
                                     : fmt::format("and {} more (zolt-check lists them all)\n", more);
  }
  // Every line above ends in a line feed; dropping the last leaves them only between lines. With
  // no findings the text is empty, and pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace conf
