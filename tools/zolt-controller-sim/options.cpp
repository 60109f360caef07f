// Parsing of the stand-in's command line.
#include "options.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace sim {
namespace {

const char* const USAGE =
    "usage: zolt-controller-sim [options]   (--help, --version)\n"
    "  --listen ADDR:PORT       loopback address to listen on (port 0: a free port;\n"
    "                           IPv6 as [::1]:PORT); the address and port taken are\n"
    "                           printed as the first line on standard output\n"
    "  --host-key FILE          host key (OpenSSH private key file; made when missing)\n"
    "  --host-key-type TYPE     type of the key made: ed25519 (default), ecdsa (P-256), rsa\n"
    "  --known-hosts-out FILE   write the known-hosts line of the host key there\n"
    "  --known-hosts-name NAME  host name for that line (default: the listen address)\n"
    "  --user NAME, --password TEXT   the one account (default USERID / PASSW0RD)\n"
    "  --prompt TEXT            printed by \"exit\" (default \"system> \")\n"
    "  --table FILE             printed by \"readlog -a\", read afresh on every run,\n"
    "                           every line ending in CR LF\n"
    "  --table-raw              print the table file exactly as it is\n"
    "  --table-records N        print a generated table of N records instead\n"
    "  --table-megabytes N      print a generated table of about N MB instead\n"
    "  --output COMMAND=FILE    canned output of another command (repeatable)\n"
    "  --refuse COMMAND=N:TEXT  answer COMMAND with TEXT on standard error, nothing\n"
    "                           on standard output and exit status N (repeatable)\n"
    "faults:\n"
    "  --handshake-delay MS     wait before the handshake; \"never\" never completes it\n"
    "  --banner-lines N         send N lines before the SSH version line; \"endless\"\n"
    "                           sends them without end, as fast as they are taken\n"
    "  --refuse-login           deny every login\n"
    "  --chunk-size BYTES --chunk-pause MS   send output in pieces with pauses\n"
    "  --exit-status N          exit status of \"exit\" (default 0)\n"
    "  --exit-signal NAME       end every command with this signal (e.g. KILL)\n"
    "  --never-close            never close a command's channel\n"
    "  --reset-after BYTES      drop the connection (TCP reset) once a command's\n"
    "                           output reached BYTES\n"
    "  --stall-after BYTES      stop sending a command's output after BYTES, keep the\n"
    "                           connection open\n"
    "  --stderr TEXT            every command also writes TEXT on standard error\n"
    "  --command-exit-status N  every command but \"exit\" ends with status N\n"
    "                           (with --stderr: a failing command that says why)\n"
    "  huge output: --table-megabytes N; slow output: --chunk-size/--chunk-pause\n"
    "Logins tried and commands run are recorded on standard error. SIGTERM or\n"
    "SIGINT stops the stand-in.\n";

// Accepts the text only if all of it is one decimal number that fits: "12x" leaves end on the x
// and is refused. The copy provides the terminating null that strtoll needs. On failure value is
// left as it was.
bool ParseInt(std::string_view text, std::int64_t& value) {
  std::string s(text);
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so an older error
  // would otherwise refuse a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // Empty text needs its own test, because end would then point at the terminating null just as
  // after a complete number.
  if (s.empty() || *end != '\0' || errno != 0) return false;
  value = v;
  return true;
}

// Splits ADDR:PORT and changes the options only once both parts have passed. The address is not
// examined here; Listen in main.cpp turns away whatever is not a numeric loopback address.
bool ParseListen(std::string_view text, Options& o) {
  std::string address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:2222" the bracket is found at 4, so the address is the 3 characters from 1 and
    // the port starts at 6. A missing ":PORT" after the bracket is refused.
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    address = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    address = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  std::int64_t p = 0;
  if (!ParseInt(port, p) || p < 0 || p > 65535) return false;
  o.listenAddress = address;
  o.listenPort = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  // Returns the empty optional so that each mistake can be reported and returned in one statement;
  // main then exits with status 2.
  auto fail = [](const std::string& why) -> std::optional<Options> {
    std::fprintf(stderr, "zolt-controller-sim: %s\n%s", why.c_str(), USAGE);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Help and version end the process on the spot, so they work without the required host key,
    // but a mistake further left is reported first.
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::printf("zolt-controller-sim %s\n", ZOLT_VERSION);
      std::exit(0);
    }
    // Switches without a value.
    if (a == "--table-raw") {
      o.tableRaw = true;
      continue;
    }
    if (a == "--refuse-login") {
      o.refuseLogin = true;
      continue;
    }
    if (a == "--never-close") {
      o.neverClose = true;
      continue;
    }
    // From here on the next argument is taken as the value whatever it looks like, even if it
    // begins with dashes. An unknown option in last place is therefore reported as missing its
    // value.
    if (i + 1 >= argc) return fail("missing value after " + std::string(a));
    std::string v = argv[++i];
    std::int64_t n = 0;
    if (a == "--listen") {
      if (!ParseListen(v, o)) return fail("bad --listen value: " + v);
    } else if (a == "--host-key") {
      o.hostKeyFile = v;
    } else if (a == "--host-key-type") {
      if (v != "ed25519" && v != "ecdsa" && v != "rsa") {
        return fail("bad --host-key-type value (ed25519, ecdsa or rsa): " + v);
      }
      o.hostKeyType = v;
    } else if (a == "--known-hosts-out") {
      o.knownHostsOut = v;
    } else if (a == "--known-hosts-name") {
      o.knownHostsName = v;
    } else if (a == "--user") {
      o.user = v;
    } else if (a == "--password") {
      o.password = v;
    } else if (a == "--prompt") {
      o.prompt = v;
    } else if (a == "--table") {
      o.tableFile = v;
    } else if (a == "--table-records") {
      // Negative counts are refused because -1 in the options means that no table size was given.
      if (!ParseInt(v, n) || n < 0) return fail("bad --table-records value: " + v);
      o.tableRecords = n;
    } else if (a == "--table-megabytes") {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || d < 0) return fail("bad --table-megabytes value: " + v);
      o.tableMegabytes = d;
    } else if (a == "--output") {
      // The first equals sign separates the two, so the file name may contain more of them but the
      // command may not. Repeating a command replaces its earlier file.
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return fail("bad --output value (COMMAND=FILE): " + v);
      o.outputs[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--refuse") {
      const auto eq = v.find('=');
      // The colon is searched from the equals sign on, so the command may contain colons.
      // "clearlog=3:denied: busy" has them at 8 and 10, which gives status 3 and the text "denied:
      // busy".
      const auto colon = eq == std::string::npos ? std::string::npos : v.find(':', eq);
      std::int64_t status = 0;
      if (eq == std::string::npos || eq == 0 || colon == std::string::npos ||
          !ParseInt(std::string_view(v).substr(eq + 1, colon - eq - 1), status)) {
        return fail("bad --refuse value (COMMAND=N:TEXT): " + v);
      }
      o.refusals[v.substr(0, eq)] = {static_cast<int>(status), v.substr(colon + 1)};
    } else if (a == "--handshake-delay") {
      if (v == "never") {
        // The negative value is reachable only through the word; main then holds the connection
        // instead of starting a session.
        o.handshakeDelayMs = -1;
      } else if (!ParseInt(v, n) || n < 0) {
        return fail("bad --handshake-delay value: " + v);
      } else {
        o.handshakeDelayMs = n;
      }
    } else if (a == "--banner-lines") {
      if (v == "endless") {
        o.bannerLines = -1;
      } else if (!ParseInt(v, n) || n < 0) {
        return fail("bad --banner-lines value: " + v);
      } else {
        o.bannerLines = n;
      }
    } else if (a == "--chunk-size") {
      if (!ParseInt(v, n) || n < 0) return fail("bad --chunk-size value: " + v);
      o.chunkSize = static_cast<std::size_t>(n);
    } else if (a == "--chunk-pause") {
      if (!ParseInt(v, n) || n < 0) return fail("bad --chunk-pause value: " + v);
      o.chunkPauseMs = n;
    } else if (a == "--exit-status") {
      if (!ParseInt(v, n)) return fail("bad --exit-status value: " + v);
      o.exitStatusOfExit = static_cast<int>(n);
    } else if (a == "--reset-after") {
      // Zero is a valid limit and cuts the output before its first byte, unlike the default of -1,
      // which switches the fault off. The same goes for the stall below.
      if (!ParseInt(v, n) || n < 0) return fail("bad --reset-after value: " + v);
      o.resetAfter = n;
    } else if (a == "--stall-after") {
      if (!ParseInt(v, n) || n < 0) return fail("bad --stall-after value: " + v);
      o.stallAfter = n;
    } else if (a == "--stderr") {
      o.stderrText = v;
    } else if (a == "--command-exit-status") {
      if (!ParseInt(v, n)) return fail("bad --command-exit-status value: " + v);
      o.commandExitStatus = static_cast<int>(n);
    } else if (a == "--exit-signal") {
      o.exitSignal = v;
    } else {
      return fail("unknown option " + std::string(a));
    }
  }
  // Tested after the loop so that the options can come in any order; an empty value counts as
  // missing too.
  if (o.hostKeyFile.empty()) return fail("--host-key FILE is required");
  return o;
}

}  // namespace sim
