// Whole polls against a controller: connect, log in, "exit", "readlog -a",
// shut down; timed per poll, with the rate of the table read. Driven by
// bench/ssh_poll.sh, which starts the controller stand-in and compares with
// the OpenSSH client.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/net/winsock.h"
#include "ssh/client.h"
#include "ssh/client_exec.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_ssh_poll --port PORT --known-hosts FILE [--host H] [--user U] [--password P]\n"
               "                      [--polls N] [--log BASEPATH] [--label TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", user = "admin", password = "secret", knownHosts, log, label = "ours";
  int port = 0, polls = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--host") {
      host = v;
    } else if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--known-hosts") {
      knownHosts = v;
    } else if (a == "--user") {
      user = v;
    } else if (a == "--password") {
      password = v;
    } else if (a == "--polls") {
      polls = std::atoi(v.c_str());
    } else if (a == "--log") {
      log = v;
    } else if (a == "--label") {
      label = v;
    } else {
      return Usage();
    }
  }
  if (port <= 0 || knownHosts.empty() || polls <= 0) return Usage();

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
