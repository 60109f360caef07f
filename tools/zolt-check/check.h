// zolt-check: the administrator's check of an installation and the dry run
// of the next poll. The pieces: the report (text or JSON, English or
// Japanese, control characters escaped), the settings check, the dry run and
// the status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  // A JSON object (members already escaped; a no-op in text mode). The dry
  // run's objects also mark the end of its steps (see BeginDryRun).
  void Object(const std::string& members) const;
  // A line that has no object of its own: its text, or in JSON mode
  // {"type":TYPE, members..., "message":TEXT}.
  void Note(const char* type, const std::string& members, const std::string& utf8, int indent = 0) const;

  // The dry run's steps, in order: connecting to where, logging in as user,
  // then each command. Each step reached is told on standard error when
  // progress is set (an interactive run), and the step under way is what a
  // time limit names.
  void BeginDryRun(const std::string& where, const std::string& user, const std::vector<std::string>& commands,
                   bool progress) const;
  // The time limit has passed: says so with the step under way and ends the
  // process with EXIT_CONNECT (connection and login) or EXIT_COMMAND. Output
  // of the run stops at a whole line.
  [[noreturn]] void TimedOut(int seconds, void (*cleanup)()) const;

 private:
  void StepDone(const std::string& members) const;  // with lock_ held
  void ShowStep() const;                            // with lock_ held

  bool json_;
  mutable std::mutex lock_;
  // The dry run's plan and where it is: 0 connect, 1 login, 2 + i command i.
  mutable std::string where_;
  mutable std::string user_;
  mutable std::vector<std::string> commands_;
  mutable bool progress_ = false;
  mutable bool running_ = false;
  mutable std::size_t step_ = 0;
};

// JSON member helpers: "name":"text" (UTF-8) and "name":number.
std::string JsonMember(const char* name, const std::string& utf8);
std::string JsonMember(const char* name, std::int64_t number);
std::string JsonNull(const char* name);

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
  // For a password given in clear without a key container yet (the service
  // makes one at its first start): a temporary one that the dry run
  // encrypts and decrypts with, removed with the settings.
  std::shared_ptr<void> scratchKeys;
  // The password is given in clear and no key container exists yet, nor
  // could a temporary one be made (Windows): no dry run.
  bool noKeys = false;
};

// Removes the temporary key container, if one was made (for an end of the
// process that skips the destructors).
void RemoveScratchKeys();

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
