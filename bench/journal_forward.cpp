// The cost of forwarding to the journal for the first poll of a large table:
// the record output writes a 10 000-record table into a fresh event log with
// forwarding off and with the journal on, alternately, in the same run. Shown:
// events per second into the event log, and the time until the journal has
// them all. Needs a journal socket (bench/journal_forward.sh starts a private
// journald).
//
// usage: bench_journal_forward [RECORDS [ROUNDS]]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/record_output.h"
#include "messages/forward.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteRecords(const std::vector<std::string>& records) {
  std::int64_t last = 0;
  const std::vector<std::string_view> views(records.begin(), records.end());
  if (zolt2::WriteRecordEvents(views, "readlog -a", {}, last) != 0) std::fprintf(stderr, "the write failed\n");
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> Table(int count) {
  std::vector<std::string> records;
  records.reserve(count);
  for (int i = count; i > 0; --i) {
    records.push_back(
        fmt::format("Warning,Active,FAN,2024-03-18 10:{:02}:{:02},{},0x80000122,Fan {} speed below the "
                    "threshold,False",
                    (i / 60) % 60, i % 60, i, i % 8));
  }
  return records;
}

struct Run {
  double write = 0;      // the record output's call: what the poll waits for
  double delivered = 0;  // until the forwarder has sent everything
};

Run Once(const std::vector<std::string>& table, forward::Mode journal, int round) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("zolt-bench-journal-{}-{}-{}", getpid(), round, static_cast<int>(journal));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("ZOLT_PLATFORM_ROOT", dir.c_str(), 1);
  forward::Configure({journal, forward::Mode::Off});
  const auto start = Clock::now();
  WriteRecords(table);
  const auto written = Clock::now();
  if (!forward::Flush(std::chrono::minutes(5))) std::fprintf(stderr, "the journal did not take everything\n");
  const auto done = Clock::now();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return {Seconds(written - start), Seconds(done - start)};
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (access(forward::JOURNAL_SOCKET, F_OK) != 0) {
    std::fprintf(stderr, "no journal socket at %s (run bench/journal_forward.sh)\n", forward::JOURNAL_SOCKET);
    return 1;
  }
  const auto table = Table(records);
  const auto before = forward::GetStats();
  std::vector<double> offWrite, onWrite, onDelivered;
  Once(table, forward::Mode::Off, -1);  // warm-up
  for (int round = 0; round < rounds; ++round) {
    offWrite.push_back(Once(table, forward::Mode::Off, round).write);
    const Run on = Once(table, forward::Mode::On, round);
    onWrite.push_back(on.write);
    onDelivered.push_back(on.delivered);
  }
  const auto after = forward::GetStats();
  const double off = Median(offWrite), onW = Median(onWrite), onD = Median(onDelivered);
  std::printf("records per poll:             %d (median of %d rounds)\n", records, rounds);
  std::printf("journal off: write            %8.3f s  %9.0f events/s\n", off, records / off);
  std::printf("journal on:  write            %8.3f s  %9.0f events/s\n", onW, records / onW);
  std::printf("journal on:  all in journal   %8.3f s  %9.0f events/s\n", onD, records / onD);
  std::printf("cost of the journal to the poll (write on / off):          %.3f\n", onW / off);
  std::printf("cost until the journal has all (delivered on / write off): %.3f\n", onD / off);
  std::printf("journal sends: %llu sent, %llu failed, %llu dropped\n",
              static_cast<unsigned long long>(after.journalSent - before.journalSent),
              static_cast<unsigned long long>(after.journalFailed - before.journalFailed),
              static_cast<unsigned long long>(after.dropped - before.dropped));
  return 0;
}
