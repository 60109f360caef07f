// Shared pieces of the end-to-end tests (see e2e_fixture.h).
#include "tests/e2e/e2e_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/scm/service_control.h"

namespace e2e {

namespace {

// Runs the built service against a simulated controller and reads back what it did. ControllerSim
// starts the simulator, and Installation writes its address and host key into the service's
// settings, so the simulator has to be up first. The service is started and stopped through
// zolt-sc, and its results are read from the diagnostic log, the service database and the JSON
// lines of zolt-eventlog. ServiceTest joins these parts for each test and cleans up afterwards.
// Waiting is done by polling a condition until it holds or a timeout passes.
const char* const SERVICE_START_LINE = "--- ZOLTEventloggerV1 service start ---";
// WaitForPollAfterLastStart searches the log for these two exact texts, so rewording either one in
// the service makes that wait run into its timeout.
const char* const POLL_END_LINE = "CZOLTEventLoggerService::ServiceWorkerThread Proc End";

}  // namespace

fs::path BinDir() { return fs::path(ZOLT_BIN_DIR); }

fs::path ProgramPath(const std::string& name) { return BinDir() / name; }

// ---------------------------------------------------------------- controller stand-in

ControllerSim::ControllerSim(const fs::path& dir, SimOptions options) : dir_(dir) {
  fs::create_directories(dir_);
  // Writes a table with a title and no records before the process starts, so the file named by
  // --table is there from the beginning.
  if (options.writeTable) WriteTable({});
  // Port 0 leaves the choice of port to the system, so tests need no fixed number; the real one is
  // read from the first output line below.
  std::vector<std::string> argv = {ProgramPath("zolt-controller-sim").string(),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--host-key",
                                   (dir_ / "host_key").string(),
                                   "--known-hosts-out",
                                   KnownHostsFile().string(),
                                   "--user",
                                   options.user,
                                   "--password",
                                   options.password};
  if (options.writeTable) {
    argv.push_back("--table");
    argv.push_back(TableFile().string());
  }
  for (const auto& a : options.extraArgs) argv.push_back(a);
  process_ = std::make_unique<ChildProcess>(argv, dir_ / "sim_record.txt");
  // The first output line names the listening address. Waiting for it means that a constructed
  // object has a usable Host() and Port().
  const auto line = process_->ReadLine(30s);
  if (!line) throw std::runtime_error("the controller stand-in did not start: " + Record());
  const auto colon = line->rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("unexpected first line: " + *line);
  host_ = line->substr(0, colon);
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
}

// Replaces the whole file. The records are written in the order given, without sorting or
// checking, so the caller has to put the newest first.
void ControllerSim::WriteTable(const std::vector<std::string>& recordsNewestFirst) {
  std::string text = std::string(TABLE_TITLE) + "\n";
  for (const auto& r : recordsNewestFirst) text += r + "\n";
  WriteFile(TableFile(), text);
}

std::string ControllerSim::Record() const { return ReadFile(dir_ / "sim_record.txt"); }

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The text must not be
// empty, because the search moves on by its length.
int ControllerSim::CountInRecord(const std::string& text) const {
  const std::string record = Record();
  int n = 0;
  for (std::size_t at = record.find(text); at != std::string::npos; at = record.find(text, at + text.size())) ++n;
  return n;
}

// Sequence 5 gives the event ID 0x00001005: the digits after 0x0000 are the decimal sum 1000 + 5.
// The ID keeps eight digits up to sequence 8999. The message is not quoted, so a comma in it would
// add a column.
std::string RecordLine(int index, const std::string& severity, const std::string& date, int sequence,
                       const std::string& message) {
  return std::to_string(index) + "," + severity + ",Active,System," + date + "," + std::to_string(sequence) +
         ",0x0000" + std::to_string(1000 + sequence) + "," + message + ",False";
}

// ---------------------------------------------------------------- event log

namespace {

// A small reader of the flat JSON objects the viewer prints: strings,
// integers, null and arrays of strings.
class JsonReader {
 public:
  // Keeps a reference to the text, not a copy, so the string must outlive the reader.
  explicit JsonReader(const std::string& text) : s_(text) {}

