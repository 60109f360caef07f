// The manager template: the load pipeline that every setting file goes through
// (file check, YAML load, key checks, parse, validation), the error text that a
// failed load leaves, and the small checks that the concrete managers share.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <exception>
#include <ios>
#include <string>
#include <vector>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/core/types.h"
#include "platform/files/files.h"

namespace conf {

// The text of a scalar. A null, a sequence or a mapping where text is expected
// raises the YAML library's conversion error (the library itself would read a
// null as the text "null").
inline std::string ReadText(const YAML::Node& node) {
  if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
  return node.Scalar();
}

// A YAML error in plain words, for the findings: "line 3, column 6: illegal
// map value", where the library's own text names itself. An error found only
// at the end of the text (an unclosed list, say) is said to be there, after
// the last line, rather than on a line the file does not have.
inline std::string PlainYamlError(const YAML::Exception& e, const std::string& text) {
  if (e.mark.is_null()) return e.msg;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() != '\n') ++lines;
  if (e.mark.pos < 0 || static_cast<std::size_t>(e.mark.pos) >= text.size() ||
      static_cast<std::size_t>(e.mark.line) >= lines) {
    return "at the end of the file (after line " + std::to_string(lines) + "): " + e.msg;
  }
  return "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg;
}

// One problem that a check found, for a caller that asks for all of them (the
// administrator's check): what is wrong, where, the value found and what is
// allowed. The caller words it.
struct CFinding {
  enum class Kind {
    File,          // value: the path; the file does not exist
    Syntax,        // detail: the YAML library's message
    Missing,       // the key is absent
    Empty,         // the key has no value
    Type,          // value: as found; allowed: "integer", "text", "list" or "mapping"
    Range,         // value, allowed: "MIN-MAX" (detail "power of two" when that is also asked)
    Length,        // value; detail: its length in UTF-16 units; allowed: "MIN-MAX"
    Count,         // value: the number of entries; allowed: the most
    Host,          // value: not a host name, IPv4 or IPv6 address
    Choice,        // value; allowed: the choices, ", " between them
    Pattern,       // value: the expression; detail: the engine's message
    Password,      // the password does not decrypt; detail: the cipher's error text
    KeyContainer,  // value: the container's name; detail "missing" or the error text
    Path,          // value: the path; detail: why it cannot be used
  };
  Kind kind = Kind::Syntax;
  std::string key;
  std::string value;
  std::string allowed;
  std::string detail;
  int entry = -1;  // the entry of a list file (command.yml), from 0
};

template <class T>
class CManagerTemplate {
 public:
  CManagerTemplate() = default;
  virtual ~CManagerTemplate() = default;
  CManagerTemplate(const CManagerTemplate&) = delete;
  CManagerTemplate& operator=(const CManagerTemplate&) = delete;

  // Loads the file at a UTF-16 path: the path in the narrow code page
  // (characters without a narrow form dropped) goes to the narrow form.
  virtual bool Load(const WString& path, T& out) { return Load(ToNarrow(path), out); }

  // The load pipeline. True when the file was read, checked and copied into
  // out; otherwise false with the error text set, and out unchanged.
  virtual bool Load(const std::string& path, T& out) {
    errorText.clear();
    foundProblem = false;
    std::string text;
    try {
      if (!CheckFileExists(path)) {
        if (Collecting()) {
          AddFinding({CFinding::Kind::File, "", path, "", ""});
          return false;
        }
        ReportError(errorText);
        return false;
      }
      // Read here as bytes, not by the library: its stream takes a narrow
      // name as the ANSI code page has it on Windows, and in text mode ends
      // the file at a Ctrl-Z byte. Its text for an unreadable file is kept.
      if (ReadFileContentsW(ToWide(path).c_str(), text) != 0) throw YAML::BadFile(AnsiToUtf8(path));
      const YAML::Node root = YAML::Load(text);
      T loaded{};
      if (!CheckParseValidate(root, loaded)) return false;
      out = loaded;
      return true;
    } catch (const YAML::Exception& e) {
      if (Collecting()) {
        AddFinding({CFinding::Kind::Syntax, "", "", "", Utf8ToAnsi(PlainYamlError(e, text))});
        return false;
      }
      errorText = "YAML::Exception (" + Utf8ToAnsi(e.what()) + ")";
    } catch (const std::ios_base::failure& e) {
      errorText = std::string("std::ios_base::failure (") + e.what() + ")";
    } catch (const std::exception& e) {
      errorText = std::string("std::exception (") + e.what() + ")";
    } catch (...) {
      errorText = "unknown error  ";
    }
    if (Collecting()) {
      AddFinding({CFinding::Kind::Syntax, "", "", "", errorText});
      return false;
    }
    ReportError(errorText);
    return false;
  }

