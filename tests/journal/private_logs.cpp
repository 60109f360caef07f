// The private namespace, journald and rsyslogd of the forwarding tests.
#include "tests/journal/private_logs.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace journal_test {

namespace {

constexpr const char* JOURNALD = "/lib/systemd/systemd-journald";
// Used both as the SYSLOG_IDENTIFIER match for journalctl and as the text looked for in rsyslogd's
// output, so a change here affects both readers.
constexpr const char* OUR_SOURCE = "ZOLTEventloggerV1";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The namespace, made before the first test: a private /dev without a syslog
// socket, an empty /run/systemd and a tmpfs on /run/log, so that no test can
// reach the machine's own journal or syslog.
class CNamespace : public ::testing::Environment {
 public:
  // A step that fails leaves its reason in NamespaceProblem() and ends the setup. Both Start()
  // methods and ForgetSystemLogs() then do nothing, which keeps them off the machine's real
  // directories.
  void SetUp() override {
    std::string& problem = NamespaceProblem();
    if (unshare(CLONE_NEWNS) != 0) {
      problem = Errno("unshare(CLONE_NEWNS)");
      return;
    }
    // A new namespace can still share mount events with its parent, so without this recursive
    // switch to private the mounts below could spread to the machine.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem = Errno("making / private");
      return;
    }
    // mkdtemp writes the final name over the X's in place, so it needs a mutable string. dir_ is
    // set only after it succeeds.
    std::string pattern = (fs::temp_directory_path() / "zolt-journal-ns-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      problem = Errno("mkdtemp");
      return;
    }
    dir_ = pattern;
    const fs::path dev = dir_ / "dev";
    const fs::path runSystemd = dir_ / "run-systemd";
    fs::create_directories(dev);
    fs::create_directories(runSystemd);
    if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      problem = Errno("tmpfs for /dev");
      return;
    }
    // The nodes are bound from the machine's /dev, so this has to come before the private one is
    // moved over it. A bind mount of a file needs an existing file as its target, hence the empty
    // ones.
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
      const fs::path target = dev / node;
      std::ofstream(target).close();
      const std::string source = std::string("/dev/") + node;
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        problem = Errno("binding " + source);
        return;
      }
    }
    fs::create_directories(dev / "shm");
    fs::create_directories(dev / "pts");
    // The move carries the tmpfs along with the device binds already mounted on it.
    if (mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
      problem = Errno("moving the private /dev");
      return;
    }
    fs::create_directories("/run/systemd");
    fs::create_directories("/run/log");
    if (mount(runSystemd.c_str(), "/run/systemd", nullptr, MS_BIND, nullptr) != 0) {
      problem = Errno("binding /run/systemd");
      return;
    }
    if (mount("tmpfs", "/run/log", "tmpfs", 0, "mode=0755") != 0) {
      problem = Errno("tmpfs for /run/log");
      return;
    }
    if (access(JOURNALD, X_OK) != 0) problem = std::string(JOURNALD) + " is not installed";
  }

  void TearDown() override {
    // The mounts end with the process; the directory under them is ours.
    umount2("/run/systemd", MNT_DETACH);
    std::error_code ec;
    // With an empty dir_ the path would be relative to the working directory, hence the test.
    if (!dir_.empty()) fs::remove_all(dir_ / "run-systemd", ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// The variable exists only so that the registration runs during static initialization, before the
// tests are started. GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new CNamespace);

// The text of a JSON string starting at text[i] (at the quote); i ends after it.
std::string ReadJsonString(const std::string& text, std::size_t& i) {
  std::string out;
  ++i;
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = text[i++];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        unsigned code = std::stoul(text.substr(i, 4), nullptr, 16);
        i += 4;
        // Encodes the code as UTF-8 in one, two or three bytes. For example 00e9 gives C3 A9, and
        // 20ac gives E2 82 AC.
        if (code < 0x80) {
          out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (code >> 6)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (code >> 12)));
          out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        break;
      }
      default:
        out.push_back(e);
    }
  }
  ++i;
  return out;
}

// A JSON array of byte values (how journalctl shows binary fields) as text.
std::string ReadJsonBytes(const std::string& text, std::size_t& i) {
  std::string out;
  ++i;
  while (i < text.size() && text[i] != ']') {
    // stoi reads one whole number and reports its length in used, so [72,105] becomes "Hi". Commas
    // and spaces are skipped by the other branch.
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      std::size_t used = 0;
      out.push_back(static_cast<char>(std::stoi(text.substr(i), &used)));
      i += used;
    } else {
      ++i;
    }
  }
  ++i;
  return out;
}

}  // namespace

// A static inside the function is built on first use, so it is ready whatever the order in which
// static objects are initialized.
std::string& NamespaceProblem() {
  static std::string problem;
  return problem;
}

// The parent returns right after the fork, without knowing whether the program could be run.
// Callers wait for a sign of life such as a socket. If fork fails, pid_ is -1 and the object acts
// as one never started.
CChild::CChild(const std::vector<std::string>& argv) {
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Standard error is left alone, so the child's complaints still show in the test output.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    execv(args[0], args.data());
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // program.
    _exit(127);
  }
}

void CChild::Kill(int signal) {
  // Also keeps kill() from getting -1, which would signal every process we may signal.
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid gives 0 only while the child still runs; its pid or an error ends the loop. After ten
  // seconds SIGKILL follows, with a blocking wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the number can be given to another process, so it is forgotten and a second
  // Stop() does nothing.
  pid_ = -1;
}

