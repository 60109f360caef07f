// zolt-check: the administrator's check of an installation and the dry run
// of the next poll. The pieces: the report (text or JSON, English or
// Japanese, control characters escaped), the settings check, the dry run and
// the status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "conf/manager_template.h"
#include "conf/persistent_data.h"
#include "conf/server_conf.h"

namespace check {

constexpr int EXIT_OK = 0;
constexpr int EXIT_SETTINGS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CONNECT = 3;
constexpr int EXIT_COMMAND = 4;

// Whether the user interface language is Japanese; picks one of two texts.
bool Japanese();
inline const char* Tr(const char* english, const char* japanese) { return Japanese() ? japanese : english; }

// What the program prints: text lines in the user's language with every
// control character escaped, or one JSON object per line.
class CReport {
 public:
  explicit CReport(bool json) : json_(json) {}
  bool Json() const { return json_; }

  // A text line (UTF-8; escaped here; a no-op in JSON mode).
  void Line(const std::string& utf8, int indent = 0) const;
  // A JSON object (members already escaped; a no-op in text mode).
  void Object(const std::string& members) const;

 private:
  bool json_;
};

// JSON member helpers: "name":"text" (UTF-8) and "name":number.
std::string JsonMember(const char* name, const std::string& utf8);
std::string JsonMember(const char* name, std::int64_t number);
std::string JsonNull(const char* name);

// The finding's text in the user's language, e.g.
// "intervalSec: 2 is out of range 5-31536000" (UTF-8).
std::string FindingText(const conf::CFinding& finding);
// Prints one finding of a file (with its entry's heading in text mode).
void PrintFinding(const CReport& report, const std::string& file, const conf::CFinding& finding,
                  const std::string& entryCommand);

// The settings as the service reads them, and how the check of each went.
struct CSettings {
  conf::Server::CConf server;
  std::vector<conf::Command::CConf> commands;
  conf::Command::PersistentDataMap state;
  bool serverOk = false;
  bool commandsOk = false;
  std::size_t problems = 0;
};

// Checks log.yml, server.yml, command.yml, the state file and the
// known_hosts entry, printing file by file; writes nothing.
CSettings CheckSettings(const CReport& report);

// Connects, logs in once, runs the commands and shows what the next poll
// would do with each record; writes nothing. Returns an exit code.
int DryRun(const CReport& report, const CSettings& settings);

// The service's state in words (or JSON): last and next poll, last failure,
// whether it runs. Returns an exit code.
int Status(const CReport& report);

}  // namespace check
