// The report: output lines, JSON members and the wording of findings.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "messages/convert.h"
#include "platform/text/codepage.h"
#include "platform/text/escape.h"
#include "tools/zolt-check/check.h"

namespace check {

using Kind = conf::CFinding::Kind;

bool Japanese() { return IsJapaneseUserInterface(); }

void CReport::Line(const std::string& utf8, int indent) const {
  if (json_) return;
  // Settings and controller output are shown, never obeyed by the terminal.
  std::cout << Utf8ToAnsi(std::string(static_cast<std::size_t>(indent), ' ') + text::VisibleText(utf8, false)) << '\n';
}

void CReport::Object(const std::string& members) const {
  if (!json_) return;
  std::cout << '{' << members << "}\n";
}

std::string JsonMember(const char* name, const std::string& utf8) {
  return text::JsonString(name) + ":" + text::JsonString(utf8);
}

std::string JsonMember(const char* name, std::int64_t number) {
  return text::JsonString(name) + ":" + std::to_string(number);
}

std::string JsonNull(const char* name) { return text::JsonString(name) + ":null"; }

namespace {

// Filters are kept in UTF-8 as in the file; every other value is in the
// narrow code page.
bool IsFilterKey(const std::string& key) {
  return key.starts_with("white_filters") || key.starts_with("black_filters");
}

// Where the key container of that name is kept.
std::string KeyContainerPath(const std::string& name) {
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  return std::string(root == nullptr || *root == '\0' ? "/var/lib/zolt-platform" : root) + "/keys/" + name;
}

std::string TypeName(const std::string& allowed) {
  if (allowed == "integer") return Tr("a whole number", "整数");
  if (allowed == "list") return Tr("a list of texts", "文字列のリスト");
  if (allowed == "mapping") return Tr("a mapping of texts", "文字列の対応表");
  return Tr("a text", "文字列");
}

}  // namespace

std::string FindingText(const conf::CFinding& f) {
  const std::string key = AnsiToUtf8(f.key);
  const std::string value = IsFilterKey(f.key) ? f.value : AnsiToUtf8(f.value);
  const std::string detail = AnsiToUtf8(f.detail);
  const bool ja = Japanese();
  switch (f.kind) {
    case Kind::File:
      return ja ? fmt::format("{}: ファイルがありません", value) : fmt::format("{}: the file does not exist", value);
    case Kind::Syntax:
      return ja ? fmt::format("YAML として読めません: {}", detail) : fmt::format("not valid YAML: {}", detail);
    case Kind::Missing:
      return ja ? fmt::format("{}: ありません（必須）", key) : fmt::format("{}: missing (required)", key);
    case Kind::Empty:
      return ja ? fmt::format("{}: 値がありません", key) : fmt::format("{}: has no value", key);
    case Kind::Type:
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
      return ja ? fmt::format("{}: '{}' は {} のいずれでもありません", key, value, f.allowed)
                : fmt::format("{}: '{}' is not one of {}", key, value, f.allowed);
    case Kind::Pattern:
      return fmt::format("{} '{}': {}", key, value, detail);
    case Kind::Password:
      return ja ? fmt::format("{}: このインストールの鍵コンテナーで復号できません: {}", key, detail)
                : fmt::format("{}: does not decrypt with this installation's key container: {}", key, detail);
    case Kind::KeyContainer:
      if (f.detail == "missing") {
        return ja ? fmt::format("{}: 鍵コンテナー {} ({}) がありません", key, value, KeyContainerPath(value))
                  : fmt::format("{}: the key container {} ({}) does not exist", key, value, KeyContainerPath(value));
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

namespace {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::File:
      return "file";
    case Kind::Syntax:
      return "syntax";
    case Kind::Missing:
      return "missing";
    case Kind::Empty:
      return "empty";
    case Kind::Type:
      return "type";
    case Kind::Range:
      return "range";
    case Kind::Length:
      return "length";
    case Kind::Count:
      return "count";
    case Kind::Host:
      return "host";
    case Kind::Choice:
      return "choice";
    case Kind::Pattern:
      return "pattern";
    case Kind::Password:
      return "password";
    case Kind::KeyContainer:
      return "key_container";
    case Kind::Path:
      return "path";
  }
  return "other";
}

}  // namespace

void PrintFinding(const CReport& report, const std::string& file, const conf::CFinding& f,
                  const std::string& entryCommand) {
  const std::string message = FindingText(f);
  if (!report.Json()) {
    report.Line(message, f.entry >= 0 ? 4 : 2);
    return;
  }
  std::string members = JsonMember("type", std::string("finding")) + "," + JsonMember("file", AnsiToUtf8(file)) + "," +
                        JsonMember("kind", std::string(KindName(f.kind))) + "," + JsonMember("key", AnsiToUtf8(f.key)) +
                        "," + JsonMember("value", IsFilterKey(f.key) ? f.value : AnsiToUtf8(f.value)) + "," +
                        JsonMember("allowed", f.allowed) + "," + JsonMember("detail", AnsiToUtf8(f.detail)) + ",";
  if (f.entry >= 0) {
    members += JsonMember("entry", f.entry) + "," + JsonMember("command", AnsiToUtf8(entryCommand)) + ",";
  } else {
    members += JsonNull("entry") + ",";
  }
  members += JsonMember("message", message);
  report.Object(members);
}

}  // namespace check