std::vector<Entry> ParseJsonLines(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    Entry entry;
    std::size_t i = 1;
    while (i < line.size()) {
      while (i < line.size() && line[i] != '"' && line[i] != '}') ++i;
      if (i >= line.size() || line[i] == '}') break;
      std::string key = ReadJsonString(line, i);
      while (i < line.size() && (line[i] == ':' || line[i] == ' ')) ++i;
      std::string value;
      // A quote starts text and a bracket starts a byte array. Anything else, such as a number or
      // null, is kept as written.
      if (line[i] == '"') {
        value = ReadJsonString(line, i);
      } else if (line[i] == '[') {
        value = ReadJsonBytes(line, i);
      } else {
        while (i < line.size() && line[i] != ',' && line[i] != '}') value.push_back(line[i++]);
      }
      entry[key] = value;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string Capture(const std::vector<std::string>& argv) {
  std::string command;
  // The single quotes keep the shell from splitting or expanding an argument, so an argument must
  // not contain one itself.
  for (const auto& a : argv) command += "'" + a + "' ";
  command += "2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

void ForgetSystemLogs() {
  if (!NamespaceProblem().empty()) return;
  std::error_code ec;
  for (const char* path : {"/run/systemd", "/run/log"}) {
    // Only the contents go: the two directories are mount points and must stay.
    for (const auto& item : fs::directory_iterator(path, ec)) fs::remove_all(item.path(), ec);
  }
}

CPrivateJournal::CPrivateJournal(const fs::path& dir) : dir_(dir) { mounted = NamespaceProblem().empty(); }

CPrivateJournal::~CPrivateJournal() { journald_.Stop(); }

bool CPrivateJournal::Start() {
  if (!mounted) return false;
  // What is left of a killed one must not pass for the new one's socket.
  std::error_code ec;
  fs::remove("/run/systemd/journal/socket", ec);
  // The new process is forked before the assignment stops an old one, so kill a running journald
  // before calling this again.
  journald_ = CChild({JOURNALD});
  return WaitFor([] { return access("/run/systemd/journal/socket", F_OK) == 0; });
}

std::vector<Entry> CPrivateJournal::Entries(const std::vector<std::string>& matches) const {
  // Reads the files directly by directory. Without --all, journalctl prints very large fields as
  // null in JSON.
  std::vector<std::string> argv = {"/usr/bin/journalctl",
                                   "-D",
                                   "/run/log/journal",
                                   "-o",
                                   "json",
                                   "--no-pager",
                                   "--all",
                                   std::string("SYSLOG_IDENTIFIER=") + OUR_SOURCE};
  // Matches on different fields must all hold, so each further field narrows the result.
  argv.insert(argv.end(), matches.begin(), matches.end());
  return ParseJsonLines(Capture(argv));
}

std::vector<Entry> CPrivateJournal::WaitForEntries(std::size_t count, const std::vector<std::string>& matches) const {
  std::vector<Entry> entries;
  // Each poll runs journalctl afresh. On timeout the last, shorter result is returned, so callers
  // should check the size.
  WaitFor([&] {
    entries = Entries(matches);
    return entries.size() >= count;
  });
  return entries;
}

CPrivateSyslog::CPrivateSyslog(const fs::path& dir) : dir_(dir) {
  mounted = NamespaceProblem().empty() && access("/usr/sbin/rsyslogd", X_OK) == 0;
}

CPrivateSyslog::~CPrivateSyslog() {
  rsyslogd_.Stop();
  // The mount has to go first, since a file that serves as a mount point cannot be removed.
  umount2("/dev/log", MNT_DETACH);
  std::error_code ec;
  fs::remove("/dev/log", ec);
}

bool CPrivateSyslog::Start() {
  if (!mounted) return false;
  const fs::path socket = dir_ / "log.sock";
  const fs::path conf = dir_ / "rsyslog.conf";
  // The module's default system socket is turned off so that only ours is read, and an interval of
  // 0 turns off rate limiting, which could drop messages from a burst.
  std::ofstream(conf) << "global(workDirectory=\"" << dir_.string() << "\")\n"
                      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                      << "input(type=\"imuxsock\" Socket=\"" << socket.string() << "\" RateLimit.Interval=\"0\")\n"
                      << "template(name=\"plain\" type=\"string\""
                      << " string=\"%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\\n\")\n"
                      << "*.* action(type=\"omfile\" file=\"" << (dir_ / "out.log").string()
                      << "\" template=\"plain\")\n";
  // -n keeps rsyslogd in the foreground; otherwise it would fork away and the pid held here would
  // be the wrong one.
  rsyslogd_ = CChild({"/usr/sbin/rsyslogd", "-n", "-f", conf.string(), "-i", (dir_ / "rsyslogd.pid").string()});
  if (!WaitFor([&] { return access(socket.c_str(), F_OK) == 0; })) return false;
  // The bind needs an existing file to cover, and the socket must already exist as its source.
  std::ofstream("/dev/log").close();
  return mount(socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

std::vector<std::string> CPrivateSyslog::Lines() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "out.log");
  std::string line;
  while (std::getline(in, line)) {
    // The name may stand anywhere in the line, tag or message. A file not yet written gives an
    // empty list.
    if (line.find(OUR_SOURCE) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> CPrivateSyslog::WaitForLines(std::size_t count) const {
  std::vector<std::string> lines;
  WaitFor([&] {
    lines = Lines();
    return lines.size() >= count;
  });
  return lines;
}

}  // namespace journal_test