  // Collect-findings mode: the checks go on past a failed one and each failure
  // adds a finding; nothing is reported or logged, and nothing is created (no
  // log directory or logger, no key container). Null: the normal mode.
  void CollectFindings(std::vector<CFinding>* findings) { findings_ = findings; }
  bool Collecting() const { return findings_ != nullptr; }

  virtual bool Parse(const YAML::Node& root, T& out) = 0;
  virtual bool CheckKeys(const YAML::Node& root) = 0;
  virtual bool Validate(T& record) = 0;

  // Writes the text to standard output as it stands.
  virtual void ReportError(const std::string& text) {
    // A line of its own, so that what the caller prints next does not run on.
    std::printf("%s%s", text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
  }

  std::string GetErrorText() const { return errorText; }
  WString GetErrorTextW() const { return ToWide(errorText); }

  // True when the mapping has the key; otherwise message 113 for the key.
  // (In collect mode: true after adding the finding.)
  bool CheckKeyDefined(const YAML::Node& root, const char* key, int entry = -1) {
    if (root[key].IsDefined()) return true;
    return Found(FormatStringMessageA(IDS_NOT_FOUND, key), {CFinding::Kind::Missing, key, "", "", "", entry});
  }

  // False with message 111 for the key when it is absent or its value is null.
  // (In collect mode: true after adding the finding, once per key.)
  bool CheckKeyNotNull(const YAML::Node& root, const char* key, int entry = -1) {
    const YAML::Node value = root[key];
    if (value.IsDefined() && !value.IsNull()) return true;
    return Found(FormatStringMessageA(IDS_SETTING_INVALID, key), {CFinding::Kind::Empty, key, "", "", "", entry});
  }

  // True when the path names an existing file that is not a directory;
  // otherwise message 114 for the path.
  bool CheckFileExists(const std::string& path) {
    if (PathFileExistsA(path.c_str()) && !PathIsDirectoryA(path.c_str())) return true;
    errorText = FormatStringMessageA(IDS_FILE_NOT_EXIST, path);
    return false;
  }

 protected:
  // The steps after the file is read: key checks, parse, validation. With
  // findings collected, the values that could be read are validated too, so
  // that one run shows every problem.
  bool CheckParseValidate(const YAML::Node& root, T& loaded) {
    if (!CheckKeys(root) || foundProblem) return false;
    const bool parsed = Parse(root, loaded) && !foundProblem;
    if (!parsed && !Collecting()) return false;
    return Validate(loaded) && parsed && !foundProblem;
  }

  // A failed check: its error text, and in collect mode its finding. Returns
  // false in the normal mode (the check stops the load), true in collect mode
  // (the checks go on; the load fails at its end). A key that has a finding
  // already gets no second one.
  bool Found(std::string text, CFinding finding) {
    if (!Collecting() || errorText.empty()) errorText = std::move(text);
    foundProblem = true;
    if (!Collecting()) return false;
    AddFinding(std::move(finding));
    return true;
  }

  // Reads one value. In collect mode a value of the wrong type is a finding
  // (the record keeps its default); otherwise the library's exception goes on.
  template <class F>
  void ReadValue(const YAML::Node& node, const char* key, const char* allowed, F&& read, int entry = -1) {
    if (!Collecting()) {
      read();
      return;
    }
    try {
      read();
    } catch (const YAML::Exception&) {
      Found(FormatStringMessageA(IDS_SETTING_INVALID, key),
            {CFinding::Kind::Type, key, node.IsScalar() ? node.Scalar() : std::string(), allowed, "", entry});
    }
  }

  void AddFinding(CFinding finding) {
    foundProblem = true;
    for (const CFinding& f : *findings_) {
      if (!finding.key.empty() && f.key == finding.key && f.entry == finding.entry) return;
    }
    findings_->push_back(std::move(finding));
  }

  std::string errorText;
  bool foundProblem = false;

 private:
  std::vector<CFinding>* findings_ = nullptr;
};

}  // namespace conf
