// What the two SSH poll benchmarks (the floor and our client) share: their
// common options and the process's CPU clock. Header-only, so that the floor
// still links nothing of the project.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace bench {

struct PollOptions {
  std::string host = "127.0.0.1";
  std::string user = "admin";
  std::string password = "secret";
  int port = 0;
  int polls = 10;
};

// Reads "--name value" pairs: --host, --port, --user, --password and --polls
// into options, any other name through extra (which returns false for a name
// it does not know). False for an unknown name, and when a port or a count of
// polls is missing or not positive.
inline bool ParsePollOptions(int argc, char** argv, PollOptions& options,
                             const std::function<bool(const std::string&, const std::string&)>& extra = {}) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--password") {
      options.password = value;
    } else if (name == "--polls") {
      options.polls = std::atoi(value.c_str());
    } else if (!extra || !extra(name, value)) {
      return false;
    }
  }
  return options.port > 0 && options.polls > 0;
}

// User and system CPU time of the process so far, milliseconds.
inline double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The process's peak resident memory so far, kB (what the service's figure
// is read as too: VmHWM).
inline long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace bench
