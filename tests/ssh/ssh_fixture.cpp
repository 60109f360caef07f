#include "ssh_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/net/winsock.h"

extern char** environ;

namespace sshtest {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

namespace {

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& args, const fs::path& workDir, std::chrono::milliseconds timeout) {
  static int counter = 0;
  const fs::path out = workDir / ("run" + std::to_string(++counter) + ".out");
  const fs::path err = workDir / ("run" + std::to_string(counter) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv = Argv(args);
  pid_t pid = -1;
  RunResult r;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "cannot start " + args[0];
    return r;
  }
  r.exitCode = WaitExit(pid, timeout);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

Sim::Sim(const fs::path& dir, const std::vector<std::string>& extraArgs, const std::string& listen,
         const std::string& hostKeyName) {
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

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv = Argv(args);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    return;
  }
  // The first line on standard output is ADDR:PORT.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  const auto colon = line.rfind(':');
  if (line.find('\n') != std::string::npos && colon != std::string::npos) {
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
}

Sim::~Sim() { Stop(); }

bool Sim::WaitForRecord(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Record().find(text) != std::string::npos; }, timeout);
}

void Sim::Pause() const {
  if (pid_ >= 0) kill(pid_, SIGSTOP);
}

void Sim::Resume() const {
  if (pid_ >= 0) kill(pid_, SIGCONT);
}

int Sim::Stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused stand-in acts on the SIGTERM only once continued
  const int status = WaitExit(pid_, 10s);
  pid_ = -1;
  return status;
}

void SshTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "zolt-ssh-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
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
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SshTest::LogText() const {
  FlushLog();
  return ReadFile(dir_ / "diag.txt");
}

std::unique_ptr<ssh::CClient> SshTest::MakeClient(const fs::path& knownHosts, std::int32_t retryLimit,
                                                  std::uint64_t retryInterval) const {
  return std::make_unique<ssh::CClient>(Utf8ToWide(knownHosts.string()), retryLimit, retryInterval);
}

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
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace sshtest
