// The manager template: the load pipeline that every setting file goes through
// (file check, YAML load, key checks, parse, validation), the error text that a
// failed load leaves, and the small checks that the concrete managers share.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <exception>
#include <ios>
#include <string>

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
    try {
      if (!CheckFileExists(path)) {
        ReportError(errorText);
        return false;
      }
      // The library opens the file itself; file names are UTF-8 on this platform.
      const YAML::Node root = YAML::LoadFile(AnsiToUtf8(path));
      T loaded{};
      if (!CheckKeys(root)) return false;
      if (!Parse(root, loaded)) return false;
      if (!Validate(loaded)) return false;
      out = loaded;
      return true;
    } catch (const YAML::Exception& e) {
      errorText = "YAML::Exception (" + Utf8ToAnsi(e.what()) + ")";
    } catch (const std::ios_base::failure& e) {
      errorText = std::string("std::ios_base::failure (") + e.what() + ")";
    } catch (const std::exception& e) {
      errorText = std::string("std::exception (") + e.what() + ")";
    } catch (...) {
      errorText = "unknown error  ";
    }
    ReportError(errorText);
    return false;
  }

  virtual bool Parse(const YAML::Node& root, T& out) = 0;
  virtual bool CheckKeys(const YAML::Node& root) = 0;
  virtual bool Validate(T& record) = 0;

  // Writes the text to standard output as it stands.
  virtual void ReportError(const std::string& text) {
    std::printf("%s", text.c_str());
    std::fflush(stdout);
  }

  std::string GetErrorText() const { return errorText; }
  WString GetErrorTextW() const { return ToWide(errorText); }

  // True when the mapping has the key; otherwise message 113 for the key.
  bool CheckKeyDefined(const YAML::Node& root, const char* key) {
    if (root[key].IsDefined()) return true;
    errorText = FormatStringMessageA(IDS_NOT_FOUND, key);
    return false;
  }

  // False with message 111 for the key when it is absent or its value is null.
  bool CheckKeyNotNull(const YAML::Node& root, const char* key) {
    const YAML::Node value = root[key];
    if (value.IsDefined() && !value.IsNull()) return true;
    errorText = FormatStringMessageA(IDS_SETTING_INVALID, key);
    return false;
  }

  // True when the path names an existing file that is not a directory;
  // otherwise message 114 for the path.
  bool CheckFileExists(const std::string& path) {
    if (PathFileExistsA(path.c_str()) && !PathIsDirectoryA(path.c_str())) return true;
    errorText = FormatStringMessageA(IDS_FILE_NOT_EXIST, path);
    return false;
  }

 protected:
  std::string errorText;
};

}  // namespace conf