  // Calls member for each key with the reader placed at the value. The callback must consume
  // exactly that value, because a comma or the closing brace is expected next; returning false
  // ends the parse. Text after the closing brace is not looked at.
  bool Object(const std::function<bool(const std::string& key, JsonReader& r)>& member) {
    Skip();
    if (!Eat('{')) return false;
    Skip();
    if (Eat('}')) return true;
    for (;;) {
      std::string key;
      Skip();
      if (!String(key)) return false;
      Skip();
      if (!Eat(':')) return false;
      Skip();
      if (!member(key, *this)) return false;
      Skip();
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  // Expects the opening quote at the current position and decodes escapes into out. Text that ends
  // before the closing quote gives false, with out holding what was read so far.
  bool String(std::string& out) {
    out.clear();
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
          i_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            unsigned low = static_cast<unsigned>(std::stoul(s_.substr(i_ + 2, 4), nullptr, 16));
            i_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          // An escaped quote, backslash or slash stands for itself, and so does any letter without
          // a case above.
          out.push_back(e);
      }
    }
    return false;
  }

  // Stops at the first character that is not a digit. For 1.5 it yields 1 and leaves the dot, at
  // which Object then fails, so a fraction rejects the line instead of being cut silently.
  bool Integer(std::int64_t& out) {
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == start) return false;
    out = std::stoll(s_.substr(start, i_ - start));
    return true;
  }

