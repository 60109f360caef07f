#include "ssh_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/net/winsock.h"

namespace sshtest {

Sim::Sim(const fs::path& dir, const std::vector<std::string>& extraArgs, const std::string& listen,
         const std::string& hostKeyName) {
  // Numbers the files across the whole test process, so two Sims in one directory get sim1.* and
  // sim2.* names. The host key name is not numbered: both use the same key file unless told
  // otherwise.
  static int counter = 0;
  const std::string n = std::to_string(++counter);
  knownHosts_ = dir / ("sim" + n + ".known_hosts");
  stderrFile_ = dir / ("sim" + n + ".err");
  std::vector<std::string> args = {std::string(ZOLT_BIN_DIR) + "/zolt-controller-sim",
                                   "--listen",
                                   listen,
                                   "--host-key",
                                   (dir / hostKeyName).string(),
                                   "--known-hosts-out",
                                   knownHosts_.string(),
                                   "--user",
                                   USER,
                                   "--password",
                                   PASSWORD};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());

  try {
    process_ = std::make_unique<testsupport::ChildProcess>(args, stderrFile_);
  } catch (const std::exception&) {
    return;  // not Running()
  }
  // The first line on standard output is ADDR:PORT.
  const auto line = process_->ReadLine(10s);
  const auto colon = line ? line->rfind(':') : std::string::npos;
  if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
}

Sim::~Sim() { Stop(); }

// Each poll rereads the whole record, so text written before the call counts too.
bool Sim::WaitForRecord(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Record().find(text) != std::string::npos; }, timeout);
}

void Sim::Pause() const {
  if (!process_) return;
  kill(process_->Pid(), SIGSTOP);
  // The signal only starts the stop: wait until every thread has stopped.
  int status = 0;
  while (waitpid(process_->Pid(), &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}

void Sim::Resume() const {
  if (process_) kill(process_->Pid(), SIGCONT);
}

int Sim::Stop() {
  // Makes a second call harmless, such as the destructor's after a test stopped the Sim itself.
  if (!process_) return -1;
  Resume();  // a paused stand-in would act on the SIGTERM only once continued
  const int status = process_->Stop(10s);
  process_.reset();
  return status;
}

void SshTest::SetUp() {
  temp_ = std::make_unique<testsupport::TempDir>("zolt-ssh");
  dir_ = temp_->Path();
  // hadRoot_ keeps "was unset" apart from "was set but empty", so TearDown can restore either.
  if (const char* root = std::getenv("ZOLT_PLATFORM_ROOT")) {
    hadRoot_ = true;
    savedRoot_ = root;
  }
  setenv("ZOLT_PLATFORM_ROOT", dir_.c_str(), 1);
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  CreateLogger(Utf8ToWide((dir_ / "diag").string()), 8192, 64 * 1024 * 1024, 0, 0);
}

void SshTest::TearDown() {
  FlushLog();
  DropAllLoggers();
  WSACleanup();
  winsock::ClearResolverOverrides();
  if (hadRoot_) {
    setenv("ZOLT_PLATFORM_ROOT", savedRoot_.c_str(), 1);
  } else {
    unsetenv("ZOLT_PLATFORM_ROOT");
  }
  // The directory goes last, after the loggers writing into it are dropped.
  temp_.reset();
}

std::string SshTest::LogText() const {
  FlushLog();
  return ReadFile(dir_ / "diag.txt");
}

std::unique_ptr<ssh::CClient> SshTest::MakeClient(const fs::path& knownHosts, std::int32_t retryLimit,
                                                  std::uint64_t retryInterval) const {
  return std::make_unique<ssh::CClient>(Utf8ToWide(knownHosts.string()), retryLimit, retryInterval);
}

// EXPECT does not leave the function, so a client comes back even when connecting or logging in
// failed.
std::unique_ptr<ssh::CClient> SshTest::LoggedIn(const Sim& sim) const {
  auto client = MakeClient(sim.KnownHosts());
  EXPECT_TRUE(sim.Running());
  EXPECT_EQ(client->Connect("127.0.0.1", sim.Port()), 0);
  EXPECT_EQ(client->Login(USER, PASSWORD), 0) << client->GetLastErrorText();
  return client;
}

::testing::AssertionResult ContainsInOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in this order): \"" << line << "\"\nin:\n" << text;
    }
    // Continues after the match, so a line listed twice must occur twice.
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Counts without overlap: "aa" in "aaaa" gives 2. The needle must not be empty, or the search
  // would never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace sshtest
