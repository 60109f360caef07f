#include "conf/ssh_methods.h"

#include <algorithm>

namespace conf {

namespace {

const std::array<SshMethodKindInfo, SSH_METHOD_KINDS> kKinds = {{
    {"kexAlgorithms", "key exchange algorithm"},
    {"hostKeyAlgorithms", "host key algorithm"},
    {"ciphers", "cipher"},
    {"macs", "MAC"},
}};

// Modern first; the SHA-1 and CBC methods of old controllers last, so that a
// controller that speaks both never gets the old one.
const std::array<std::vector<std::string>, SSH_METHOD_KINDS> kSupported = {{
    {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
     "ecdh-sha2-nistp521", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group16-sha512",
     "diffie-hellman-group18-sha512", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
     "diffie-hellman-group1-sha1"},
    {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
     "ssh-rsa"},
    {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-cbc",
     "aes192-cbc", "aes128-cbc"},
    {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"},
}};

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

const SshMethodKindInfo& KindInfo(SshMethodKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

const std::vector<std::string>& SupportedMethods(SshMethodKind kind) {
  return kSupported[static_cast<std::size_t>(kind)];
}

std::vector<std::string> SplitMethods(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    names.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return names;
    start = comma + 1;
  }
}

std::string JoinMethods(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

bool ResolveMethods(SshMethodKind kind, const SshMethodSetting& setting, std::vector<std::string>& out,
                    bool& fixedOrder, SshMethodProblem& problem) {
  const std::vector<std::string>& supported = SupportedMethods(kind);
  problem = {};
  fixedOrder = false;
  if (!setting.Given()) {
    out = supported;
    return true;
  }
  auto fail = [&](SshMethodProblem::What what, std::string name) {
    problem = {what, std::move(name)};
    return false;
  };
  bool plain = false;
  bool changing = false;
  std::vector<std::string> list = supported;
  std::vector<std::string> given;
  for (const std::string& entry : setting.entries) {
    const char op = entry.empty() ? '\0' : entry.front();
    const bool changes = op == '+' || op == '-' || op == '^';
    (changes ? changing : plain) = true;
    if (plain && changing) return fail(SshMethodProblem::What::Mixed, entry);
    const std::vector<std::string> names = SplitMethods(changes ? std::string_view(entry).substr(1) : entry);
    for (const std::string& name : names) {
      if (name.empty()) return fail(SshMethodProblem::What::Empty, entry);
      if (!Has(supported, name)) return fail(SshMethodProblem::What::Unknown, name);
    }
    if (!changes) {
      for (const auto& name : names) {
        if (!Has(given, name)) given.push_back(name);
      }
    } else if (op == '+') {
      for (const auto& name : names) {
        if (!Has(list, name)) list.push_back(name);
      }
    } else if (op == '-') {
      std::erase_if(list, [&](const std::string& n) { return Has(names, n); });
    } else {
      std::erase_if(list, [&](const std::string& n) { return Has(names, n); });
      std::vector<std::string> first;
      for (const auto& name : names) {
        if (!Has(first, name)) first.push_back(name);
      }
      list.insert(list.begin(), first.begin(), first.end());
    }
  }
  if (plain) list = std::move(given);
  if (list.empty()) return fail(SshMethodProblem::What::NoneLeft, "");
  out = std::move(list);
  fixedOrder = plain;
  return true;
}

}  // namespace conf
