// Whole polls against a controller: connect, log in, "exit", "readlog -a",
// shut down; timed per poll, with the rate of the table read. Driven by
// bench/ssh_poll.sh, which starts the controller stand-in and compares with
// the OpenSSH client.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/poll_options.h"
#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/net/winsock.h"
#include "ssh/client.h"
#include "ssh/client_exec.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::CpuMs;

int Usage() {
  std::fprintf(stderr,
               "usage: bench_ssh_poll --port PORT --known-hosts FILE [--host H] [--user U] [--password P]\n"
               "                      [--polls N] [--log BASEPATH] [--label TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bench::PollOptions options;
  std::string knownHosts, log, label = "ours";
  const bool parsed =
      bench::ParsePollOptions(argc, argv, options, [&](const std::string& name, const std::string& value) {
        if (name == "--known-hosts") {
          knownHosts = value;
        } else if (name == "--log") {
          log = value;
        } else if (name == "--label") {
          label = value;
        } else {
          return false;
        }
        return true;
      });
  if (!parsed || knownHosts.empty()) return Usage();
  const std::string& host = options.host;
  const std::string& user = options.user;
  const std::string& password = options.password;
  const int port = options.port;
  const int polls = options.polls;

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  // The service's log at info level: the SSH layer's trace and debug lines are
  // formed but not written, as in a production poll.
  if (!log.empty()) CreateLogger(Utf8ToWide(log), 8192, 100 * 1024 * 1024, 0, 2);

  std::vector<double> total, readMs;
  const double cpu0 = CpuMs();
  std::size_t bytes = 0;
  for (int i = 0; i < polls; ++i) {
    const auto start = Clock::now();
    ssh::CClient client(Utf8ToWide(knownHosts));
    if (client.Connect(host, static_cast<std::uint16_t>(port)) != 0) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    if (client.Login(user, password) != 0) {
      std::fprintf(stderr, "login failed: %s\n", client.GetLastErrorText().c_str());
      return 1;
    }
    const std::int64_t budget =
        static_cast<std::int64_t>(client.GetRetryLimit()) * static_cast<std::int64_t>(client.GetRetryInterval()) / 1000;
    std::int64_t seconds = 1;
    ssh::CClientExec exit("exit");
    exit.Exec(client.GetSocket(), client.GetSession(), static_cast<std::int32_t>(budget), &seconds);
    exit.CloseChannel();
    ssh::CClientExec readlog("readlog -a");
    // As the service is set up for the benchmark (maxOutputMB: 1024): the
    // largest table measured is past the default limit.
    readlog.SetMaxOutputBytes(std::size_t{1024} * 1024 * 1024);
    const auto readStart = Clock::now();
    readlog.Exec(client.GetSocket(), client.GetSession(), static_cast<std::int32_t>(budget), &seconds);
    readlog.CloseChannel();
    const auto readEnd = Clock::now();
    client.Shutdown();
    total.push_back(Ms(Clock::now() - start));
    readMs.push_back(Ms(readEnd - readStart));
    bytes = readlog.GetOutput().size();
    if (exit.GetOutput().empty() || bytes == 0) {
      std::fprintf(stderr, "empty output\n");
      return 1;
    }
  }
  const double cpuPerPoll = (CpuMs() - cpu0) / polls;
  std::sort(total.begin(), total.end());
  std::sort(readMs.begin(), readMs.end());
  const double medianTotal = total[total.size() / 2];
  const double medianRead = readMs[readMs.size() / 2];
  std::printf(
      "%-8s polls=%d table_bytes=%zu ms_per_poll(median)=%.1f min=%.1f readlog_ms(median)=%.1f MB/s=%.1f"
      " cpu_ms_per_poll=%.1f\n",
      label.c_str(), polls, bytes, medianTotal, total.front(), medianRead,
      medianRead > 0 ? bytes / 1e6 / (medianRead / 1000.0) : 0.0, cpuPerPoll);
  if (!log.empty()) {
    FlushLog();
    DropAllLoggers();
  }
  WSACleanup();
  return 0;
}
