// server.yml: which controller to poll, as which user, with which (encrypted)
// password and how often; its record, and the manager that reads, checks and
// writes it back.
#pragma once

#include <cstdint>
#include <string>

#include "conf/base_conf.h"
#include "conf/manager_template.h"
#include "conf/ssh_methods.h"

namespace conf::Server {

class CConf final : public CBaseConf {
 public:
  std::string server;
  std::int32_t port = 22;
  std::string user;
  // The encrypted password text, never the clear password.
  std::string password;
  std::uint64_t intervalSec = 60;
  // The most output one command may send, in MiB (optional key maxOutputMB,
  // 1 to 4096); a run that sends more fails and its output is not used.
  static constexpr std::uint64_t DEFAULT_MAX_OUTPUT_MB = 64;
  std::uint64_t maxOutputMB = DEFAULT_MAX_OUTPUT_MB;
  // The SSH algorithm settings (optional keys kexAlgorithms,
  // hostKeyAlgorithms, ciphers, macs) as written, and the lists they make.
  std::array<SshMethodSetting, SSH_METHOD_KINDS> methodSettings;
  SshMethodLists methods;

  // "server: ..\nport: ..\nuser: ..\npassword: ..\nintervalSec: .." with the
  // stored (encrypted) password, "\nmaxOutputMB: .." when it is not the
  // default, and each SSH algorithm setting that is given ("\nciphers: a, +b").
  std::string ToString() const override;
  // The same dump with a non-empty password written as "********", for logs
  // and screens.
  std::string ToMaskedString() const;
};

// Whether the text is a dotted IPv4 address, an IPv6 address (optionally in
// square brackets) or a host name by the rules of server.yml.
bool IsValidHost(const std::string& server);

class CManager : public CManagerTemplate<CConf> {
 public:
  using CManagerTemplate<CConf>::Load;

  CManager() = default;
  ~CManager() override;

  // The template's load, but the file's text is read into a buffer of this
  // manager, parsed in place and zeroed once parsed: it may hold the clear
  // passwordplain.
  bool Load(const std::string& path, CConf& out) override;

  bool CheckKeys(const YAML::Node& root) override;
  bool Parse(const YAML::Node& root, CConf& record) override;
  bool Validate(CConf& record) override;
  // To the diagnostic log at error level.
  void ReportError(const std::string& text) override;

  // Writes the record as server.yml (five keys, maxOutputMB when it is not
  // the default, the SSH algorithm settings given, as written; never
  // "passwordplain"). The
  // file is replaced as a whole: a reader sees the old or the new file, never
  // part of one; an existing file keeps its permissions, a new one is readable
  // by its owner only.
  bool Save(const std::string& path, const CConf& record);

  // Whether the password keys and value are checked; the password-reset
  // command turns it off before it loads the file.
  bool checkPassword = true;

  // Whether the last load found the password in clear ("passwordplain"),
  // for which a missing key container is made at the first use.
  bool PasswordGivenInClear() const { return plainPasswordGiven; }

 private:
  // Collect mode: whether the key container exists and opens (a finding
  // when not); the password checks are made only then.
  bool CheckKeyContainer();
  // The SSH algorithm settings: each makes its list or is a finding.
  bool ValidateMethods(CConf& record);

  bool keyContainerUsable = true;
  bool plainPasswordGiven = false;
  // The "passwordplain" value of the last Parse; zeroed before it is released.
  std::string plainPassword;
};

}  // namespace conf::Server
