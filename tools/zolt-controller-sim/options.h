// Command-line settings of the controller stand-in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace sim {

struct Options {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t listenPort = 0;
  std::string hostKeyFile;
  std::string hostKeyType = "ed25519";  // type of the key made when the file is missing: ed25519, ecdsa, rsa
  std::string knownHostsOut;
  std::string knownHostsName;  // host name for the known-hosts line; default: the listen address
  std::string user = "USERID";
  std::string password = "PASSW0RD";
  std::string prompt = "system> ";
  std::string tableFile;
  bool tableRaw = false;                       // print the table file byte for byte instead of with CR LF line ends
  std::int64_t tableRecords = -1;              // generate this many records instead of reading a file
  double tableMegabytes = -1;                  // generate a table of about this size instead of reading a file
  std::map<std::string, std::string> outputs;  // command -> file with its canned output
  // command -> (exit status, text on standard error) of a refused command
  std::map<std::string, std::pair<int, std::string>> refusals;

  // Faults.
  std::int64_t handshakeDelayMs = 0;  // -1: never complete the handshake
  std::int64_t bannerLines = 0;       // lines sent before the version line; -1: without end, as fast as taken
  bool refuseLogin = false;
  std::size_t chunkSize = 0;  // 0: output in one piece
  std::int64_t chunkPauseMs = 0;
  int exitStatusOfExit = 0;
  std::string exitSignal;  // end every command with this signal instead of an exit status
  bool neverClose = false;
  std::int64_t resetAfter = -1;  // drop the connection (TCP reset) once a command sent this many bytes
  std::int64_t stallAfter = -1;  // send nothing more of a command's output after this many bytes
  std::string stderrText;        // every command also writes this on standard error
  int commandExitStatus = 0;     // exit status of every command but "exit" that would end with 0
};

// Parses the arguments; on a mistake prints it with the usage to stderr and
// returns nothing.
std::optional<Options> ParseOptions(int argc, char** argv);

}  // namespace sim