  // Accepts strings only. After a comma another string must follow, so ["a",] is refused.
  bool StringArray(std::vector<std::string>& out) {
    out.clear();
    if (!Eat('[')) return false;
    Skip();
    if (Eat(']')) return true;
    for (;;) {
      Skip();
      std::string item;
      if (!String(item)) return false;
      out.push_back(item);
      Skip();
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

  // Any value, ignored.
  bool SkipValue() {
    // Takes the forms this reader knows: a string, an array of strings, null or an integer. A
    // nested object, true or false gives false here, and ParseEventJson then rejects the whole
    // line.
    Skip();
    if (i_ >= s_.size()) return false;
    std::string ignored;
    std::int64_t number = 0;
    std::vector<std::string> items;
    if (s_[i_] == '"') return String(ignored);
    if (s_[i_] == '[') return StringArray(items);
    if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
      return true;
    }
    return Integer(number);
  }

 private:
  // Encodes one code point in one to four bytes, with six bits in each continuation byte. For
  // example, 0xE9 becomes 0xC3 0xA9.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Line breaks need no skipping, because QueryEvents hands over one line at a time.
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Moves on only when the character matches, so a caller can test for one character and then try
  // another at the same place.
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  const std::string& s_;
  // The position is shared by all the methods, including those called from within Object's
  // callback; each continues where the last one stopped.
  std::size_t i_ = 0;
};

// timegm takes the fields as UTC, so the machine's time zone has no influence:
// 1970-01-02T00:00:00Z gives 86400. Text that does not fit the format gives 0, the same value as
// the start of 1970.
std::int64_t ParseUtcTime(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

// Members may come in any order, and a missing one keeps its default from Event, so {} is accepted
// as an event with record 0. A known member of the wrong type rejects the line, while an
// unreadable time only leaves the time at 0.
std::optional<Event> ParseEventJson(const std::string& line) {
  Event e;
  JsonReader reader(line);
  const bool ok = reader.Object([&e](const std::string& key, JsonReader& r) {
    std::int64_t n = 0;
    std::string text;
    if (key == "record") {
      if (!r.Integer(n)) return false;
      e.record = n;
    } else if (key == "time") {
      if (!r.String(text)) return false;
      e.time = ParseUtcTime(text);
    } else if (key == "source") {
      return r.String(e.source);
    } else if (key == "level") {
      return r.String(e.level);
    } else if (key == "type") {
      if (!r.Integer(n)) return false;
      e.type = static_cast<int>(n);
    } else if (key == "event_id") {
      if (!r.Integer(n)) return false;
      e.eventId = static_cast<std::uint32_t>(n);
    } else if (key == "code") {
      if (!r.Integer(n)) return false;
      e.code = static_cast<int>(n);
    } else if (key == "category") {
      if (!r.Integer(n)) return false;
      e.category = static_cast<int>(n);
    } else if (key == "strings") {
      return r.StringArray(e.strings);
    } else if (key == "message") {
      return r.String(e.message);
    } else {
      return r.SkipValue();
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return e;
}

// Problems are reported with ADD_FAILURE, because gtest's ASSERT macros need a function that
// returns void. An empty result can therefore mean no events or a failed query. WaitForEvents
// calls this on every poll, so a single failed query fails the test even if a later one succeeds.
std::vector<Event> QueryEvents(std::int64_t afterRecord) {
  const RunResult r = RunProgram({ProgramPath("zolt-eventlog").string(), "query", "--json", "--source", SERVICE_NAME,
                                  "--after", std::to_string(afterRecord)},
                                 30s);
  std::vector<Event> events;
  if (r.exitCode != 0) {
    ADD_FAILURE() << "zolt-eventlog query failed (" << r.exitCode << "): " << r.err;
    return events;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto e = ParseEventJson(line);
    if (!e) {
      ADD_FAILURE() << "not an event line: " << line;
      // One unreadable line fails the test but does not hide the events after it.
      continue;
    }
    events.push_back(*e);
  }
  return events;
}

std::vector<Event> EventsWithId(const std::vector<Event>& events, std::uint32_t eventId) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.eventId == eventId) out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------- installation

Installation::Installation(const fs::path& prefix) : prefix_(prefix) {
  // The directories have to exist before the copy below, since copy_file does not create the
  // folder it writes into.
  fs::create_directories(prefix_ / "bin");
  fs::create_directories(ConfDir());
  fs::create_directories(prefix_ / "PersistentData");
  // A copy, not a link: the program finds conf/ from its own resolved path.
  fs::copy_file(ProgramPath("zolt-eventlogger"), Executable(), fs::copy_options::overwrite_existing);
}

void Installation::WriteLogYml(const std::string& level) {
  // LogText reads back the rotated files 2 and 1, so a change of num here needs the same change in
  // its loop.
  WriteFile(LogYml(),
            "queueSiz: 1024\nfile: " + LogBase().string() + "\nsiz: 10485760\nnum: 2\nlevel: " + level + "\n");
}

// The password goes between double quotes as it is, so a quote or backslash in it must already be
// escaped for YAML.
void Installation::WriteServerYml(const std::string& host, std::uint16_t port, const std::string& user,
                                  const std::string& passwordPlain, int intervalSec) {
  WriteFile(ServerYml(), "server: " + host + "\nport: " + std::to_string(port) + "\nuser: " + user +
                             "\npasswordplain: \"" + passwordPlain + "\"\nintervalSec: " + std::to_string(intervalSec) +
                             "\n");
}

// Replaces the whole command.yml with a single entry. An empty title leaves the option out instead
// of writing an empty one.
void Installation::WriteReadLogCommand(const std::string& severity, const std::string& title) {
  std::string yaml = "- command: readlog -a\n  options:\n    severity: \"" + severity + "\"\n";
  if (!title.empty()) yaml += "    title: \"" + title + "\"\n";
  WriteCommandYml(yaml);
}

void Installation::WriteCommandYml(const std::string& yaml) { WriteFile(CommandYml(), yaml); }

// Needs a running simulator, because its port is known only after its constructor returns.
// StartController calls this with the default account; a test that gives the simulator another one
// has to call it again with matching values.
void Installation::UseController(const ControllerSim& sim, const std::string& user, const std::string& passwordPlain,
                                 int intervalSec) {
  WriteServerYml(sim.Host(), sim.Port(), user, passwordPlain, intervalSec);
  WriteFile(KnownHosts(), ReadFile(sim.KnownHostsFile()));
}

std::string Installation::LogText() const {
  std::string text;
  // Counting down puts the older rotated file first and the active file last.
  // WaitForPollAfterLastStart relies on this order when it looks for a poll's end behind the last
  // start line.
  for (int n = 2; n >= 1; --n) text += ReadFile(LogBase().string() + "." + std::to_string(n) + ".txt");
  text += ReadFile(LogBase().string() + ".txt");
  return text;
}

// Covers the rotated files as well as the active one. As in ControllerSim::CountInRecord, the text
// must not be empty.
int Installation::CountInLog(const std::string& text) const {
  const std::string log = LogText();
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

namespace {

// Widens character by character, which is right for ASCII only; a UTF-8 sequence would become
// several wrong characters.
WString Wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

}  // namespace

// A failed ASSERT leaves only this function. StartService carries on afterwards and then fails at
// its own check of the service's state.
void Installation::RegisterService() const {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(manager, nullptr) << "OpenSCManagerW failed: " << GetLastError();
  const WString name = Wide(SERVICE_NAME);
  // The quotes keep a path with spaces in one piece; without them the part after a space could be
  // taken for an argument.
  const WString binary = WIDE("\"") + Wide(Executable().string()) + WIDE("\"");
  SC_HANDLE service = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_QUERY_STATUS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  // The error is fetched before the handles are closed, since closing them may overwrite it. The
  // assertion comes last because it returns at once on failure and would otherwise leave the
  // handles open.
  const DWORD error = service == nullptr ? GetLastError() : 0;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_EQ(error, 0u) << "CreateServiceW failed";
}

// ---------------------------------------------------------------- notification socket

NotifyListener::NotifyListener(const fs::path& socketPath) : path_(socketPath.string()) {
  // Non-blocking mode is what lets Messages() read until the queue is empty and then return
  // instead of hanging in recv.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero, copied along below, needs one byte of
  // sun_path too.
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("cannot make " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
  }
}

// Closing the socket does not remove the file that bind created, so it is unlinked by name.
NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Reads one datagram per turn until recv returns a negative value, which is also how an empty
// queue shows. Messages add up over the object's life, and the returned reference is to that
// growing list. A datagram longer than the buffer is cut to 4096 bytes.
const std::vector<std::string>& NotifyListener::Messages() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) break;
    messages_.emplace_back(buf, static_cast<std::size_t>(n));
  }
  return messages_;
}

// Each poll searches all messages from the first one on, so a text that arrived before the call
// counts as well.
bool NotifyListener::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        for (const auto& m : Messages()) {
          if (m.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout, 50ms);
}

std::uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0, bind picks a free port. getsockname then writes it back into address, in network
  // byte order, hence ntohs at the end.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------- service control

RunResult ScStart(std::chrono::milliseconds timeout, const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  // The result is returned unchecked; StartService decides by the state in the service database
  // and uses the exit code and output only for its message.
  return RunProgram({ProgramPath("zolt-sc").string(), "start", SERVICE_NAME}, timeout, extraEnv);
}

RunResult ScStop(std::chrono::milliseconds timeout) {
  return RunProgram({ProgramPath("zolt-sc").string(), "stop", SERVICE_NAME}, timeout);
}

// A host process id of 0 is taken to mean that no host is left.
bool WaitForHostExit(std::chrono::milliseconds timeout) {
  return WaitUntil([] { return scm::HostProcessId(Wide(SERVICE_NAME).c_str()) == 0; }, timeout);
}

// When the manager or the service cannot be opened, the defaults remain: exists is false and
// currentState is 0. No Windows service state has the value 0, so WaitForState simply goes on
// polling in that case.
ServiceState QueryService() {
  ServiceState state;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return state;
  const WString name = Wide(SERVICE_NAME);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) {
      state.exists = true;
      state.currentState = status.dwCurrentState;
      state.win32ExitCode = status.dwWin32ExitCode;
      state.serviceExitCode = status.dwServiceSpecificExitCode;
      state.checkPoint = status.dwCheckPoint;
      state.waitHint = status.dwWaitHint;
    }
    // SERVICE_STATUS carries no process id, so a second query is needed. If only this one fails,
    // the other fields stay valid and processId is 0.
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process,
                             &needed)) {
      state.processId = process.dwProcessId;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return state;
}

// Sees only the state at the moment of each poll; one that the service merely passes through
// between two polls can be missed.
bool WaitForState(std::uint32_t state, std::chrono::milliseconds timeout) {
  return WaitUntil([state] { return QueryService().currentState == state; }, timeout);
}

// ---------------------------------------------------------------- the test base

void ExpectNoSanitizerReport(const std::string& output) {
  // "runtime error:" is the text that UndefinedBehaviorSanitizer prints, while the other two
  // sanitizers put their names in the report.
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(output.find(report), std::string::npos) << "program output:\n" << output;
  }
}

