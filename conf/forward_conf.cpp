// forward.yml: record dump, key checks and parse.
#include "conf/forward_conf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "logging/diaglog.h"

namespace conf::Forward {

namespace {

// The order is a rule: Parse pairs each name by index with the record field in its targets array,
// so both lists must change together. CheckKeys refuses any key not listed here.
constexpr const char* KEYS[] = {"journal", "syslog"};

std::string SettingInvalid(const std::string& key) { return FormatStringMessageA(IDS_SETTING_INVALID, key); }

// The mode a text names, in any letter case; false for any other text.
bool ParseMode(std::string text, forward::Mode& mode) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "auto") {
    mode = forward::Mode::Auto;
  } else if (text == "on") {
    mode = forward::Mode::On;
  } else if (text == "off") {
    mode = forward::Mode::Off;
  } else {
    return false;
  }
  return true;
}

}  // namespace

const char* ModeName(forward::Mode mode) {
  switch (mode) {
    case forward::Mode::On:
      return "on";
    case forward::Mode::Off:
      return "off";
    default:
      return "auto";
  }
}

std::string CConf::ToString() const {
  return fmt::format("journal: {}\nsyslog: {}", ModeName(journal), ModeName(syslog));
}

void CManager::ReportError(const std::string& text) { LogError(text); }

bool CManager::CheckKeys(const YAML::Node& root) {
  // An empty file loads as a null node, so this test must come before the mapping test, which
  // would throw.
  if (root.IsNull()) return true;
  if (!root.IsMap()) throw YAML::TypedBadConversion<CConf>(root.Mark());
  for (const auto& item : root) {
    // A sequence or mapping used as a key has no text; "?" stands in, matches no entry of KEYS and
    // so is refused.
    const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string("?");
    if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS)) {
      errorText = SettingInvalid(Utf8ToAnsi(key));
      return false;
    }
  }
  for (const char* key : KEYS) {
    // A key written without a value, as in "journal:", is refused here, while an absent one
    // passes.
    if (root[key].IsDefined() && !CheckKeyNotNull(root, key)) return false;
  }
  return true;
}

bool CManager::Parse(const YAML::Node& root, CConf& record) {
  if (root.IsNull()) return true;
  forward::Mode* targets[] = {&record.journal, &record.syslog};
  for (std::size_t i = 0; i < std::size(KEYS); ++i) {
    // Scalar() returns the text as written, so an unquoted on or off arrives as that word, not as
    // a boolean.
    const YAML::Node value = root[KEYS[i]];
    if (!value.IsDefined()) continue;
    // A sequence or mapping is as wrong as an unknown word.
    if (!value.IsScalar() || !ParseMode(value.Scalar(), *targets[i])) {
      errorText = SettingInvalid(KEYS[i]);
      return false;
    }
  }
  return true;
}

// Nothing is left to check, since ParseMode stores only the three known modes.
bool CManager::Validate(CConf& /*record*/) { return true; }

}  // namespace conf::Forward
