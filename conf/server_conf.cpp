// server.yml: record dump, key checks, parse (with the encryption of a clear
// password), validation and write-back.
#include "conf/server_conf.h"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "crypto/cipher.h"
#include "logging/diaglog.h"

namespace conf::Server {

namespace {

constexpr std::size_t kMaxServerUnits = 255;
constexpr std::size_t kMaxHostNameBytes = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kMaxUserUnits = 32;
constexpr std::size_t kMaxPlainPasswordUnits = 255;
constexpr std::uint64_t kMinIntervalSec = 5;
constexpr std::uint64_t kMaxIntervalSec = 31536000;  // one year of 365 days
constexpr std::uint64_t kMinOutputMB = 1;
constexpr std::uint64_t kMaxOutputMB = 4096;

std::string SettingInvalid(const char* key) { return FormatStringMessageA(IDS_SETTING_INVALID, key); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAsciiAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four decimal parts of 0 to 255 without leading zeros, as the system's
// address parser reads the IPv4 family.
bool IsIPv4Address(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 4) value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Groups of 1 to 4 hexadecimal digits separated by ":", at most one "::"
// standing for one or more zero groups, optionally ending in a dotted IPv4
// address, eight groups in all.
bool IsIPv6Address(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  int groups = 0;
  bool compressed = false;
  if (text.starts_with("::")) {
    compressed = true;
    i = 2;
  } else if (text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && IsHexDigit(text[j])) ++j;
    if (j < text.size() && text[j] == '.') {
      if (!IsIPv4Address(text.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    if (j == text.size()) break;
    if (text[j] != ':') return false;
    ++j;
    if (j < text.size() && text[j] == ':') {
      if (compressed) return false;
      compressed = true;
      ++j;
    } else if (j == text.size()) {
      return false;  // a single ":" at the end
    }
    i = j;
  }
  return compressed ? groups <= 7 : groups == 8;
}

// Labels of letters, digits and "-", separated by single dots.
bool IsHostName(std::string_view text) {
  if (text.size() > kMaxHostNameBytes) return false;
  if (text.empty()) return true;
  if (text.front() == '.' || text.back() == '.' || text.back() == '-') return false;
  std::size_t labelLength = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
      continue;
    }
    if (!IsAsciiAlnum(c) && c != '-') return false;
    if (c == '-' && (labelLength == 0 || (i + 1 < text.size() && text[i + 1] == '.'))) return false;
    if (++labelLength > kMaxLabel) return false;
  }
  return true;
}

// The number of UTF-16 units of a clear password; the wide copy is zeroed.
std::size_t SecretUnits(const std::string& secret) {
  WString wide = ToWide(secret);
  const std::size_t units = wide.size();
  volatile WCHAR* p = wide.data();
  for (std::size_t i = 0; i < wide.size(); ++i) p[i] = 0;
  return units;
}

// Overwrites the clear text that the YAML node tree holds (same length, so the
// string's storage is reused) before the tree is released.
void WipeNodeText(const YAML::Node& node) {
  YAML::Node handle = node;
  handle = std::string(node.Scalar().size(), '\0');
}

// intervalSec as an unsigned 64-bit number. The library refuses a sign for
// unsigned numbers, so a leading minus is read here: the magnitude by the same
// rules, negated as an unsigned number, which the range check then refuses.
std::uint64_t ReadInterval(const YAML::Node& node) {
  const std::string text = ReadText(node);
  if (!text.starts_with('-')) return node.as<std::uint64_t>();
  try {
    return 0 - YAML::Node(text.substr(1)).as<std::uint64_t>();
  } catch (const YAML::BadConversion&) {
    throw YAML::TypedBadConversion<std::uint64_t>(node.Mark());
  }
}

std::string Dump(const CConf& record, const std::string& password) {
  std::string text = fmt::format("server: {}\nport: {}\nuser: {}\npassword: {}\nintervalSec: {}", record.server,
                                 record.port, record.user, password, record.intervalSec);
  if (record.maxOutputMB != CConf::DEFAULT_MAX_OUTPUT_MB) text += fmt::format("\nmaxOutputMB: {}", record.maxOutputMB);
  return text;
}

}  // namespace

std::string CConf::ToString() const { return Dump(*this, password); }

std::string CConf::ToMaskedString() const { return Dump(*this, password.empty() ? std::string() : "********"); }

bool IsValidHost(const std::string& server) {
  if (IsIPv4Address(server)) return true;
  std::string_view text(server);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (IsIPv6Address(text)) return true;
  return IsHostName(server);
}

CManager::~CManager() { WipeSecret(plainPassword); }

void CManager::ReportError(const std::string& text) { LogError(text); }

bool CManager::CheckKeys(const YAML::Node& root) {
  static constexpr const char* kRequired[] = {"server", "port", "user", "intervalSec"};
  for (const char* key : kRequired) {
    if (!CheckKeyDefined(root, key)) return false;
  }
  for (const char* key : kRequired) {
    if (!CheckKeyNotNull(root, key)) return false;
  }
  if (const YAML::Node limit = root["maxOutputMB"]; limit.IsDefined() && limit.IsNull()) {
    errorText = SettingInvalid("maxOutputMB");
    return false;
  }
  if (!checkPassword) return true;
  const YAML::Node plain = root["passwordplain"];
  const YAML::Node password = root["password"];
  if (!plain.IsDefined() && !password.IsDefined()) {
    errorText = SettingInvalid("password");
    return false;
  }
  if (plain.IsDefined() && plain.IsNull()) {
    errorText = SettingInvalid("passwordplain");
    return false;
  }
  if (!plain.IsDefined() && password.IsNull()) {
    errorText = SettingInvalid("password");
    return false;
  }
  return true;
}

bool CManager::Parse(const YAML::Node& root, CConf& record) {
  record.server = Utf8ToAnsi(ReadText(root["server"]));
  record.port = root["port"].as<std::int32_t>();
  record.user = Utf8ToAnsi(ReadText(root["user"]));

  std::string passwordText;
  if (root["password"].IsDefined()) passwordText = Utf8ToAnsi(ReadText(root["password"]));

  const YAML::Node plain = root["passwordplain"];
  if (plain.IsDefined()) {
    std::string utf8 = ReadText(plain);
    WipeNodeText(plain);
    WipeSecret(plainPassword);
    plainPassword = Utf8ToAnsi(utf8);
    WipeSecret(utf8);
    plainPasswordGiven = true;
  }

  if (checkPassword && passwordText.empty() && plainPassword.empty()) {
    errorText = SettingInvalid("password");
    return false;
  }

  CPasswordCipher cipher;
  if (!plainPassword.empty()) {
    std::string encrypted;
    // Going on with an empty password would only show up later as a failed
    // login; the key container's problem is the one to report. With the
    // checks off (the password-reset command) the output is taken as it
    // comes: that command replaces the password and reports its own cipher.
    if (!cipher.Encrypt(plainPassword, encrypted) && checkPassword) {
      errorText = fmt::format("{}\n{}", SettingInvalid("passwordplain"), GetSystemErrorTextA(cipher.lastError()));
      return false;
    }
    passwordText = encrypted;
  }
  record.password = passwordText;
  record.intervalSec = ReadInterval(root["intervalSec"]);
  record.maxOutputMB =
      root["maxOutputMB"].IsDefined() ? ReadInterval(root["maxOutputMB"]) : CConf::DEFAULT_MAX_OUTPUT_MB;

  // The stored password stays out of the log: with the key on the same
  // machine it opens the controller as well as the clear one would.
  LogInfo(record.ToMaskedString());
  return true;
}

bool CManager::Validate(CConf& record) {
  const std::size_t serverUnits = ToWide(record.server).size();
  if (serverUnits < 1 || serverUnits > kMaxServerUnits || !IsValidHost(record.server)) {
    errorText = SettingInvalid("server");
    return false;
  }
  if (static_cast<std::uint32_t>(record.port) > kMaxPort) {
    errorText = SettingInvalid("port");
    return false;
  }
  const std::size_t userUnits = ToWide(record.user).size();
  if (userUnits < 1 || userUnits > kMaxUserUnits) {
    errorText = SettingInvalid("user");
    return false;
  }
  if (checkPassword) {
    const std::size_t plainUnits = SecretUnits(plainPassword);
    if ((plainPasswordGiven && plainUnits < 1) || plainUnits > kMaxPlainPasswordUnits) {
      errorText = SettingInvalid("passwordplain");
      return false;
    }
    CPasswordCipher cipher;
    std::string clear;
    const bool decrypts = cipher.Decrypt(record.password, clear);
    WipeSecret(clear);
    if (!decrypts) {
      errorText = SettingInvalid("password");
      return false;
    }
  }
  if (record.intervalSec < kMinIntervalSec || record.intervalSec > kMaxIntervalSec) {
    errorText = SettingInvalid("intervalSec");
    return false;
  }
  if (record.maxOutputMB < kMinOutputMB || record.maxOutputMB > kMaxOutputMB) {
    errorText = SettingInvalid("maxOutputMB");
    return false;
  }
  return true;
}

bool CManager::Save(const std::string& path, const CConf& record) {
  errorText.clear();
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "server" << YAML::Value << AnsiToUtf8(record.server);
    out << YAML::Key << "port" << YAML::Value << record.port;
    out << YAML::Key << "user" << YAML::Value << AnsiToUtf8(record.user);
    out << YAML::Key << "password" << YAML::Value << AnsiToUtf8(record.password);
    out << YAML::Key << "intervalSec" << YAML::Value << record.intervalSec;
    if (record.maxOutputMB != CConf::DEFAULT_MAX_OUTPUT_MB) {
      out << YAML::Key << "maxOutputMB" << YAML::Value << record.maxOutputMB;
    }
    out << YAML::EndMap;
    if (!out.good()) throw YAML::EmitterException(out.GetLastError());

    // Written whole or not at all: a truncated server.yml would stop the
    // service at its next start.
    if (ReplaceFileContentsW(ToWide(path).c_str(), std::string_view(out.c_str(), out.size()), true, 0600) != 0) {
      errorText = FormatStringMessageA(IDS_OPEN_FILE_FAILED, path);
      return false;
    }
    return true;
  } catch (const YAML::Exception& e) {
    errorText = "YAML::Exception (" + Utf8ToAnsi(e.what()) + ")";
  } catch (const std::ios_base::failure& e) {
    errorText = std::string("std::ios_base::failure (") + e.what() + ")";
  } catch (const std::exception& e) {
    errorText = std::string("std::exception (") + e.what() + ")";
  } catch (...) {
    errorText = "conf::Server::CManager::Save unknown error";
  }
  ReportError(errorText);
  return false;
}

}  // namespace conf::Server
