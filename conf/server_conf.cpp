// server.yml: record dump, key checks, parse (with the encryption of a clear
// password), validation and write-back.
#include "conf/server_conf.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cerrno>
#include <istream>
#include <streambuf>
#include <string_view>

#include "crypto/cipher.h"
#include "logging/diaglog.h"
#include "platform/files/files.h"
#include "platform/keys/keycontainer.h"
#include "platform/net/winsock.h"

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
bool IsAsciiAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A numeric address of the family, as Winsock's parser reads it. A text with
// a NUL byte in it is none (the parser would stop there).
bool IsAddress(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr binary{};  // room for either family
  return InetPtonA(family, std::string(text).c_str(), &binary) == 1;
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

// A read-only stream buffer over text held elsewhere: the parser reads the
// file's bytes in place, so no stream keeps a copy of its own.
class CInPlaceBuffer : public std::streambuf {
 public:
  CInPlaceBuffer(char* data, std::size_t size) { setg(data, data, data + size); }
};

// Zeroes the file's text on every way out of the load.
struct CWipedFileText {
  std::string text;
  CWipedFileText() = default;
  CWipedFileText(const CWipedFileText&) = delete;
  CWipedFileText& operator=(const CWipedFileText&) = delete;
  ~CWipedFileText() { WipeSecret(text); }
};

// Overwrites the text's letters, digits, non-ASCII bytes and the punctuation
// that YAML gives no meaning, keeping its length and its structure.
void Neutralise(std::string& text) {
  static constexpr std::string_view kPlain = ".$()+;<=^_~/";
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || u >= 0x80 || kPlain.find(c) != std::string_view::npos) c = 'x';
  }
}

// Reads the whole file with plain reads (no stream buffer of the library's
// holds it). The storage is sized once from the file's size and grown only
// by a copy whose old storage is zeroed, so no copy is left behind.
bool ReadFileText(const std::string& path, std::string& text) {
  CFileReader file(path.c_str());
  if (!file.IsOpen()) return false;
  const std::int64_t size = file.Size();
  text.reserve(size > 0 ? static_cast<std::size_t>(size) + 1 : 4096);
  for (;;) {
    if (text.size() == text.capacity()) {
      std::string bigger;
      bigger.reserve(text.capacity() * 2);
      bigger.assign(text);
      WipeSecret(text);
      text.swap(bigger);
      WipeSecret(bigger);
    }
    const std::size_t used = text.size();
    text.resize(text.capacity());
    const std::int64_t n = file.Read(text.data() + used, text.size() - used);
    text.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) return n == 0;
  }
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

// --- The SSH algorithm settings (kexAlgorithms, hostKeyAlgorithms, ciphers, macs).

constexpr SshMethodKind kMethodKinds[] = {SshMethodKind::Kex, SshMethodKind::HostKey, SshMethodKind::Cipher,
                                          SshMethodKind::Mac};

SshMethodSetting& SettingOf(CConf& record, SshMethodKind kind) {
  return record.methodSettings[static_cast<std::size_t>(kind)];
}
const SshMethodSetting& SettingOf(const CConf& record, SshMethodKind kind) {
  return record.methodSettings[static_cast<std::size_t>(kind)];
}

// "\nKEY: ENTRY, ENTRY" for each setting given.
std::string DumpMethodSettings(const CConf& record) {
  std::string text;
  for (const SshMethodKind kind : kMethodKinds) {
    const SshMethodSetting& setting = SettingOf(record, kind);
    if (!setting.Given()) continue;
    text += fmt::format("\n{}: ", KindInfo(kind).key);
    for (std::size_t i = 0; i < setting.entries.size(); ++i) text += (i == 0 ? "" : ", ") + setting.entries[i];
  }
  return text;
}

// A text ("a,b" or "+a") is one entry; a list, one entry per item.
std::vector<std::string> ReadMethodEntries(const YAML::Node& node) {
  std::vector<std::string> entries;
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) entries.push_back(ReadText(item));
    // An empty list names no algorithm at all: refused, not taken as absent.
    if (entries.empty()) entries.emplace_back();
  } else {
    entries.push_back(ReadText(node));
  }
  return entries;
}

std::string Dump(const CConf& record, const std::string& password) {
  std::string text = fmt::format("server: {}\nport: {}\nuser: {}\npassword: {}\nintervalSec: {}", record.server,
                                 record.port, record.user, password, record.intervalSec);
  if (record.maxOutputMB != CConf::DEFAULT_MAX_OUTPUT_MB) text += fmt::format("\nmaxOutputMB: {}", record.maxOutputMB);
  text += DumpMethodSettings(record);
  return text;
}

}  // namespace

