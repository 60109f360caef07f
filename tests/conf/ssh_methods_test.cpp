// The SSH algorithm lists: the built-in order, OpenSSH's "+name", "-name",
// "^name" forms, and server.yml's four keys through the load, the check and
// the write-back.
#include "conf/ssh_methods.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "conf/server_conf.h"
#include "tests/conf/test_env.h"

namespace {

using conf::SshMethodKind;
using conf::SshMethodProblem;
using What = SshMethodProblem::What;

// Each list is walked once from front to back, and one modern name behind a legacy one fails the
// test. Names are matched by their exact text.
TEST(SshMethods, LegacyMethodsComeAfterEveryModernOne) {
  // A name that is not listed here counts as modern. A legacy algorithm newly built in must be
  // added: without that, it fails the test when it stands behind these, and passes unnoticed when
  // it stands before them.
  const std::vector<std::string> legacy = {"diffie-hellman-group14-sha1",
                                           "diffie-hellman-group1-sha1",
                                           "ssh-rsa",
                                           "aes256-cbc",
                                           "aes192-cbc",
                                           "aes128-cbc",
                                           "hmac-sha1"};
  for (const SshMethodKind kind :
       {SshMethodKind::Kex, SshMethodKind::HostKey, SshMethodKind::Cipher, SshMethodKind::Mac}) {
    const auto& list = conf::SupportedMethods(kind);
    // Starts again for each kind, so the legacy names that end one list do not count against the
    // next.
    bool legacySeen = false;
    for (const auto& name : list) {
      const bool isLegacy = std::find(legacy.begin(), legacy.end(), name) != legacy.end();
      EXPECT_FALSE(legacySeen && !isLegacy) << name << " after a legacy method in " << conf::KindInfo(kind).key;
      legacySeen = legacySeen || isLegacy;
    }
  }
}

// One call of ResolveMethods: the entries as a setting holds them, and either the list they make
// or the problem reported.
struct ResolveCase {
  const char* name;
  SshMethodKind kind;
  std::vector<std::string> entries;
  std::string expected;  // the list made, or "" when refused
  What problem = What::None;
  // The text the problem points at: the bare name when unknown, even after "+"; the whole entry,
  // sign and commas included, when a name is empty or the forms are mixed; "" when nothing is
  // left.
  std::string problemName;
  // True only where plain names give the order themselves. An absent setting and the "+", "-" and
  // "^" forms start from the built-in list and leave it false.
  bool fixedOrder = false;
};

TEST(SshMethods, OpenSshFormsMakeTheList) {
  const std::string macs = conf::JoinMethods(conf::SupportedMethods(SshMethodKind::Mac));
  // A sign covers its whole comma-separated text, and entries apply in turn:
  // "-hmac-sha1,hmac-sha2-256" takes out both names, then "+hmac-sha1" puts one back at the end,
  // so hmac-sha2-256 stays out. The expected lists spelled out here must follow a change of the
  // built-in order; those made from macs follow by themselves.
  const ResolveCase cases[] = {
      {"absent: the built-in list", SshMethodKind::Mac, {}, macs, What::None, ""},
      {"plain names in their order",
       SshMethodKind::Mac,
       {"hmac-sha1", "hmac-sha2-256"},
       "hmac-sha1,hmac-sha2-256",
       What::None,
       "",
       true},
      {"one text with commas",
       SshMethodKind::Mac,
       {"hmac-sha1,hmac-sha2-256"},
       "hmac-sha1,hmac-sha2-256",
       What::None,
       "",
       true},
      {"a name given twice counts once",
       SshMethodKind::Mac,
       {"hmac-sha1", "hmac-sha1"},
       "hmac-sha1",
       What::None,
       "",
       true},
      {"+ of a listed name changes nothing", SshMethodKind::Mac, {"+hmac-sha1"}, macs, What::None, ""},
      {"- removes, + appends at the end",
       SshMethodKind::Mac,
       {"-hmac-sha1,hmac-sha2-256", "+hmac-sha1"},
       "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-512,hmac-sha1",
       What::None,
       ""},
      {"^ puts first",
       SshMethodKind::HostKey,
       {"^ssh-rsa,ssh-rsa"},
       "ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256",
       What::None,
       ""},
      {"unknown name",
       SshMethodKind::Cipher,
       {"aes256-ctr", "chacha20-poly1305@openssh.com"},
       "",
       What::Unknown,
       "chacha20-poly1305@openssh.com"},
      {"unknown name after +",
       SshMethodKind::Kex,
       {"+diffie-hellman-group-exchange-sha1"},
       "",
       What::Unknown,
       "diffie-hellman-group-exchange-sha1"},
      {"a name of another list", SshMethodKind::Kex, {"ssh-ed25519"}, "", What::Unknown, "ssh-ed25519"},
      {"empty name between commas",
       SshMethodKind::Mac,
       {"hmac-sha1,,hmac-sha2-256"},
       "",
       What::Empty,
       "hmac-sha1,,hmac-sha2-256"},
      {"empty list", SshMethodKind::Mac, {""}, "", What::Empty, ""},
      {"a lone +", SshMethodKind::Mac, {"+"}, "", What::Empty, "+"},
      {"plain then change", SshMethodKind::Mac, {"hmac-sha1", "-hmac-sha1"}, "", What::Mixed, "-hmac-sha1"},
      {"change then plain", SshMethodKind::Mac, {"+hmac-sha1", "hmac-sha1"}, "", What::Mixed, "hmac-sha1"},
      {"everything removed", SshMethodKind::Mac, {"-" + macs}, "", What::NoneLeft, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out = {"untouched"};
    // Starts as the opposite of what is expected, so a call that succeeds without setting it fails
    // the check below.
    bool fixed = !c.fixedOrder;
    SshMethodProblem problem;
    // The unqualified name is found through its arguments, whose types are in namespace conf.
    const bool ok = ResolveMethods(c.kind, conf::SshMethodSetting{c.entries}, out, fixed, problem);
    EXPECT_EQ(ok, c.problem == What::None);
    EXPECT_EQ(problem.what, c.problem);
    EXPECT_EQ(problem.name, c.problemName);
    if (ok) {
      EXPECT_EQ(out, conf::SplitMethods(c.expected));
      EXPECT_EQ(fixed, c.fixedOrder);
    } else {
      // A refused setting must leave the caller's list as it was, with no half-made result.
      EXPECT_EQ(out, std::vector<std::string>{"untouched"});
    }
  }
}

class ServerYmlMethods : public conftest::TempRootTest {
 protected:
  void SetUp() override {
    // The base goes first: it makes the temporary directory that the log is written into.
    TempRootTest::SetUp();
    StartLog();
  }
  // A complete server.yml with the extra text behind it. The extra text must therefore hold
  // top-level keys that start at the line's beginning.
  static std::string File(const std::string& extra) {
    return "server: 192.168.0.10\nport: 22\nuser: admin\npasswordplain: secret\nintervalSec: 60\n" + extra;
  }
};

TEST_F(ServerYmlMethods, KeysAreCheckedAtLoadWithTheirMessages) {
  // Stands between the key and the detail. A null value has no detail and so no line break, which
  // is why that case spells out its message.
  const std::string invalid = " Setting value is invalid.\n";
  struct Case {
    const char* name;
    std::string extra;
    std::string error;  // empty: loads; ending in "(": a prefix
  };
  // A value may be one text or a list of texts. In "macs: -name" no space follows the dash, so
  // YAML reads a text and not a list item; the one dash then removes every name behind it.
  const Case cases[] = {
      {"all four",
       "kexAlgorithms: curve25519-sha256\nhostKeyAlgorithms: [ssh-ed25519]\nciphers: +aes128-cbc\n"
       "macs: [-hmac-sha1]\n",
       ""},
      {"unknown cipher", "ciphers: [aes256-ctr, aes999-ctr]\n",
       "ciphers" + invalid + "'aes999-ctr' is not an algorithm this program speaks (it speaks: " +
           conf::JoinMethods(conf::SupportedMethods(SshMethodKind::Cipher)) + ")."},
      {"null", "macs:\n", "macs Setting value is invalid."},
      {"mixed", "hostKeyAlgorithms: [ssh-ed25519, +ssh-rsa]\n",
       "hostKeyAlgorithms" + invalid + "plain names and changes (+name, -name, ^name) cannot be mixed."},
      {"nothing left", "macs: -" + conf::JoinMethods(conf::SupportedMethods(SshMethodKind::Mac)) + "\n",
       "macs" + invalid + "no algorithm is left to offer."},
      {"empty list", "kexAlgorithms: []\n", "kexAlgorithms" + invalid + "an algorithm name is empty."},
      {"a mapping", "ciphers: {a: b}\n", "YAML::Exception ("},
      {"a list of lists", "ciphers: [[aes256-ctr]]\n", "YAML::Exception ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Server::CManager manager;
    conf::Server::CConf record;
    const bool ok = manager.Load(Write("conf/server.yml", File(c.extra)).string(), record);
    EXPECT_EQ(ok, c.error.empty()) << manager.GetErrorText();
    // For a value of the wrong YAML shape only the start of the message is compared. An empty
    // error does not end in "(", so a case that loads also has to leave the error text empty.
    if (c.error.ends_with("(")) {
      EXPECT_TRUE(manager.GetErrorText().starts_with(c.error)) << manager.GetErrorText();
    } else {
      EXPECT_EQ(manager.GetErrorText(), c.error);
    }
  }
}

TEST_F(ServerYmlMethods, TheListsMadeAndTheSettingsAsWrittenSurviveASave) {
  conf::Server::CManager manager;
  conf::Server::CConf record;
  ASSERT_TRUE(
      manager.Load(Write("conf/server.yml", File("ciphers: +aes128-cbc\nhostKeyAlgorithms: "
                                                 "[ssh-rsa, rsa-sha2-256]\nmacs: [-hmac-sha1, ^hmac-sha2-512]\n"))
                       .string(),
                   record))
      << manager.GetErrorText();
  EXPECT_EQ(record.methods.Of(SshMethodKind::HostKey), conf::SplitMethods("ssh-rsa,rsa-sha2-256"));
  EXPECT_TRUE(record.methods.hostKeyOrderFixed);
  // "-hmac-sha1" drops that name, then "^hmac-sha2-512" moves its own to the front; the other
  // three keep their built-in order.
  EXPECT_EQ(
      record.methods.Of(SshMethodKind::Mac),
      conf::SplitMethods("hmac-sha2-512,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256"));
  // "+" of a listed name: the built-in list.
  EXPECT_EQ(record.methods.Of(SshMethodKind::Cipher), conf::SupportedMethods(SshMethodKind::Cipher));
  EXPECT_EQ(record.methods.Of(SshMethodKind::Kex), conf::SupportedMethods(SshMethodKind::Kex));
  // The text shows the entries as written, joined by ", ", not the lists made from them.
  EXPECT_NE(record.ToString().find("\nhostKeyAlgorithms: ssh-rsa, rsa-sha2-256\nciphers: +aes128-cbc\n"
                                   "macs: -hmac-sha1, ^hmac-sha2-512"),
            std::string::npos)
      << record.ToString();

  // A password reset loads and saves the file: the settings stay as written,
  // a change of the built-in list still a change.
  const std::filesystem::path saved = Root() / "conf" / "saved.yml";
  ASSERT_TRUE(manager.Save(saved.string(), record)) << manager.GetErrorText();
  conf::Server::CConf again;
  ASSERT_TRUE(manager.Load(saved.string(), again)) << manager.GetErrorText() << conftest::ReadFile(saved);
  for (std::size_t i = 0; i < conf::SSH_METHOD_KINDS; ++i) {
    // Comparing the lists alone would not be enough: "+aes128-cbc" saved as the full list of
    // ciphers would load to the same list, but no longer follow the built-in one.
    EXPECT_EQ(again.methodSettings[i].entries, record.methodSettings[i].entries) << conftest::ReadFile(saved);
    EXPECT_EQ(again.methods.lists[i], record.methods.lists[i]);
  }
  // A key that was absent stays absent after a save.
  EXPECT_EQ(conftest::ReadFile(saved).find("kexAlgorithms"), std::string::npos);
}

TEST_F(ServerYmlMethods, TheCheckCollectsAnUnknownNameAsAChoice) {
  std::vector<conf::CFinding> findings;
  conf::Server::CManager manager;
  // Set before the load, so that one load reports the problems of both keys; it still returns
  // false.
  manager.CollectFindings(&findings);
  conf::Server::CConf record;
  EXPECT_FALSE(manager.Load(
      Write("conf/server.yml", File("ciphers: aes999-ctr\nmacs: [hmac-sha1, +hmac-sha1]\n")).string(), record));
  // (The key container a check does not make is a finding of its own.)
  std::erase_if(findings, [](const conf::CFinding& f) { return f.key != "ciphers" && f.key != "macs"; });
  // Stops the test here on another count, as the lines below index both findings.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].kind, conf::CFinding::Kind::Choice);
  EXPECT_EQ(findings[0].key, "ciphers");
  EXPECT_EQ(findings[0].value, "aes999-ctr");
  // The first 36 characters hold one whole name and part of the second, enough to show the order
  // and the ", " between names.
  EXPECT_EQ(findings[0].allowed.substr(0, 36), "aes256-gcm@openssh.com, aes128-gcm@o");
  // Mixed forms have no set of names to choose from, so they are reported as a pattern, with the
  // whole setting as the value and not just the entry that clashes.
  EXPECT_EQ(findings[1].kind, conf::CFinding::Kind::Pattern);
  EXPECT_EQ(findings[1].key, "macs");
  EXPECT_EQ(findings[1].value, "hmac-sha1, +hmac-sha1");
}

}  // namespace