// The temporary directory comes first because both the platform root and the installation lie in
// it. The variables are set in the test process itself and stay set after the test; the next SetUp
// sets or clears them again.
void ServiceTest::SetUp() {
  temp_ = std::make_unique<TempDir>();
  ::setenv("ZOLT_PLATFORM_ROOT", (temp_->Path() / "platform").c_str(), 1);
  // English texts whatever the machine's locale; no service manager of the
  // caller's leaks into the programs started here.
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::unsetenv("ZOLT_SCM_SERVICE");
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("ZOLT_ANSI_CODEPAGE");
  inst_ = std::make_unique<Installation>(temp_->Path() / "inst");
  inst_->WriteLogYml();
}

void ServiceTest::TearDown() {
  // A host of zolt-sc start that waits to restart a crashed service must not
  // outlive the test.
  if (const DWORD host = scm::HostProcessId(Wide(SERVICE_NAME).c_str()); host != 0) {
    ::kill(static_cast<pid_t>(host), SIGKILL);
    // kill only sends the signal, so the end of the host is awaited before the service's state is
    // read.
    WaitUntil([] { return scm::HostProcessId(Wide(SERVICE_NAME).c_str()) == 0; }, 10s);
  }
  const ServiceState state = QueryService();
  if (state.exists && state.currentState != SERVICE_STOPPED) {
    // An orderly stop is tried first, and SIGKILL follows only if the service is still not
    // stopped. The check for a process id other than 0 matters because kill with 0 would signal
    // the test's own process group.
    ScStop(30s);
    const ServiceState after = QueryService();
    if (after.currentState != SERVICE_STOPPED && after.processId != 0) {
      ::kill(static_cast<pid_t>(after.processId), SIGKILL);
    }
  }
  // The service's own output: a sanitizer report there is a failure even when
  // the service otherwise did what it should.
  ExpectNoSanitizerReport(ReadFile(scm::OutputLogPath(Wide(SERVICE_NAME).c_str())));
  // The simulator is released before the temporary directory that holds its key, table and record
  // file.
  sim_.reset();
  inst_.reset();
  temp_.reset();
}

