// The algorithms offered: every one the library speaks, the controller's
// KEXINIT read with strict bounds, and the text that names the list with
// nothing in common.
#include <libssh2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "conf/ssh_methods.h"
#include "ssh/kexinit.h"

namespace {

using conf::SshMethodKind;

TEST(SshMethodTable, TheLibrarySpeaksEveryMethodOffered) {
  // The library is set up before the session exists and torn down after it is freed. No connection
  // is made: the question is what the linked library can do, not what a handshake agreed on.
  ASSERT_EQ(libssh2_init(0), 0);
  LIBSSH2_SESSION* session = libssh2_session_init();
  ASSERT_NE(session, nullptr);
  const std::pair<int, SshMethodKind> types[] = {{LIBSSH2_METHOD_KEX, SshMethodKind::Kex},
                                                 {LIBSSH2_METHOD_HOSTKEY, SshMethodKind::HostKey},
                                                 {LIBSSH2_METHOD_CRYPT_CS, SshMethodKind::Cipher},
                                                 {LIBSSH2_METHOD_MAC_CS, SshMethodKind::Mac}};
  for (const auto& [type, kind] : types) {
    const char** algs = nullptr;
    const int n = libssh2_session_supported_algs(session, type, &algs);
    ASSERT_GT(n, 0);
    // The names are copied into strings before the array the library allocated is given back
    // through the same session.
    const std::vector<std::string> speaks(algs, algs + n);
    libssh2_free(session, algs);
    // The check runs one way: an offered name the library lacks fails, while a method the library
    // speaks beyond the offered ones passes unnoticed.
    for (const auto& name : conf::SupportedMethods(kind)) {
      EXPECT_NE(std::find(speaks.begin(), speaks.end(), name), speaks.end()) << name;
    }
  }
  libssh2_session_free(session);
  libssh2_exit();
}

// --- The controller's KEXINIT.

std::string Uint32(std::uint32_t n) {
  // Most significant byte first, as SSH sends integers: 35001 (0x88B9) becomes 00 00 88 B9. The
  // braces make a list of four chars, so zero bytes stay in the string.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The defaults have something in common with the built-in lists, so a test overrides just the
// fields it is about. "Out" is the direction to the controller, "In" the one from it.
struct Lists {
  std::string kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
  std::string hostKey = "ssh-ed25519";
  std::string cipherOut = "aes256-ctr";
  std::string cipherIn = "aes256-ctr";
  std::string macOut = "hmac-sha2-256";
  std::string macIn = "hmac-sha2-256";
  std::string compOut = "none";
  std::string compIn = "none";
};

std::string Payload(const Lists& l) {
  std::string p(1, '\x14');
  p += std::string(16, 'c');
  // The order is that of the message on the wire, where a list is known by its position alone;
  // swapping two entries would silently test another list.
  for (const std::string* s :
       {&l.kex, &l.hostKey, &l.cipherOut, &l.cipherIn, &l.macOut, &l.macIn, &l.compOut, &l.compIn}) {
    p += Uint32(static_cast<std::uint32_t>(s->size())) + *s;
  }
  p += Uint32(0) + Uint32(0);  // languages
  // The flag for a guessed packet that follows, then the reserved word: the five bytes cut off for
  // the "no reserved word" case.
  p += std::string(1, '\0') + Uint32(0);
  return p;
}

// Version line and one packet around the payload, padded to a block of 8.
std::string Stream(const std::string& payload) {
  // The 9 is the 4 length bytes, the padding length byte and the 4 bytes of padding required at
  // least. The default payload of 173 bytes gives 182 % 8 = 6, so 4 + 2 = 6 bytes of padding and
  // 184 in all. The outer % 8 adds nothing when the sum is already a multiple of 8.
  const std::size_t padding = 4 + (8 - (payload.size() + 9) % 8) % 8;
  const std::string packet = std::string(1, static_cast<char>(padding)) + payload + std::string(padding, '\0');
  // The length counts the padding length byte, payload and padding, but not its own four bytes.
  return "SSH-2.0-Test_1.0\r\n" + Uint32(static_cast<std::uint32_t>(packet.size())) + packet;
}

TEST(KexInit, ReadWithStrictBounds) {
  const std::string good = Stream(Payload({}));
  ssh::CKexInit parsed;
  ASSERT_TRUE(ssh::ParseKexInit(good, parsed));
  EXPECT_EQ(parsed.lists[ssh::CKexInit::KEX], conf::SplitMethods("curve25519-sha256,kex-strict-s-v00@openssh.com"));
  EXPECT_EQ(parsed.lists[ssh::CKexInit::MAC_IN], conf::SplitMethods("hmac-sha2-256"));
  EXPECT_TRUE(parsed.lists[ssh::CKexInit::LANGUAGE_IN].empty());
  // The end is an offset into the whole stream, version line included, and stays the same when
  // further bytes have arrived behind the packet.
  EXPECT_EQ(ssh::FirstPacketEnd(good), good.size());
  EXPECT_EQ(ssh::FirstPacketEnd(good + "more"), good.size());
  // A server's list with a trailing comma (libssh's does) still reads.
  Lists blank;
  blank.cipherOut = "aes256-ctr,";
  blank.kex = "a,,b";
  // The result of the first parse is reused here, so the exact comparisons also fail if old names
  // stay in the lists.
  ASSERT_TRUE(ssh::ParseKexInit(Stream(Payload(blank)), parsed));
  EXPECT_EQ(parsed.lists[ssh::CKexInit::KEX], conf::SplitMethods("a,b"));
  EXPECT_EQ(parsed.lists[ssh::CKexInit::CIPHER_OUT], conf::SplitMethods("aes256-ctr"));

  Lists control;
  control.hostKey = "ssh-\x01rsa";
  std::string wrongType = Payload({});
  // The framing stays valid and only the message number differs, so nothing but the type can be
  // the reason to refuse it.
  wrongType[0] = '\x15';
  std::string listTooLong = Stream(Payload({}));
  // The kex list's length (after version line, length, padding length, type, cookie) made larger than the packet.
  listTooLong[18 + 4 + 1 + 1 + 16] = '\x7f';
  // Cut before framing, so the packet is well formed with 11 bytes of zero padding. A parser
  // bounded by the packet instead of the payload would take five of them for the missing trailer.
  const std::string noTrailer = Payload({}).substr(0, Payload({}).size() - 5);
  // The padding length byte follows the version line and the packet length.
  std::string paddingPastPayload = good;
  // 255 bytes of padding in a packet of 180: subtracting without a check would wrap the payload
  // length around.
  paddingPastPayload[22] = '\xff';
  std::string paddingTooShort = good;
  paddingTooShort[22] = '\x03';
  struct Case {
    const char* name;
    std::string stream;
  };
  // The last two packets are present in full, with a padding length of 4, so their size and not a
  // missing byte is what is tested.
  const Case bad[] = {
      {"empty", ""},
      {"no version line", good.substr(18)},
      {"version line without its end", "SSH-2.0-Test" + std::string(9000, 'x')},
      {"cut short", good.substr(0, good.size() - 1)},
      {"only the length", good.substr(0, 22)},
      {"not a KEXINIT", Stream(wrongType)},
      {"a list past the packet", listTooLong},
      {"a control byte in a name", Stream(Payload(control))},
      {"no reserved word", Stream(noTrailer)},
      {"padding past the payload", paddingPastPayload},
      {"padding under 4 bytes", paddingTooShort},
      {"packet over the limit", "SSH-2.0-x\r\n" + Uint32(35001) + std::string(35001, '\x04')},
      {"packet under the minimum", "SSH-2.0-x\r\n" + Uint32(4) + std::string(4, '\x04')},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ssh::CKexInit out;
    EXPECT_FALSE(ssh::ParseKexInit(c.stream, out));
  }
}

TEST(KexInit, TheReasonNamesTheListWithNothingInCommon) {
  const conf::SshMethodLists ours;  // the built-in lists
  // The expected texts are built from the lists themselves, so they follow a change to the
  // built-in methods.
  auto speaks = [&](SshMethodKind kind) { return conf::JoinMethods(ours.Of(kind)); };
  struct Case {
    const char* name;
    Lists controller;
    std::string reason;
  };
  Lists kex;
  // The last two names are markers, not key exchange algorithms; the expected reason leaves them
  // out of the offer.
  kex.kex = "diffie-hellman-group-exchange-sha1,kex-strict-s-v00@openssh.com,ext-info-s";
  Lists hostKey;
  hostKey.hostKey = "ssh-dss";
  Lists cipherIn;
  // With the two directions differing, the reason gives both offers with their direction; equal
  // offers, as for the MAC below, are named once.
  cipherIn.cipherIn = "3des-cbc";
  Lists mac;
  mac.macOut = "hmac-md5";
  mac.macIn = "hmac-md5";
  // Keeps the unusable hmac-md5 in both directions. AES-GCM authenticates the data itself, so the
  // MAC lists no longer matter and no reason is expected.
  Lists gcm = mac;
  gcm.cipherOut = gcm.cipherIn = "aes256-gcm@openssh.com";
  Lists comp;
  comp.compOut = comp.compIn = "zlib";
  const Case cases[] = {
      {"all in common", {}, ""},
      {"key exchange", kex,
       "no key exchange algorithm in common: the controller offers diffie-hellman-group-exchange-sha1; this program "
       "speaks " +
           speaks(SshMethodKind::Kex)},
      {"host key", hostKey,
       "no host key algorithm in common: the controller offers ssh-dss; this program speaks " +
           speaks(SshMethodKind::HostKey)},
      {"one direction's cipher", cipherIn,
       "no cipher in common: the controller offers aes256-ctr (to it), 3des-cbc (from it); this program speaks " +
           speaks(SshMethodKind::Cipher)},
      {"MAC", mac,
       "no MAC in common: the controller offers hmac-md5; this program speaks " + speaks(SshMethodKind::Mac)},
      {"no MAC needed with AES-GCM", gcm, ""},
      {"compression", comp, "no compression in common: the controller offers zlib; this program speaks none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::CKexInit parsed;
    ASSERT_TRUE(ssh::ParseKexInit(Stream(Payload(c.controller)), parsed));
    EXPECT_EQ(ssh::NoCommonMethodReason(parsed, ours), c.reason);
  }
  // What the settings left is what this program is said to speak.
  conf::SshMethodLists held;
  // Narrows the host key list alone; the text must then end in ssh-ed25519 instead of the built-in
  // names.
  held.lists[static_cast<std::size_t>(SshMethodKind::HostKey)] = {"ssh-ed25519"};
  ssh::CKexInit parsed;
  ASSERT_TRUE(ssh::ParseKexInit(Stream(Payload(hostKey)), parsed));
  EXPECT_EQ(ssh::NoCommonMethodReason(parsed, held),
            "no host key algorithm in common: the controller offers ssh-dss; this program speaks ssh-ed25519");
}

}  // namespace
