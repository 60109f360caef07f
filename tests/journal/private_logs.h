// A private journald and a private rsyslogd for the forwarding tests. The test
// program moves itself into a mount namespace of its own before any test runs
// (no other thread exists yet), so the mounts below hide the machine's
// /run/systemd, /run/log and /dev/log from this process and its children only,
// and vanish with it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace journal_test {

namespace fs = std::filesystem;

// Set by the program's start: why the namespace could not be made (empty: it was).
std::string& NamespaceProblem();

// Removes what earlier journals left in the private /run/systemd and
// /run/log (their sockets and files), so that each test starts with none.
void ForgetSystemLogs();

// Waits for a condition, polling, until the deadline; true when it held.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A started program, ended (TERM, then KILL) and reaped when the object goes.
class CChild {
 public:
  CChild() = default;
  explicit CChild(const std::vector<std::string>& argv);
  ~CChild() { Stop(); }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;
  CChild(CChild&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  CChild& operator=(CChild&& other) noexcept {
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
    return *this;
  }

  bool Running() const { return pid_ > 0; }
  void Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }
  void Kill(int signal);  // and reap
  void Stop() { Kill(SIGTERM); }

 private:
  pid_t pid_ = -1;
};

// One journal entry as `journalctl -o json` prints it (text fields only).
using Entry = std::map<std::string, std::string>;

// Parses the lines of `journalctl -o json`.
std::vector<Entry> ParseJsonLines(const std::string& text);

// Runs a program and returns its standard output.
std::string Capture(const std::vector<std::string>& argv);

// A private tmpfs on /run/log and a temporary directory on /run/systemd.
// Start() runs journald there; Entries() reads what it stored.
class CPrivateJournal {
 public:
  explicit CPrivateJournal(const fs::path& dir);
  ~CPrivateJournal();

  bool Start();
  void Kill() { journald_.Kill(SIGKILL); }
  void Signal(int signal) const { journald_.Signal(signal); }
  // The entries of our source, optionally matching more journalctl matches
  // (e.g. "ZOLT_CTL_SOURCE=FAN").
  std::vector<Entry> Entries(const std::vector<std::string>& matches = {}) const;
  // Waits until there are at least count entries of our source.
  std::vector<Entry> WaitForEntries(std::size_t count, const std::vector<std::string>& matches = {}) const;

  bool mounted = false;

 private:
  fs::path dir_;
  CChild journald_;
};

// rsyslogd listening on a private socket that is bound over /dev/log (on a
// private /dev), writing "facility.severity tag message" lines to a file.
class CPrivateSyslog {
 public:
  explicit CPrivateSyslog(const fs::path& dir);
  ~CPrivateSyslog();

  bool Start();
  std::vector<std::string> Lines() const;
  std::vector<std::string> WaitForLines(std::size_t count) const;

  bool mounted = false;

 private:
  fs::path dir_;
  CChild rsyslogd_;
};

}  // namespace journal_test
