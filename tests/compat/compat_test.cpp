// The service against real SSH servers: OpenSSH's sshd, each instance with
// one host key type and one algorithm set, and Debian's dropbear, the server
// of many controllers' firmware. Each serves a three-record table through a
// forced command (bench/sshd_controller.sh); the service must copy it once,
// or, against a server that shares no key exchange with it, say so in event
// 2100. The servers run as root in private mount namespaces, on ephemeral
// loopback ports.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t EV_RECORD_ERROR = 0xC000012Cu;
constexpr std::uint32_t EV_RECORD_WARNING = 0x800000C8u;
constexpr std::uint32_t EV_RECORD_INFO = 0x40000064u;
constexpr std::uint32_t EV_LOGIN_ERROR = 0xC0000834u;
// Each poll's first line at log level debug.
constexpr const char* POLL_START = "connect start 127.0.0.1:";
constexpr const char* USER = "zoltcompat";
constexpr const char* PASSWORD = "compat-Secret1";

// How the test records the server's host key in known_hosts.
enum class Trust {
  Pub,         // the line of the first host key's .pub file
  Keyscan,     // ssh-keyscan's output, every type the server has
  KeyscanRsa,  // ssh-keyscan -t rsa: only the RSA key of a server with more
};

struct Peer {
  const char* name;
  const char* server;    // sshd or dropbear
  const char* keyTypes;  // bench/sshd_controller.sh --key-type
  std::vector<std::string> sshdOptions;
  Trust trust;
  // Empty: the table is copied once. Otherwise the third text of event 2100.
  std::string failure;
};

const std::string kOurKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";

const Peer kPeers[] = {
    {"OpenSshModernOnly",
     "sshd",
     "ed25519",
     {"KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519", "Ciphers aes256-gcm@openssh.com",
      "MACs hmac-sha2-256-etm@openssh.com"},
     Trust::Keyscan,
     ""},
    {"OpenSshRsaOnly", "sshd", "rsa", {}, Trust::Keyscan, ""},
    {"OpenSshEcdsaP384", "sshd", "ecdsa384", {}, Trust::Pub, ""},
    {"OpenSshEcdsaP521", "sshd", "ecdsa521", {}, Trust::Pub, ""},
    {"OpenSshLegacyOnly",
     "sshd",
     "rsa",
     {"KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa", "Ciphers aes128-cbc", "MACs hmac-sha1"},
     Trust::Pub,
     ""},
    // known_hosts holds the RSA key only, the type this program offers last
    // but one: the order follows known_hosts, or the Ed25519 key is refused.
    {"OpenSshKnownHostsOrder", "sshd", "ed25519,ecdsa256,rsa", {}, Trust::KeyscanRsa, ""},
    {"OpenSshKeyscanOfThreeTypes", "sshd", "ecdsa256,ed25519,rsa", {}, Trust::Keyscan, ""},
    {"OpenSshNoCommonKeyExchange",
     "sshd",
     "ed25519",
     {"KexAlgorithms diffie-hellman-group-exchange-sha1"},
     Trust::Pub,
     "Unable to exchange encryption keys: no key exchange algorithm in common: the controller offers "
     "diffie-hellman-group-exchange-sha1; this program speaks " +
         kOurKex},
    {"DropbearRsa", "dropbear", "rsa", {}, Trust::Pub, ""},
    {"DropbearEcdsa", "dropbear", "ecdsa256", {}, Trust::Pub, ""},
    {"DropbearEd25519", "dropbear", "ed25519", {}, Trust::Pub, ""},
};

bool IsRecordEvent(const Event& e) {
  return e.eventId == EV_RECORD_ERROR || e.eventId == EV_RECORD_WARNING || e.eventId == EV_RECORD_INFO;
}

std::size_t CountRecordEvents() {
  std::size_t n = 0;
  for (const auto& e : QueryEvents()) n += IsRecordEvent(e) ? 1 : 0;
  return n;
}

