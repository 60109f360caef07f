// forward.yml: whether events also go to the systemd journal and to syslog;
// its record and the manager that reads and checks it. The file is optional:
// without it both are "auto".
#pragma once

#include <string>

#include "conf/base_conf.h"
#include "conf/manager_template.h"
#include "messages/forward.h"

namespace conf::Forward {

class CConf final : public CBaseConf {
 public:
  forward::Mode journal = forward::Mode::Auto;
  forward::Mode syslog = forward::Mode::Auto;

  forward::Settings ToSettings() const { return forward::Settings{journal, syslog}; }
  // "journal: ..\nsyslog: ..".
  std::string ToString() const override;
};

// "auto", "on" or "off" for a mode.
const char* ModeName(forward::Mode mode);

class CManager : public CManagerTemplate<CConf> {
 public:
  using CManagerTemplate<CConf>::Load;

  // Both keys are optional; any other key is refused, so that a misspelt one
  // is not silently ignored. An empty file keeps the defaults.
  bool CheckKeys(const YAML::Node& root) override;
  bool Parse(const YAML::Node& root, CConf& record) override;
  bool Validate(CConf& record) override;
  // To the diagnostic log at error level.
  void ReportError(const std::string& text) override;
};

}  // namespace conf::Forward