// The simulator is started first, as the settings need its port. The returned reference holds
// until the next StartController call or TearDown.
ControllerSim& ServiceTest::StartController(SimOptions options) {
  sim_ = std::make_unique<ControllerSim>(temp_->Path() / "sim", std::move(options));
  inst_->UseController(*sim_);
  inst_->WriteReadLogCommand();
  return *sim_;
}

void ServiceTest::StartService(const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  // Registers only when the service is not in the database yet, so a test can stop the service and
  // start it again.
  if (!QueryService().exists) inst_->RegisterService();
  // Every earlier run has ended, so its lines are all in the file by now.
  startsBefore_ = inst_->CountInLog(SERVICE_START_LINE);
  const RunResult r = ScStart(60s, extraEnv);
  ASSERT_EQ(QueryService().currentState, SERVICE_RUNNING) << "zolt-sc start: " << r.exitCode << "\n"
                                                          << r.out << r.err << "\nlog:\n"
                                                          << inst_->LogText();
}

void ServiceTest::StopService() {
  const RunResult r = ScStop();
  // The state in the database decides, not the exit code of zolt-sc, and the service gets up to 30
  // more seconds after that program returns.
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 30s)) << "zolt-sc stop: " << r.exitCode << "\n" << r.out << r.err;
}

// Asks for more start lines than StartService counted and for an end line behind the last start.
// After one earlier run startsBefore_ is 1: while the log holds one start line the count is not
// above 1 and the wait goes on; with the second, the search for the end line begins at that new
// start.
bool ServiceTest::WaitForPollAfterLastStart(std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        const std::string log = inst_->LogText();
        const auto start = log.rfind(SERVICE_START_LINE);
        return inst_->CountInLog(SERVICE_START_LINE) > startsBefore_ && start != std::string::npos &&
               log.find(POLL_END_LINE, start) != std::string::npos;
      },
      timeout, 200ms);
}

// Counts over the whole log, including earlier runs of the service in the same test, so after a
// restart the count has to include the lines already there.
bool ServiceTest::WaitForLog(const std::string& text, int count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return inst_->CountInLog(text) >= count; }, timeout, 200ms);
}

// Returns what the last query found, even when the time ran out. The result can hold fewer than
// count events, so the caller has to check its size before using an index.
std::vector<Event> ServiceTest::WaitForEvents(std::uint32_t eventId, std::size_t count,
                                              std::chrono::milliseconds timeout, std::int64_t afterRecord) {
  std::vector<Event> found;
  WaitUntil(
      [&] {
        found = EventsWithId(QueryEvents(afterRecord), eventId);
        return found.size() >= count;
      },
      timeout, 250ms);
  return found;
}

}  // namespace e2e