std::string CConf::ToString() const { return Dump(*this, password); }

std::string CConf::ToMaskedString() const { return Dump(*this, password.empty() ? std::string() : "********"); }

bool IsValidHost(const std::string& server) {
  if (IsAddress(AF_INET, server)) return true;
  std::string_view text(server);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (IsAddress(AF_INET6, text)) return true;
  return IsHostName(server);
}

CManager::~CManager() { WipeSecret(plainPassword); }

bool CManager::Load(const std::string& path, CConf& out) {
  errorText.clear();
  foundProblem = false;
  CWipedFileText file;
  try {
    if (!CheckFileExists(path)) {
      if (Collecting()) {
        AddFinding({CFinding::Kind::File, "", path, "", ""});
        return false;
      }
      ReportError(errorText);
      return false;
    }
    // The library's text for a file it cannot read is kept (with the name in
    // UTF-8, as every text of the log).
    if (!ReadFileText(path, file.text)) throw YAML::BadFile(AnsiToUtf8(path));
    CInPlaceBuffer buffer(file.text.data(), file.text.size());
    std::istream stream(&buffer);
    const YAML::Node root = YAML::Load(stream);
    // The parser's own buffers (its read-ahead, its tokens) held the text and
    // are released without being zeroed; parsing a neutralised copy of the
    // same shape at once reuses those blocks and overwrites them. The result
    // is dropped; it may even fail (an alias whose anchor changed).
    Neutralise(file.text);
    try {
      CInPlaceBuffer scrubBuffer(file.text.data(), file.text.size());
      std::istream scrub(&scrubBuffer);
      YAML::Load(scrub);
    } catch (const YAML::Exception&) {
    }
    WipeSecret(file.text);
    CConf loaded{};
    if (!CheckParseValidate(root, loaded)) return false;
    out = loaded;
    return true;
  } catch (const YAML::Exception& e) {
    if (Collecting()) {
      AddFinding({CFinding::Kind::Syntax, "", "", "", Utf8ToAnsi(PlainYamlError(e, file.text))});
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
  for (const SshMethodKind kind : kMethodKinds) {
    const char* key = KindInfo(kind).key;
    if (const YAML::Node value = root[key]; value.IsDefined() && value.IsNull()) {
      if (!Found(SettingInvalid(key), {CFinding::Kind::Empty, key, "", "", ""})) return false;
    }
  }
  if (!checkPassword) return true;
  const YAML::Node plain = root["passwordplain"];
  const YAML::Node password = root["password"];
  if (!plain.IsDefined() && !password.IsDefined()) {
    return Found(SettingInvalid("password"), {CFinding::Kind::Missing, "password", "", "", ""});
  }
  if (plain.IsDefined() && plain.IsNull()) {
    return Found(SettingInvalid("passwordplain"), {CFinding::Kind::Empty, "passwordplain", "", "", ""});
  }
  if (!plain.IsDefined() && password.IsNull()) {
    return Found(SettingInvalid("password"), {CFinding::Kind::Empty, "password", "", "", ""});
  }
  return true;
}

bool CManager::Parse(const YAML::Node& root, CConf& record) {
  ReadValue(root["server"], "server", "text", [&] { record.server = Utf8ToAnsi(ReadText(root["server"])); });
  ReadValue(root["port"], "port", "integer", [&] { record.port = root["port"].as<std::int32_t>(); });
  ReadValue(root["user"], "user", "text", [&] { record.user = Utf8ToAnsi(ReadText(root["user"])); });

  std::string passwordText;
  if (root["password"].IsDefined()) {
    ReadValue(root["password"], "password", "text", [&] { passwordText = Utf8ToAnsi(ReadText(root["password"])); });
  }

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
    if (!Found(SettingInvalid("password"), {CFinding::Kind::Empty, "password", "", "", ""})) return false;
  }

  CPasswordCipher cipher;
  // A check creates nothing: without a key container there is nothing to
  // encrypt or decrypt with, and that is the finding.
  keyContainerUsable = !Collecting() || CheckKeyContainer();
  if (!plainPassword.empty() && keyContainerUsable) {
    std::string encrypted;
    // Going on with an empty password would only show up later as a failed
    // login; the key container's problem is the one to report. With the
    // checks off (the password-reset command) the output is taken as it
    // comes: that command replaces the password and reports its own cipher.
    if (!cipher.Encrypt(plainPassword, encrypted) && checkPassword) {
      const std::string why = GetSystemErrorTextA(cipher.lastError());
      if (!Found(fmt::format("{}\n{}", SettingInvalid("passwordplain"), why),
                 {CFinding::Kind::Password, "passwordplain", "", "", why})) {
        return false;
      }
    }
    passwordText = encrypted;
  }
  record.password = passwordText;
  ReadValue(root["intervalSec"], "intervalSec", "integer",
            [&] { record.intervalSec = ReadInterval(root["intervalSec"]); });
  record.maxOutputMB = CConf::DEFAULT_MAX_OUTPUT_MB;
  if (root["maxOutputMB"].IsDefined()) {
    ReadValue(root["maxOutputMB"], "maxOutputMB", "integer",
              [&] { record.maxOutputMB = ReadInterval(root["maxOutputMB"]); });
  }
  for (const SshMethodKind kind : kMethodKinds) {
    const char* key = KindInfo(kind).key;
    SshMethodSetting& setting = SettingOf(record, kind);
    setting.entries.clear();
    if (const YAML::Node value = root[key]; value.IsDefined() && !value.IsNull()) {
      ReadValue(value, key, "list", [&] { setting.entries = ReadMethodEntries(value); });
    }
  }

  // The stored password stays out of the log: with the key on the same
  // machine it opens the controller as well as the clear one would.
  LogInfo(record.ToMaskedString());
  return true;
}

bool CManager::Validate(CConf& record) {
  const std::size_t serverUnits = ToWide(record.server).size();
  if (serverUnits < 1 || serverUnits > kMaxServerUnits) {
    if (!Found(SettingInvalid("server"), {CFinding::Kind::Length, "server", record.server,
                                          fmt::format("1-{}", kMaxServerUnits), std::to_string(serverUnits)})) {
      return false;
    }
  } else if (!IsValidHost(record.server)) {
    if (!Found(SettingInvalid("server"), {CFinding::Kind::Host, "server", record.server, "", ""})) return false;
  }
  if (static_cast<std::uint32_t>(record.port) > kMaxPort) {
    if (!Found(SettingInvalid("port"),
               {CFinding::Kind::Range, "port", std::to_string(record.port), fmt::format("0-{}", kMaxPort), ""})) {
      return false;
    }
  }
  const std::size_t userUnits = ToWide(record.user).size();
  if (userUnits < 1 || userUnits > kMaxUserUnits) {
    if (!Found(SettingInvalid("user"), {CFinding::Kind::Length, "user", record.user, fmt::format("1-{}", kMaxUserUnits),
                                        std::to_string(userUnits)})) {
      return false;
    }
  }
  if (checkPassword) {
    const std::size_t plainUnits = SecretUnits(plainPassword);
    if ((plainPasswordGiven && plainUnits < 1) || plainUnits > kMaxPlainPasswordUnits) {
      // The clear password itself is never shown, only its length.
      if (!Found(SettingInvalid("passwordplain"),
                 {CFinding::Kind::Length, "passwordplain", "", fmt::format("1-{}", kMaxPlainPasswordUnits),
                  std::to_string(plainUnits)})) {
        return false;
      }
    }
    if (keyContainerUsable) {
      CPasswordCipher cipher;
      std::string clear;
      const bool decrypts = cipher.Decrypt(record.password, clear);
      WipeSecret(clear);
      if (!decrypts) {
        const std::string why = GetSystemErrorTextA(cipher.lastError());
        if (!Found(SettingInvalid("password"), {CFinding::Kind::Password, "password", "", "", why})) return false;
      }
    }
  }
  if (record.intervalSec < kMinIntervalSec || record.intervalSec > kMaxIntervalSec) {
    // A negative value was read as its unsigned negation; it is shown as written.
    const std::string value = static_cast<std::int64_t>(record.intervalSec) < 0
                                  ? std::to_string(static_cast<std::int64_t>(record.intervalSec))
                                  : std::to_string(record.intervalSec);
    if (!Found(SettingInvalid("intervalSec"), {CFinding::Kind::Range, "intervalSec", value,
                                               fmt::format("{}-{}", kMinIntervalSec, kMaxIntervalSec), ""})) {
      return false;
    }
  }
  if (record.maxOutputMB < kMinOutputMB || record.maxOutputMB > kMaxOutputMB) {
    if (!Found(SettingInvalid("maxOutputMB"), {CFinding::Kind::Range, "maxOutputMB", std::to_string(record.maxOutputMB),
                                               fmt::format("{}-{}", kMinOutputMB, kMaxOutputMB), ""})) {
      return false;
    }
  }
  if (!ValidateMethods(record)) return false;
  return !foundProblem;
}

bool CManager::ValidateMethods(CConf& record) {
  for (const SshMethodKind kind : kMethodKinds) {
    const char* key = KindInfo(kind).key;
    const SshMethodSetting& setting = SettingOf(record, kind);
    std::vector<std::string> list;
    bool fixedOrder = false;
    SshMethodProblem problem;
    if (ResolveMethods(kind, setting, list, fixedOrder, problem)) {
      // The built-in list stays implicit: the client offers it by default.
      record.methods.lists[static_cast<std::size_t>(kind)] = setting.Given() ? list : std::vector<std::string>();
      if (kind == SshMethodKind::HostKey) record.methods.hostKeyOrderFixed = fixedOrder;
      continue;
    }
    const std::string written = fmt::format("{}", fmt::join(setting.entries, ", "));
    std::string why;
    CFinding finding{CFinding::Kind::Pattern, key, written, "", ""};
    switch (problem.what) {
      case SshMethodProblem::What::Unknown:
        why = FormatStringMessageA(IDS_SSH_METHOD_UNKNOWN, problem.name, JoinMethods(SupportedMethods(kind)));
        finding = {CFinding::Kind::Choice, key, problem.name,
                   fmt::format("{}", fmt::join(SupportedMethods(kind), ", ")), ""};
        break;
      case SshMethodProblem::What::Mixed:
        why = FormatStringMessageA(IDS_SSH_METHOD_MIXED);
        break;
      case SshMethodProblem::What::NoneLeft:
        why = FormatStringMessageA(IDS_SSH_METHOD_NONE_LEFT);
        break;
      default:
        why = FormatStringMessageA(IDS_SSH_METHOD_EMPTY);
        break;
    }
    if (finding.kind == CFinding::Kind::Pattern) finding.detail = why;
    if (!Found(fmt::format("{}\n{}", SettingInvalid(key), why), std::move(finding))) return false;
  }
  return true;
}

bool CManager::CheckKeyContainer() {
  CKeyContainer container;
  const DWORD rc = AcquireKeyContainer(PASSWORD_CIPHER_CONTAINER, CRYPT_MACHINE_KEYSET, container);
  if (rc == 0) return true;
  Found(SettingInvalid("password"),
        {CFinding::Kind::KeyContainer, "password", ToNarrow(WString(PASSWORD_CIPHER_CONTAINER)), "",
         rc == static_cast<DWORD>(NTE_BAD_KEYSET) ? std::string("missing") : GetSystemErrorTextA(rc)});
  return false;
}

namespace {

// Whether the file a save replaces ends its lines with CR LF (made on
// Windows, as the Windows sample is): the new file keeps them. It may hold
// a password in clear, so its bytes are wiped once looked at.
bool EndsLinesWithCrLf(const std::string& path) {
  std::string old;
  if (ReadFileContentsW(ToWide(path).c_str(), old) != 0) return false;
  const std::size_t lf = old.find('\n');
  const bool crlf = lf != std::string::npos && lf > 0 && old[lf - 1] == '\r';
  WipeSecret(old);
  return crlf;
}

}  // namespace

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
    // As written: a change of the built-in list stays a change.
    for (const SshMethodKind kind : kMethodKinds) {
      const SshMethodSetting& setting = SettingOf(record, kind);
      if (!setting.Given()) continue;
      out << YAML::Key << KindInfo(kind).key << YAML::Value;
      if (setting.entries.size() == 1) {
        out << setting.entries.front();
      } else {
        out << YAML::Flow << setting.entries;
      }
    }
    out << YAML::EndMap;
    if (!out.good()) throw YAML::EmitterException(out.GetLastError());

    // Written whole or not at all: a truncated server.yml would stop the
    // service at its next start.
    // A text file ends with a line end, as editors and "cat" expect.
    std::string text = std::string(out.c_str(), out.size()) + "\n";
    if (EndsLinesWithCrLf(path)) {
      std::string crlf;
      for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      text.swap(crlf);
    }
    if (ReplaceFileContentsW(ToWide(path).c_str(), text, true, 0600) != 0) {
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