class Compat : public ServiceTest, public ::testing::WithParamInterface<Peer> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the SSH servers run in private mount namespaces, which needs root";
    ServiceTest::SetUp();
    // The server's user is not root: the table's directory must be open to it.
    tableDir_ = std::make_unique<TempDir>("zolt-compat");
    ::chmod(tableDir_->Path().c_str(), 0755);
    const RunResult table = RunProgram({"bash", std::string(ZOLT_SOURCE_DIR) + "/bench/table.sh", "3"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    WriteFile(tableDir_->Path() / "table", table.out);
    ::chmod((tableDir_->Path() / "table").c_str(), 0644);
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    ServiceTest::TearDown();
    if (peer_) peer_->Stop(10s);
  }

  // Starts the server; its port, and the known_hosts text for it.
  void StartPeer(const Peer& p, std::uint16_t& port, std::string& knownHosts) {
    std::vector<std::string> argv = {"bash",       std::string(ZOLT_SOURCE_DIR) + "/bench/sshd_controller.sh",
                                     "--table",    (tableDir_->Path() / "table").string(),
                                     "--user",     USER,
                                     "--password", PASSWORD,
                                     "--server",   p.server,
                                     "--key-type", p.keyTypes};
    for (const auto& o : p.sshdOptions) {
      argv.push_back("--sshd-option");
      argv.push_back(o);
    }
    peerLog_ = temp_->Path() / "peer.log";
    peer_ = std::make_unique<ChildProcess>(argv, peerLog_);
    const auto where = peer_->ReadLine(60s);
    const auto line = peer_->ReadLine(10s);
    ASSERT_TRUE(where && line) << ReadFile(peerLog_);
    port = static_cast<std::uint16_t>(std::stoi(where->substr(where->rfind(':') + 1)));
    knownHosts = *line + "\n";
    if (p.trust == Trust::Pub) return;
    std::vector<std::string> scan = {"ssh-keyscan", "-p", std::to_string(port)};
    if (p.trust == Trust::KeyscanRsa) scan.insert(scan.end(), {"-t", "rsa"});
    scan.push_back("127.0.0.1");
    const RunResult scanned = RunProgram(scan, 30s);
    ASSERT_EQ(scanned.exitCode, 0) << scanned.err;
    knownHosts = scanned.out;
    ASSERT_FALSE(knownHosts.empty()) << scanned.err;
  }

  std::unique_ptr<TempDir> tableDir_;
  std::unique_ptr<ChildProcess> peer_;
  fs::path peerLog_;
};

TEST_P(Compat, CopiesTheTableOnceOrSaysWhyNot) {
  const Peer& p = GetParam();
  std::uint16_t port = 0;
  std::string knownHosts;
  ASSERT_NO_FATAL_FAILURE(StartPeer(p, port, knownHosts));
  inst_->WriteServerYml("127.0.0.1", port, USER, PASSWORD);
  WriteFile(inst_->KnownHosts(), knownHosts);
  inst_->WriteReadLogCommand();
  ASSERT_NO_FATAL_FAILURE(StartService());

  if (!p.failure.empty()) {
    const std::vector<Event> failed = WaitForEvents(EV_LOGIN_ERROR, 1, 60s);
    ASSERT_EQ(failed.size(), 1u) << inst_->LogText();
    ASSERT_EQ(failed[0].strings.size(), 3u);
    EXPECT_EQ(failed[0].strings[2], p.failure);
    // The diagnostic log says it too.
    EXPECT_TRUE(WaitForLog(p.failure, 1, 30s)) << inst_->LogText();
    EXPECT_EQ(CountRecordEvents(), 0u);
    StopService();
    return;
  }
  // Copied by the first poll; a second poll finds nothing new.
  EXPECT_TRUE(WaitUntil([] { return CountRecordEvents() >= 3; }, 60s)) << "events: " << CountRecordEvents() << "\n"
                                                                       << inst_->LogText() << "\nserver:\n"
                                                                       << ReadFile(peerLog_);
  // The second poll's start is logged once the first has ended; the end of
  // the second is the start of a third.
  EXPECT_TRUE(WaitForLog(POLL_START, 3, 60s)) << inst_->LogText();
  EXPECT_EQ(CountRecordEvents(), 3u);
  EXPECT_TRUE(EventsWithId(QueryEvents(), EV_LOGIN_ERROR).empty()) << inst_->LogText();
  StopService();
}

INSTANTIATE_TEST_SUITE_P(Servers, Compat, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
